// Re-emitting JSON text as the API writes every embedded JSON value: compact (no blanks between
// tokens), with <, > and & inside strings written as \u003c, \u003e and \u0026 and the line and
// paragraph separators U+2028 and U+2029 as \u2028 and \u2029, so that an answer can be placed
// inside HTML safely. Everything else, escapes and number spellings included, stays byte for
// byte. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvask::api {

// The compact form of `text`, or an error when it is not one valid JSON value.
Result<std::string> CompactJSON(std::string_view text);

// The same for text already known to be valid JSON; appends to `out`.
void AppendCompact(std::string& out, std::string_view valid_json);

}  // namespace norvask::api
