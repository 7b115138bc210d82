// The ABCI application interface that both transports serve. Request and response records are
// the consensus engine's own (package tendermint.abci, protocol line 0.34).
//
// Thread-safety: Info, Query, ListSnapshots and LoadSnapshotChunk only read committed state and
// may run at any time, beside any other call, under both transports: an implementation makes
// them safe for that and never has them wait on anything the other calls hold. The socket
// transport makes the other calls from one connection at a time; the gRPC transport may make
// them from several threads at once (different connections overlap). An implementation
// documents which of its calls touch shared state.
#pragma once

#include "tendermint/abci/types.pb.h"

namespace norvask::abci {

namespace pb = ::tendermint::abci;

class Application {
 public:
  virtual ~Application() = default;

  virtual pb::ResponseInfo Info(const pb::RequestInfo& req) = 0;
  virtual pb::ResponseSetOption SetOption(const pb::RequestSetOption& req) = 0;
  virtual pb::ResponseQuery Query(const pb::RequestQuery& req) = 0;
  virtual pb::ResponseCheckTx CheckTx(const pb::RequestCheckTx& req) = 0;
  virtual pb::ResponseInitChain InitChain(const pb::RequestInitChain& req) = 0;
  virtual pb::ResponseBeginBlock BeginBlock(const pb::RequestBeginBlock& req) = 0;
  virtual pb::ResponseDeliverTx DeliverTx(const pb::RequestDeliverTx& req) = 0;
  virtual pb::ResponseEndBlock EndBlock(const pb::RequestEndBlock& req) = 0;
  virtual pb::ResponseCommit Commit() = 0;
  virtual pb::ResponseListSnapshots ListSnapshots(const pb::RequestListSnapshots& req) = 0;
  virtual pb::ResponseOfferSnapshot OfferSnapshot(const pb::RequestOfferSnapshot& req) = 0;
  virtual pb::ResponseLoadSnapshotChunk LoadSnapshotChunk(
      const pb::RequestLoadSnapshotChunk& req) = 0;
  virtual pb::ResponseApplySnapshotChunk ApplySnapshotChunk(
      const pb::RequestApplySnapshotChunk& req) = 0;
};

}  // namespace norvask::abci
