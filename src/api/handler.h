// The endpoint handlers of the API: the write endpoints, which turn a request into a transaction
// envelope and broadcast it to the consensus engine, and the chain proxy, which relays a request
// to the engine's RPC interface.
//
// Thread-safety: one Handler serves every request; its methods may run on many threads at once.
// It holds the RPC client (safe for concurrent calls) and nothing that changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"
#include "tmrpc/client.h"

namespace norvask::api {

// A request record that can become a transaction or query envelope.
class TxAction {
 public:
  virtual ~TxAction() = default;
  // The JSON text of the envelope body: the record with its JSON keys, raw values re-emitted
  // compact, <, > and & escaped in every string.
  virtual Result<std::string> GetTxBody() const = 0;
  virtual std::string GetType() const = 0;
};

struct CreateSchemaBody final : TxAction {
  std::string SchemaName;  // "schema_name", required
  std::string Data;        // "data": the exact JSON text, required (null counts as present)

  Result<std::string> GetTxBody() const override;
  std::string GetType() const override { return "schema"; }
};

struct PutDocBody final : TxAction {
  std::string SchemaName;  // "schema_name", optional
  std::string DocData;     // "doc_data": the exact JSON text, required

  Result<std::string> GetTxBody() const override;
  std::string GetType() const override { return "doc"; }
};

struct UpdateValidatorBody final : TxAction {
  std::string ValidatorPubKey;           // "validator_pub_key", required
  int64_t ValidatorPower = 0;            // "validator_power", optional
  int64_t SequenceID = 0;                // "seq", required (non-zero)
  std::optional<std::string> Signature;  // "signature", base64 in JSON; required (not null)

  Result<std::string> GetTxBody() const override;
  std::string GetType() const override { return "validator"; }
};

// Binding of each record from a JSON body, its "required" rules included.
Result<CreateSchemaBody> BindCreateSchemaBody(std::string_view body);
Result<PutDocBody> BindPutDocBody(std::string_view body);
Result<UpdateValidatorBody> BindUpdateValidatorBody(std::string_view body);

// The envelope {"type","creator","body"} of `action`, as compact JSON.
Result<std::string> makeTxBody(std::string_view creator, const TxAction& action);

class Handler {
 public:
  struct Options {
    std::chrono::milliseconds sync_deadline{1000};     // broadcast_tx_sync
    std::chrono::milliseconds commit_deadline{30000};  // broadcast_tx_commit
  };

  // A handler whose RPC client and chain proxy reach the engine at `tendermint_address`. Fails
  // when the RPC client cannot be made for that address.
  static Result<std::unique_ptr<Handler>> New(std::string_view tendermint_address);
  static Result<std::unique_ptr<Handler>> New(std::string_view tendermint_address, Options options);

  void CreateSchema(http::Context& c);
  void PutDoc(http::Context& c);
  void UpdateValidator(http::Context& c);
  // /v1/chain/<name>: relays the request, from the slash before <name> on, to the engine.
  void Chain(http::Context& c);

  // Sends `method` `remainder` (path and query) with a copy of every header of `in` and `body`
  // to the engine's address, over plain HTTP whatever its scheme, with no time limit and Go's
  // redirect policy; returns the answer's body whatever its status.
  Result<std::string> RequestTendermint(const http::Request& in, std::string_view method,
                                        std::string_view remainder, std::string_view body) const;

 private:
  Handler(std::unique_ptr<tmrpc::Client> client, std::string address, Options options)
      : client_(std::move(client)), tendermint_address_(std::move(address)), options_(options) {}

  const std::unique_ptr<tmrpc::Client> client_;
  const std::string tendermint_address_;
  const Options options_;
  httpclient::HttpClient proxy_;  // no time limit
};

}  // namespace norvask::api
