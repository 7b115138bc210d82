// The transaction envelope {"type", "creator", "body"} and the registry of transaction kinds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace simdjson::dom {
class element;
}

namespace norvask::app {

class App;

// One transaction of a registered kind. Lives for one ParseTxInfo call and the Valid and
// DeliveryTx calls that follow it. Not shared between threads.
class TxService {
 public:
  virtual ~TxService() = default;
  // Puts the transaction's effect into the block buffer; only after Valid succeeded.
  virtual Status DeliveryTx(App& app) = 0;
  virtual std::string GetCreator() const = 0;
  virtual std::string GetType() const = 0;
  virtual void SetCreator(std::string creator) = 0;
  // Checks the transaction against the committed store; writes nothing.
  virtual Status Valid(App& app) = 0;
  // Decodes the envelope's body (its exact JSON text) into the service. `parsed`, when given, is
  // the parse of exactly that text.
  virtual Status DecodeBody(std::string_view body, const simdjson::dom::element* parsed) = 0;
  // A new blank service of the same kind.
  virtual std::unique_ptr<TxService> New() const = 0;
  // The body key of the document the kind writes, decoded by its schema, which reads numbers
  // beyond 64 bits by the type of their field; empty for kinds that write none. Anywhere else
  // in an envelope such a number refuses the transaction.
  virtual std::string_view DocumentKey() const { return {}; }
};

using TxServiceFactory = std::function<std::unique_ptr<TxService>()>;

// Transaction kinds by type name; filled during start-up, read-only afterwards.
std::map<std::string, TxServiceFactory, std::less<>>& TxServices();

// Records the kind of the blank `service` under its type name, replacing an earlier entry.
void Register(std::unique_ptr<TxService> service);

// Registers the node's transaction kinds: documents, schemas, validator changes. Idempotent.
void RegisterTxServices();

// The envelope, with the body as the exact text of its JSON value ("null" for null, empty when
// absent).
struct TxInfo {
  std::string Type;
  std::string Creator;
  std::string Body;
};

Result<TxInfo> DecodeTxInfo(std::string_view tx);
// Compact JSON with the keys in the order type, creator, body (the body copied as is).
std::string EncodeTxInfo(const TxInfo& info);

// A fresh service of the envelope's kind, its body decoded and its creator set.
Result<std::unique_ptr<TxService>> ParseTxInfo(std::string_view tx);

}  // namespace norvask::app
