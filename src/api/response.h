// The answer envelope of the API and the operations that write it. Each writer is the last
// step of a handler, is called at most once per request, and stores the envelope code in the
// request under kCodeKey for the request metrics. Run on the request's own thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"

namespace norvask::api::response {

// The request value that holds the envelope code (uint32_t).
inline constexpr std::string_view kCodeKey = "code";

// The JSON text of a structured data value; nullopt when there is no value (no "data" key).
using Data = std::optional<std::string>;

// {"code","message"[,"tx"][,"data"]}: "tx" (upper-case hex of `tx`) only when `tx` is not empty,
// "data" only when there is a value. `data` must be compact, valid JSON.
std::string EncodeResponse(uint32_t code, std::string_view message, std::string_view tx,
                           const Data& data);
// {"code","message","tx"[,"data"]}: "tx" always; "data" only when `data` is not empty, then the
// JSON text re-emitted compact. Fails when `data` is not valid JSON.
Result<std::string> EncodeResponseRaw(uint32_t code, std::string_view message, std::string_view tx,
                                      std::string_view data);

// Success with a structured value: HTTP 200, code 0, "ok".
void OK(http::Context& c, const Data& data);
// Success of a transaction: as OK, with the transaction hash `tx` (bytes).
void TxOK(http::Context& c, std::string_view tx, const Data& data = std::nullopt);
// Failure: HTTP 200 (unless the head already went out, as after a binding failure), `code` and
// `message`, or the code's table text when `message` is empty. Logs "response error: <message>"
// at error level with the field "code".
void Error(http::Context& c, uint32_t code, std::string_view message);
// A request that could not be bound or whose arguments are refused: the head goes out as HTTP 400
// first, then the envelope with code 400 and `message` is its body.
void BadArgument(http::Context& c, std::string_view message);
// Failure that names a transaction: as Error, with "tx" (upper-case hex of `tx`), for a write
// whose outcome the node cannot tell.
void TxError(http::Context& c, uint32_t code, std::string_view message, std::string_view tx);
// Success whose data is JSON text. Data that is not valid JSON raises http::Fault before anything
// is written.
void OKRaw(http::Context& c, std::string_view data);

}  // namespace norvask::api::response
