#include "app/tx.h"

#include <fmt/format.h>

#include <mutex>

#include "app/doc_service.h"
#include "app/schema_service.h"
#include "app/validator_service.h"
#include "json/decode.h"
#include "json/writer.h"
#include "log/log.h"

namespace norvask::app {

std::map<std::string, TxServiceFactory, std::less<>>& TxServices() {
  static std::map<std::string, TxServiceFactory, std::less<>> registry;
  return registry;
}

void Register(std::unique_ptr<TxService> service) {
  std::shared_ptr<const TxService> blank(std::move(service));
  TxServices()[blank->GetType()] = [blank] { return blank->New(); };
}

void RegisterTxServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    Register(std::make_unique<DocumentService>());
    Register(std::make_unique<SchemaService>());
    Register(std::make_unique<ValidatorService>());
  });
}

namespace {

Result<TxInfo> decodeTxInfo(std::string_view tx, json::Element* body) {
  TxInfo info;
  auto r = json::DecodeObject(tx, "app.TxInfo",
                              {json::FieldRef::String("type", &info.Type),
                               json::FieldRef::String("creator", &info.Creator),
                               json::FieldRef::Raw("body", &info.Body, body)});
  if (!r) return std::unexpected(r.error());
  return info;
}

}  // namespace

Result<TxInfo> DecodeTxInfo(std::string_view tx) { return decodeTxInfo(tx, nullptr); }

std::string EncodeTxInfo(const TxInfo& info) {
  json::Writer w;
  w.BeginObject();
  w.Key("type").String(info.Type);
  w.Key("creator").String(info.Creator);
  w.Key("body").Raw(info.Body.empty() ? std::string_view("null") : info.Body);
  w.EndObject();
  return w.Take();
}

Result<std::unique_ptr<TxService>> ParseTxInfo(std::string_view tx) {
  // The body is decoded from the envelope's own parse.
  json::Element body;
  auto info = decodeTxInfo(tx, &body);
  if (!info) return std::unexpected(info.error());
  auto it = TxServices().find(info->Type);
  if (it == TxServices().end()) {
    return Fail(fmt::format("ParseTxInfo error: not found the service {}", info->Type));
  }
  std::unique_ptr<TxService> svc = it->second();
  if (Status s = svc->DecodeBody(info->Body, info->Body.empty() ? nullptr : &body); !s) {
    log::Errorf("ParseTxInfo error: {}", s.error());
    return std::unexpected(s.error());
  }
  svc->SetCreator(std::move(info->Creator));
  return svc;
}

}  // namespace norvask::app
