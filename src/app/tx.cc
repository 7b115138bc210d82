#include "app/tx.h"

#include <simdjson.h>

#include <fmt/format.h>

#include "json/reader.h"
#include "log/log.h"

namespace norvask::app {
namespace {

Error jsonError(simdjson::error_code e) {
  return Error(fmt::format("json: invalid transaction envelope: {}", simdjson::error_message(e)));
}

Result<std::string> readText(simdjson::ondemand::value v, std::string_view field) {
  simdjson::ondemand::json_type t;
  if (auto e = v.type().get(t); e) return std::unexpected(jsonError(e));
  if (t == simdjson::ondemand::json_type::null) return std::string();
  if (t != simdjson::ondemand::json_type::string) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go struct field TxInfo.{} of type string",
                            t == simdjson::ondemand::json_type::number ? "number" : "non-string",
                            field));
  }
  std::string_view s;
  if (auto e = v.get_string().get(s); e) return std::unexpected(jsonError(e));
  return std::string(s);
}

// The exact text of a value, without the blanks that may follow it.
Result<std::string_view> rawValue(simdjson::ondemand::value v) {
  simdjson::ondemand::json_type t;
  if (auto e = v.type().get(t); e) return std::unexpected(jsonError(e));
  std::string_view raw;
  simdjson::error_code e;
  if (t == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object o;
    e = v.get_object().get(o);
    if (!e) e = o.raw_json().get(raw);
  } else if (t == simdjson::ondemand::json_type::array) {
    simdjson::ondemand::array a;
    e = v.get_array().get(a);
    if (!e) e = a.raw_json().get(raw);
  } else {
    raw = v.raw_json_token();
    e = simdjson::SUCCESS;
  }
  if (e) return std::unexpected(jsonError(e));
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\t' ||
                          raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  return raw;
}

}  // namespace

std::map<std::string, TxServiceFactory, std::less<>>& TxServices() {
  static std::map<std::string, TxServiceFactory, std::less<>> registry;
  return registry;
}

Result<TxInfo> DecodeTxInfo(std::string_view tx) {
  // Validate the whole text first, as the envelope is decoded only when it is well formed.
  {
    json::Parser check;
    auto doc = check.Parse(tx);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) {
      if (doc->is_null()) return TxInfo{};
      return Fail("json: cannot unmarshal non-object into Go value of type app.TxInfo");
    }
  }
  simdjson::padded_string padded(tx);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (auto e = parser.iterate(padded).get(doc); e) return std::unexpected(jsonError(e));
  simdjson::ondemand::object obj;
  if (auto e = doc.get_object().get(obj); e) return std::unexpected(jsonError(e));
  TxInfo info;
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key); e) return std::unexpected(jsonError(e));
    simdjson::ondemand::value v;
    if (auto e = field.value().get(v); e) return std::unexpected(jsonError(e));
    switch (json::MatchField(key, {"type", "creator", "body"})) {
      case 0: {
        auto s = readText(v, "type");
        if (!s) return std::unexpected(s.error());
        info.Type = std::move(*s);
        break;
      }
      case 1: {
        auto s = readText(v, "creator");
        if (!s) return std::unexpected(s.error());
        info.Creator = std::move(*s);
        break;
      }
      case 2: {
        auto raw = rawValue(v);
        if (!raw) return std::unexpected(raw.error());
        info.Body.assign(*raw);
        break;
      }
      default:
        break;
    }
  }
  return info;
}

Result<std::unique_ptr<TxService>> ParseTxInfo(std::string_view tx) {
  auto info = DecodeTxInfo(tx);
  if (!info) return std::unexpected(info.error());
  auto it = TxServices().find(info->Type);
  if (it == TxServices().end()) {
    return Fail(fmt::format("ParseTxInfo error: not found the service {}", info->Type));
  }
  std::unique_ptr<TxService> svc = it->second();
  if (Status s = svc->DecodeBody(info->Body); !s) {
    log::Errorf("ParseTxInfo error: {}", s.error());
    return std::unexpected(s.error());
  }
  svc->SetCreator(info->Creator);
  return svc;
}

}  // namespace norvask::app
