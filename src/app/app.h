// The ABCI application: chain state, the calls that concern the chain as a whole, the block
// cycle and the call traces.
//
// Thread-safety: the consensus connection's calls (InitChain, BeginBlock, DeliverTx, EndBlock,
// Commit) arrive one at a time and are the only ones that change the chain state, which therefore
// has no lock. Info reads the store only; CheckTx and Query never touch the chain state. Under the
// gRPC transport those read-only calls overlap with the consensus calls.
#pragma once

#include <memory>
#include <string>

#include "abci/application.h"
#include "app/state.h"
#include "config/config.h"
#include "es/client.h"
#include "kvstore/kvstore.h"

namespace norvask::app {

// The application protocol version reported by Info.
inline constexpr uint64_t ProtocolVersion = 1;
// The ABCI protocol version the node speaks.
inline constexpr std::string_view kABCIVersion = "0.17.0";
// The node's own version, as reported in Info's data.
inline constexpr std::string_view kAppVersion = "0.1.1";

// Response codes of CheckTx and DeliverTx.
inline constexpr uint32_t CodeTypeOK = 0;
inline constexpr uint32_t CodeTypeBadRequest = 400;
inline constexpr uint32_t CodeTypeEncodingError = 501;

class App : public abci::Application {
 public:
  // `db` must outlive the application; `es` is the search client, absent when the search
  // index is off.
  App(config::Config conf, std::shared_ptr<es::Client> es, kvstore::DB& db);

  abci::pb::ResponseInfo Info(const abci::pb::RequestInfo& req) override;
  abci::pb::ResponseSetOption SetOption(const abci::pb::RequestSetOption& req) override;
  abci::pb::ResponseQuery Query(const abci::pb::RequestQuery& req) override;
  abci::pb::ResponseCheckTx CheckTx(const abci::pb::RequestCheckTx& req) override;
  abci::pb::ResponseInitChain InitChain(const abci::pb::RequestInitChain& req) override;
  abci::pb::ResponseBeginBlock BeginBlock(const abci::pb::RequestBeginBlock& req) override;
  abci::pb::ResponseDeliverTx DeliverTx(const abci::pb::RequestDeliverTx& req) override;
  abci::pb::ResponseEndBlock EndBlock(const abci::pb::RequestEndBlock& req) override;
  abci::pb::ResponseCommit Commit() override;
  abci::pb::ResponseListSnapshots ListSnapshots(
      const abci::pb::RequestListSnapshots& req) override;
  abci::pb::ResponseOfferSnapshot OfferSnapshot(
      const abci::pb::RequestOfferSnapshot& req) override;
  abci::pb::ResponseLoadSnapshotChunk LoadSnapshotChunk(
      const abci::pb::RequestLoadSnapshotChunk& req) override;
  abci::pb::ResponseApplySnapshotChunk ApplySnapshotChunk(
      const abci::pb::RequestApplySnapshotChunk& req) override;

  // Reads the stored record into the chain state (see DecodeStateInto), logging what failed.
  void loadState();
  // Saves the chain state under "stateKey" with a plain write.
  Status saveState();

  bool useESIndex() const { return conf_.App.IndexMode == "es"; }
  const config::Config& Conf() const { return conf_; }
  es::Client* ES() const { return es_.get(); }
  kvstore::DB& DB() { return db_; }
  State& GetState() { return state_; }

 private:
  // Reads the stored record into `s` as loadState does.
  void loadStateInto(State& s) const;

  const config::Config conf_;
  const std::shared_ptr<es::Client> es_;
  kvstore::DB& db_;
  State state_;
};

// The search client settings of the "es" table.
es::Config ESConfigOf(const config::ESConfig& c);

// Builds the application from the configuration and the store: creates the shared search client
// when the index mode is "es" (its error stops start-up), then loads the chain state.
Result<std::unique_ptr<App>> NewApp(const config::Config& conf, kvstore::DB& db);

}  // namespace norvask::app
