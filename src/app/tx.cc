/*
 * Turns transaction bytes into a service object of the right kind. A registry maps type names to
 * factories; parsing reads the envelope, finds the factory by type, lets the new service decode
 * the body and then gives it the creator. An envelope refused for its oversized numbers still
 * yields a service, one whose validation and delivery fail with the reason. Kinds must be
 * registered before parsing, as an unknown type is an error.
 */
#include "app/tx.h"

#include <fmt/format.h>

#include <mutex>

#include "app/doc_service.h"
#include "app/schema_service.h"
#include "app/validator_service.h"
#include "json/decode.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"

namespace norvask::app {

// The map has no lock of its own, so registration must be over before other threads look up kinds.
std::map<std::string, TxServiceFactory, std::less<>>& TxServices() {
  static std::map<std::string, TxServiceFactory, std::less<>> registry;
  return registry;
}

// The service passed in is kept as a prototype: it supplies the key and is asked for a new object
// on each use. Registering a type again replaces its factory. The shared pointer keeps the lambda
// copyable.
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

// `root`, when given, is the parse of `tx`.
Result<TxInfo> decodeTxInfo(const json::Element* root, std::string_view tx, json::Element* body) {
  TxInfo info;
  auto r = json::DecodeObject(tx, root, "app.TxInfo",
                              {json::FieldRef::String("type", &info.Type),
                               json::FieldRef::String("creator", &info.Creator),
                               json::FieldRef::Raw("body", &info.Body, body)});
  if (!r) return std::unexpected(r.error());
  return info;
}

// A transaction refused from its envelope alone, before its body is read: Valid says why.
class refusedTx : public TxService {
 public:
  refusedTx(std::string type, std::string why) : type_(std::move(type)), why_(std::move(why)) {}
  Status DeliveryTx(App&) override { return Fail(why_); }
  std::string GetCreator() const override { return {}; }
  std::string GetType() const override { return type_; }
  void SetCreator(std::string) override {}
  Status Valid(App&) override { return Fail(why_); }
  // Succeeds so that the refusal surfaces from Valid or DeliveryTx, not as a decoding error.
  Status DecodeBody(std::string_view, const json::Element*) override { return {}; }
  std::unique_ptr<TxService> New() const override {
    return std::make_unique<refusedTx>(type_, why_);
  }

 private:
  std::string type_;
  std::string why_;
};

// The refusal of an envelope that holds a number beyond 64 bits outside the document its kind
// writes; nullptr when it holds none there, or when the envelope names no kind (its decoding
// then fails as usual).
std::unique_ptr<TxService> refuseBigNumbers(std::string_view tx, json::Element root,
                                            const std::vector<json::BigNumber>& numbers) {
  std::string type;
  std::string_view body;
  json::Element bodyValue;
  auto r = json::DecodeObject(root, tx, "app.TxInfo",
                              {json::FieldRef::String("type", &type),
                               json::FieldRef::RawView("body", &body, &bodyValue)});
  if (!r || !*r) return nullptr;
  auto kind = TxServices().find(type);
  if (kind == TxServices().end()) return nullptr;
  std::string_view doc;
  // If the kind has no document key, or the body is not an object, `doc` stays empty and no number
  // is exempt.
  if (const std::string_view key = kind->second()->DocumentKey();
      !key.empty() && !body.empty() && bodyValue.is_object()) {
    // Cannot fail: the body is an object and the one field is raw.
    (void)json::DecodeObject(bodyValue, body, "", {json::FieldRef::RawView(key, &doc)});
  }
  // `doc` is a view into `tx`, so the pointer difference is its offset there. A document at offset
  // 40 of size 20 exempts offsets 40 to 59; a number at 60 is refused. An empty one gives an empty
  // range, so the first number found is refused.
  const size_t docFrom = doc.empty() ? 0 : static_cast<size_t>(doc.data() - tx.data());
  for (const json::BigNumber& n : numbers) {
    if (n.offset >= docFrom && n.offset < docFrom + doc.size()) continue;
    return std::make_unique<refusedTx>(
        type, fmt::format("number {} does not fit in 64 bits: only a document's fields take "
                          "such numbers",
                          n.Shown()));
  }
  return nullptr;
}

}  // namespace

Result<TxInfo> DecodeTxInfo(std::string_view tx) { return decodeTxInfo(nullptr, tx, nullptr); }

std::string EncodeTxInfo(const TxInfo& info) {
  json::Writer w;
  w.BeginObject();
  w.Key("type").String(info.Type);
  w.Key("creator").String(info.Creator);
  // An empty body is written as null, because the key needs some value for the JSON to be valid.
  w.Key("body").Raw(info.Body.empty() ? std::string_view("null") : info.Body);
  w.EndObject();
  return w.Take();
}

Result<std::unique_ptr<TxService>> ParseTxInfo(std::string_view tx) {
  // The body is decoded from the envelope's own parse.
  thread_local json::Parser parser;
  // Each thread reuses its parser, so the elements from this parse last only until its next call
  // here; a service must not keep them.
  auto root = parser.ParseWithBigNumbers(tx);
  if (!root) return std::unexpected(root.error());
  if (!parser.BigNumbers().empty()) {
    // A null result means the big numbers are allowed or the envelope is unusable, and normal
    // decoding goes on to decide.
    if (auto refused = refuseBigNumbers(tx, *root, parser.BigNumbers())) return refused;
  }
  json::Element body;
  auto info = decodeTxInfo(&*root, tx, &body);
  if (!info) return std::unexpected(info.error());
  auto it = TxServices().find(info->Type);
  if (it == TxServices().end()) {
    return Fail(fmt::format("ParseTxInfo error: not found the service {}", info->Type));
  }
  std::unique_ptr<TxService> svc = it->second();
  // With no body text, `body` was never filled in, so a null pointer is passed in its place.
  if (Status s = svc->DecodeBody(info->Body, info->Body.empty() ? nullptr : &body); !s) {
    log::Errorf("ParseTxInfo error: {}", s.error());
    return std::unexpected(s.error());
  }
  svc->SetCreator(std::move(info->Creator));
  return svc;
}

}  // namespace norvask::app
