// Re-emitting JSON text compact: no blanks between tokens; escapes and number spellings stay byte
// for byte. With HTML escaping, which is how the node embeds JSON in its own answers, <, > and &
// inside strings are also written as \u003c, \u003e and \u0026 and the line and paragraph
// separators U+2028 and U+2029 as \u2028 and \u2029, so that an answer can be placed inside HTML
// safely. Without it, strings stay as written, as a search request carries a caller's value.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvask::json {

enum class Escape { HTML, None };

// The compact form of `text`, or an error when it is not one valid JSON value.
Result<std::string> CompactJSON(std::string_view text, Escape escape = Escape::HTML);

// The same for text already known to be valid JSON; appends to `out`.
void AppendCompact(std::string& out, std::string_view valid_json, Escape escape = Escape::HTML);

}  // namespace norvask::json
