// The ABCI application: chain state, the calls that concern the chain as a whole, the block
// cycle and the call traces.
//
// Thread-safety: the consensus connection's calls (InitChain, BeginBlock, DeliverTx, EndBlock,
// Commit) arrive one at a time and are the only ones that change the chain state, which therefore
// has no lock. CheckTx never touches the chain state; under the gRPC transport it overlaps with
// the consensus calls. The read-only calls run beside every other call under both transports and
// take nothing those hold: Info reads the stored state record (what the last Commit's batch
// wrote, atomically), never the state in memory; Query reads only the search cluster, the
// configuration and the restore marker (atomic); ListSnapshots and LoadSnapshotChunk read the
// snapshot store, which guards itself.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "abci/application.h"
#include "app/buffer.h"
#include "app/doc_service.h"
#include "app/index_journal.h"
#include "app/index_progress.h"
#include "app/mempool_gate.h"
#include "app/query.h"
#include "app/snapshot.h"
#include "app/state_hash.h"
#include "app/state.h"
#include "app/validator_service.h"
#include "config/config.h"
#include "es/client.h"
#include "base/lthash.h"
#include "kvstore/kvstore.h"

namespace norvask::app {

// The application protocol version reported by Info.
inline constexpr uint64_t ProtocolVersion = 1;
// The ABCI protocol version the node speaks.
inline constexpr std::string_view kABCIVersion = "0.17.0";

// Response codes of CheckTx and DeliverTx.
inline constexpr uint32_t CodeTypeOK = 0;
inline constexpr uint32_t CodeTypeBadRequest = 400;
inline constexpr uint32_t CodeTypeEncodingError = 501;
// The node is restoring a snapshot: it holds no verified ledger yet.
inline constexpr uint32_t CodeTypeRestoring = 506;
// CheckTx only: the consensus engine's mempool has no room for the transaction now (see
// MempoolGate); the client may send it again later.
inline constexpr uint32_t CodeTypeMempoolFull = 507;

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

  // Counts the item for its schema and buffers it for Commit. Never fails.
  Status appendBlockBuffer(const std::string& schemaName, std::shared_ptr<const BufferItem> item);
  // Queues a validator change for EndBlock.
  void appendEndblockQueue(std::shared_ptr<const BufferItem> item);
  // The validator administrator, absent when the configured key does not decode (NewApp refuses
  // such a configuration; then no validator change is accepted).
  const ValidatorAdmin* ValidatorAdministrator() const {
    return validatorAdmin_ ? &*validatorAdmin_ : nullptr;
  }
  // The block buffer when called from within this application's DeliverTx, whose validation also
  // sees what earlier transactions of the block staged; nullptr elsewhere (CheckTx on the mempool
  // connection sees the committed store alone).
  const blockBuffer* BlockInDelivery() const;
  // Runs the commit action registered for `action`.
  Status DoAction(Action action, const BufferItems& items);

  // During Commit only: the state being built for the block, the batch that will write it and
  // the block's index journal record, written in the same batch.
  State& CommitState() { return *commitState_; }
  kvstore::Batch& CommitBatch() { return *commitBatch_; }
  JournalBlock& CommitJournal() { return *commitJournal_; }
  // During Commit only: the value the block's last write of `key` holds, when the block hasher
  // already marshalled it (nullptr otherwise). Writing it saves marshalling it again.
  const std::string* AheadValue(const std::string& key) const;

  // Told the committed height after every Commit (and so the indexer woken). Set before the
  // first ABCI call.
  void SetIndexProgress(std::shared_ptr<IndexProgress> progress) { progress_ = std::move(progress); }
  // Where snapshots are kept and served from; without one the node takes and serves none.
  // Set before the first ABCI call.
  void SetSnapshotStore(std::shared_ptr<SnapshotStore> store) { snapshots_ = std::move(store); }
  // Where Query's searches go; unset, to the process's shared search client. Set before the
  // first ABCI call.
  void SetSearchClientSource(SearchClientSource source) { searchClient_ = std::move(source); }
  // The set hash of the ledger records, kept when the chain has a state hash.
  const std::optional<LtHash16>& LedgerHash() const { return ledgerHash_; }
  // The height of the snapshot being restored, 0 when none.
  uint64_t RestoringHeight() const { return restoringHeight_.load(); }
  // What CheckTx admitted and the consensus engine's mempool still holds.
  const MempoolGate& Mempool() const { return mempool_; }

  bool useESIndex() const { return conf_.App.IndexMode == "es"; }
  const config::Config& Conf() const { return conf_; }
  es::Client* ES() const { return es_.get(); }
  kvstore::DB& DB() { return db_; }
  State& GetState() { return state_; }
  blockBuffer& BlockBuffer() { return blockBuf_; }
  SchemaCache& Schemas() { return schemas_; }

