/*
 * Builds the JSON envelope for a handler's outcome and hands it to the request context. The
 * success and failure functions differ in the envelope they ask for, and all of them end in write,
 * which records the code and passes HTTP status 200. A client therefore reads the outcome from the
 * envelope's code; only BadArgument sends a head of its own first.
 */
#include "api/response.h"

#include "api/code.h"
#include "base/gotext.h"
#include "json/compact.h"
#include "json/writer.h"
#include "log/log.h"

namespace norvask::api::response {

namespace {

// The code is kept in the request because failures also pass status 200 here, so the status alone
// could not tell them apart.
void write(http::Context& c, uint32_t code, std::string body) {
  c.Set(std::string(kCodeKey), code);
  c.Data(200, http::kJSONContentType, body);
}

}  // namespace

std::string EncodeResponse(uint32_t code, std::string_view message, std::string_view tx,
                           const Data& data) {
  json::Writer w;
  w.BeginObject();
  w.Key("code").Uint(code);
  w.Key("message").String(message);
  if (!tx.empty()) w.Key("tx").String(UpperHex(tx));
  // Presence decides, not length: a Data that holds an empty string still writes the key.
  if (data) w.Key("data").Raw(*data);
  w.EndObject();
  return w.Take();
}

Result<std::string> EncodeResponseRaw(uint32_t code, std::string_view message, std::string_view tx,
                                      std::string_view data) {
  json::Writer w;
  w.BeginObject();
  w.Key("code").Uint(code);
  w.Key("message").String(message);
  // OKRaw passes no hash, so its answers carry "tx":"".
  w.Key("tx").String(UpperHex(tx));
  if (!data.empty()) {
    // Compacting doubles as the validity check; on failure the half-built envelope is dropped with
    // the writer.
    auto compact = json::CompactJSON(data);
    if (!compact) {
      return Fail("json: error calling MarshalJSON for type json.RawMessage: " +
                  compact.error().Message());
    }
    w.Key("data").Raw(*compact);
  }
  w.EndObject();
  return w.Take();
}

void OK(http::Context& c, const Data& data) {
  write(c, code::CodeTypeOK, EncodeResponse(code::CodeTypeOK, "ok", {}, data));
}

void TxOK(http::Context& c, std::string_view tx, const Data& data) {
  write(c, code::CodeTypeOK, EncodeResponse(code::CodeTypeOK, "ok", tx, data));
}

void Error(http::Context& c, uint32_t code, std::string_view message) {
  std::string text = message.empty() ? code::GetStatusInfo(code) : std::string(message);
  log::WithField("code", code).Errorf("response error: {}", text);
  write(c, code, EncodeResponse(code, text, {}, std::nullopt));
}

void BadArgument(http::Context& c, std::string_view message) {
  // The head must leave before Error runs, because write passes 200 to Data.
  c.Status(400);
  c.Header("Content-Type", http::kJSONContentType);
  c.WriteHeaderNow();
  Error(c, code::CodeTypeBadRequest, message);
}

void TxError(http::Context& c, uint32_t code, std::string_view message, std::string_view tx) {
  std::string text = message.empty() ? code::GetStatusInfo(code) : std::string(message);
  log::WithField("code", code).Errorf("response error: {}", text);
  write(c, code, EncodeResponse(code, text, tx, std::nullopt));
}

void OKRaw(http::Context& c, std::string_view data) {
  auto body = EncodeResponseRaw(code::CodeTypeOK, "ok", {}, data);
  // Thrown ahead of write, so kCodeKey is not set for this request either.
  if (!body) throw http::Fault{body.error().Message()};
  write(c, code::CodeTypeOK, std::move(*body));
}

}  // namespace norvask::api::response
