// The transaction envelope {"type", "creator", "body"} and the registry of transaction kinds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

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
  // Decodes the envelope's body (raw JSON text) into the service.
  virtual Status DecodeBody(std::string_view body) = 0;
};

using TxServiceFactory = std::function<std::unique_ptr<TxService>()>;

// Transaction kinds by type name; filled during start-up, read-only afterwards.
std::map<std::string, TxServiceFactory, std::less<>>& TxServices();

struct TxInfo {
  std::string Type;
  std::string Creator;
  std::string Body;  // the exact text of the "body" value; empty when absent
};

Result<TxInfo> DecodeTxInfo(std::string_view tx);

// A fresh service of the envelope's kind, its body decoded and its creator set.
Result<std::unique_ptr<TxService>> ParseTxInfo(std::string_view tx);

}  // namespace norvask::app
