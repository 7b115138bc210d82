// The status codes of the API's answer envelope and their texts. The table is built on first use
// and only read afterwards; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace norvask::api::code {

inline constexpr uint32_t CodeTypeOK = 0;
inline constexpr uint32_t CodeTypeBadRequest = 400;
inline constexpr uint32_t CodeTypeInternalError = 500;
inline constexpr uint32_t CodeTypeEncodingError = 501;
inline constexpr uint32_t CodeTypeBadNonce = 502;
inline constexpr uint32_t CodeTypeUnauthorized = 503;
inline constexpr uint32_t CodeTypeUnknownError = 504;
inline constexpr uint32_t CodeTypeSchemaNotExist = 505;
// The node is restoring a snapshot (state sync) and serves no ledger until it completes.
inline constexpr uint32_t CodeTypeRestoring = 506;
// The node has no room for the request now (its searches or its memory are all taken); the
// answer carries "Retry-After".
inline constexpr uint32_t CodeTypeBusy = 507;

// Code to text: 0 "ok", 400 "BadRequest", 500 "InternalError", 501 "EncodingErr", ...
const std::map<uint32_t, std::string>& statusText();

// The table's text of `code`, or "code not exist".
std::string GetStatusInfo(uint32_t code);

}  // namespace norvask::api::code