 private:
  // Stops the node when `call` (DeliverTx, EndBlock or Commit) comes with no block open: its
  // block began before this process started. Under the gRPC transport an engine that ran on
  // while the node restarted sends the rest of the block it was in, and applying that rest would
  // commit a block no other node has. Returns the block's DeliverTx calls so far; Commit closes
  // the block.
  int64_t inOpenBlock(std::string_view call);
  // Reads the stored record into `s` as loadState does.
  void loadStateInto(State& s) const;
  // Stages `s` in `batch` and writes the batch: the block's records and its state land together.
  Status writeCommit(const State& s, kvstore::Batch& batch);
  // Reads (or, when missing, recomputes) the set hash of a chain that has a state hash.
  void loadLedgerHash();
  struct restoring;
  // Marks a restore of the snapshot at `height` under way (0: none), for this node's readers.
  void setRestoring(uint64_t height);
  // Ends a restore that failed: its staged records go, and the store is emptied again.
  void abandonRestore(std::string_view why);
  // Stages a chunk's records; the error says why the snapshot cannot be right.
  Status stageChunk(restoring& r, std::string_view chunk);
  // The restore's last step once every chunk is in: checks the hash, moves the staged records
  // into the store, files the index work and writes the state.
  abci::pb::ResponseApplySnapshotChunk::Result finishRestore();
  // Files the search index's rebuild of the restored store in the journal, part by part.
  Status journalRestore(const State& restored, int64_t block_time, int64_t documents);

  const config::Config conf_;
  const std::shared_ptr<es::Client> es_;
  kvstore::DB& db_;
  blockBuffer blockBuf_;
  SchemaCache schemas_;
  const std::optional<ValidatorAdmin> validatorAdmin_;
  State state_;
  // Set only while Commit runs, on the consensus connection.
  State* commitState_ = nullptr;
  kvstore::Batch* commitBatch_ = nullptr;
  JournalBlock* commitJournal_ = nullptr;
  const BlockDelta* commitAhead_ = nullptr;
  // The header time of the block in progress, Unix nanoseconds.
  int64_t blockTime_ = 0;
  std::shared_ptr<IndexProgress> progress_;
  std::optional<LtHash16> ledgerHash_;  // consensus connection's, or the restore's
  std::shared_ptr<SnapshotStore> snapshots_;
  SearchClientSource searchClient_;  // set before the first ABCI call, only read afterwards
  // Works out the block's share of the set hash while it is delivered; present once the chain
  // has a state hash.
  std::unique_ptr<BlockHasher> hasher_;

  // A snapshot being restored (state sync): the snapshot connection's calls, one at a time,
  // while the consensus connection is idle. Its records are staged in table files outside the
  // store (see RestoreDir) and moved in only once the whole snapshot hashes to the app hash the
  // consensus engine's light client verified.
  struct restoring {
    uint64_t height = 0;
    std::string app_hash;  // as the consensus engine's light client verified it
    SnapshotMetadata metadata;
    uint32_t next = 0;  // the chunk expected next
    LtHash16 hash;
    std::string last_key;  // records arrive in strictly ascending key order
    std::optional<std::string> state;  // the chain state record, written last
    int64_t records = 0;
    int64_t documents = 0;
    SnapshotRecordReader reader;
    kvstore::TableWriter table;      // the staged file being written
    std::vector<std::string> files;  // the staged files, in key order
  };
  std::mutex restoreMu_;
  std::unique_ptr<restoring> restore_;  // guarded by restoreMu_
  // The height of the snapshot being restored, 0 when none: reads and CheckTx answer
  // CodeTypeRestoring meanwhile.
  std::atomic<uint64_t> restoringHeight_{0};
  // What CheckTx admitted into the engine's mempool and the engine still holds.
  MempoolGate mempool_;
  // The DeliverTx calls of the block under way; -1 when no block is open (none began since
  // start, or its Commit came). Atomic: under gRPC each call may come on another thread.
  std::atomic<int64_t> blockDeliveries_{-1};
};

// Where a restore stages its records: beside the store, on the same file system, so that the
// finished files move into the store without being copied, and an abandoned restore is dropped
// by removing the folder whole.
std::string RestoreDir(const kvstore::DB& db);

// What an interrupted restore left behind goes: the staged files, and the records already moved
// into the store when the restore died before writing its state. Called at start-up, before the
// store is read; a restore is never continued (the consensus engine starts state sync over).
Status DropUnfinishedRestore(kvstore::DB& db);

// Reads the stored chain state for start-up: an absent record is a fresh chain; a store error or
// a record that does not decode is an error (starting over from it would overwrite the real
// height at the next Commit).
Result<State> ReadStoredState(const kvstore::DB& db);

// The search client settings of the "es" table.
es::Config ESConfigOf(const config::ESConfig& c);

// The validator administrator of a configuration; an empty key setting means the built-in key.
// Fails with "failed to init validatorAdmimPubKey: %v" when the key does not decode.
Result<ValidatorAdmin> ValidatorAdminOf(const config::AppConfig& c);

// Builds the application from the configuration and the store: checks the validator
// administrator key, creates the shared search client when the index mode is "es", then loads the
// chain state. Any of them failing stops start-up.
Result<std::unique_ptr<App>> NewApp(const config::Config& conf, kvstore::DB& db);

}  // namespace norvask::app
