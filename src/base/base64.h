// Standard base64 (RFC 4648 alphabet, padded), the form Go's []byte takes in JSON and the form
// keys and transactions travel in. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvask {

// The padded standard base64 of `bytes`.
std::string Base64Std(std::string_view bytes);
// The same, appended to `out`: for callers that build a larger text and want no second copy of a
// large encoding.
void AppendBase64Std(std::string& out, std::string_view bytes);

// Decodes padded standard base64; the whole text must be used, except the characters in `ignore`
// (a C string of characters skipped wherever they stand; none when null). Fails with
// "illegal base64 data at input byte N" at the first byte that cannot be used.
Result<std::string> DecodeBase64Std(std::string_view text, const char* ignore = nullptr);

}  // namespace norvask
