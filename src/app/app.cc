#include "app/app.h"
#include "base/version.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "app/actions.h"
#include "app/index_drift.h"
#include "app/state_hash.h"
#include "app/trace.h"
#include "app/tx.h"
#include "base/gotext.h"
#include "json/writer.h"
#include "log/log.h"
#include "metrics/metrics.h"

#if NORVASK_FAULT_POINTS
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#endif

namespace norvask::app {
namespace {

namespace pb = abci::pb;

pb::Event makeEvent(std::string type, std::string key, std::string value, bool index) {
  pb::Event ev;
  ev.set_type(std::move(type));
  pb::EventAttribute* attr = ev.add_attributes();
  attr->set_key(std::move(key));
  attr->set_value(std::move(value));
  attr->set_index(index);
  return ev;
}

// A transaction's service when its envelope decodes and it validates; otherwise the code to
// answer with and the validation error. Failures are logged, `invalid` naming the caller's step.
struct txCheck {
  std::unique_ptr<TxService> svc;
  uint32_t code = CodeTypeOK;
  std::string err;
};

txCheck parseAndValid(App& app, const std::string& tx, std::string_view invalid) {
  txCheck c;
  auto svc = ParseTxInfo(tx);
  if (!svc) {
    log::Errorf("unmarshal tx error err={:+}", svc.error());
    c.code = CodeTypeEncodingError;
    return c;
  }
  if (Status s = (*svc)->Valid(app); !s) {
    log::Errorf("{} err={:+}", invalid, s.error());
    c.code = CodeTypeBadRequest;
    c.err = s.error().Message();
    return c;
  }
  c.svc = std::move(*svc);
  return c;
}

// The application whose DeliverTx runs on this thread, if any. The consensus connection's calls
// run one at a time, each on one thread; a CheckTx overlapping them runs on another.
thread_local const App* delivering = nullptr;

// Test builds only: the process kills itself at the named point when NORVASK_FAULT_POINT names
// it, as a crash there would. Named with ":stop" appended, the point asks the process to stop
// instead (SIGTERM, as a service restart does), and the call goes on once the stop is under way:
// the ABCI server answers it and takes no further call.
void faultPoint([[maybe_unused]] std::string_view name) {
#if NORVASK_FAULT_POINTS
  static const char* armed = std::getenv("NORVASK_FAULT_POINT");
  if (armed == nullptr || !std::string_view(armed).starts_with(name)) return;
  const std::string_view rest = std::string_view(armed).substr(name.size());
  if (rest.empty()) {
    log::Errorf("fault point reached, killing the process: {}", name);
    ::kill(::getpid(), SIGKILL);
  } else if (rest == ":stop") {
    log::Errorf("fault point reached, stopping the process: {}", name);
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
#endif
}

// Ends the process: the node cannot go on without breaking the ledger.
[[noreturn]] void stopNode(const std::string& why) {
  log::Errorf("{}", why);
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(2);
}

}  // namespace

App::App(config::Config conf, std::shared_ptr<es::Client> es, kvstore::DB& db)
    : conf_(std::move(conf)),
      es_(std::move(es)),
      db_(db),
      validatorAdmin_([this]() -> std::optional<ValidatorAdmin> {
        auto admin = ValidatorAdminOf(conf_.App);
        if (!admin) return std::nullopt;
        return std::move(*admin);
      }()),
      mempool_({.txs = static_cast<uint64_t>(conf_.App.MempoolSize),
                .bytes = static_cast<uint64_t>(conf_.App.MempoolMaxTxsBytes)}) {}

Result<ValidatorAdmin> ValidatorAdminOf(const config::AppConfig& c) {
  const std::string_view key = c.ValidatorAdminPubKey.empty() ? config::kDefaultValidatorAdminPubKey
                                                               : c.ValidatorAdminPubKey;
  auto admin = NewValidatorAdmin(key);
  if (!admin) {
    return std::unexpected(Error::Wrap(
        fmt::format("failed to init validatorAdmimPubKey: {}", admin.error()), admin.error()));
  }
  return admin;
}

const std::string* App::AheadValue(const std::string& key) const {
  if (commitAhead_ == nullptr) return nullptr;
  auto it = commitAhead_->last.find(key);
  return it == commitAhead_->last.end() ? nullptr : &it->second;
}

const blockBuffer* App::BlockInDelivery() const {
  return delivering == this ? &blockBuf_ : nullptr;
}

es::Config ESConfigOf(const config::ESConfig& c) {
  // Every field is set: the file's values replace the client's built-in ones, absent keys
  // included (they read as zero).
  es::Config out;
  out.Hosts = c.Hosts;
  out.RetryTimes = c.RetryTimes;
  out.RetryInterval = c.RetryInterval;
  out.TimeOut = c.TimeOut;
  out.IsOpenInfoLog = c.ShowInfoLog;
  out.IsOpenTraceLog = c.ShowTraceLog;
  out.IsSetGzip = c.EnableGzip;
  return out;
}

Result<State> ReadStoredState(const kvstore::DB& db) {
  auto value = db.Get(kStateKey);
  if (!value) return std::unexpected(Error::Wrap("read chain state: " + value.error().Message(),
                                                 value.error()));
  State s = NewState();
  if (!value->has_value() || (*value)->empty()) return s;
  if (Status r = DecodeStateInto(**value, s); !r) {
    return std::unexpected(
        Error::Wrap("stored chain state does not decode: " + r.error().Message(), r.error()));
  }
  return s;
}

Result<std::unique_ptr<App>> NewApp(const config::Config& conf, kvstore::DB& db) {
  RegisterTxServices();
  if (auto admin = ValidatorAdminOf(conf.App); !admin) return std::unexpected(admin.error());
  if (Status s = DropUnfinishedRestore(db); !s) {
    return std::unexpected(Error::Wrap("dropping an unfinished restore: " + s.error().Message(),
                                       s.error()));
  }
  if (auto stored = ReadStoredState(db); !stored) return std::unexpected(stored.error());
  std::shared_ptr<es::Client> client;
  if (conf.App.IndexMode == "es") {
    auto c = es::InitClient(ESConfigOf(conf.ES));
    if (!c) return std::unexpected(c.error());
    client = std::move(*c);
  }
  auto app = std::make_unique<App>(conf, std::move(client), db);
  app->loadState();
  return app;
}

void App::loadStateInto(State& s) const {
  auto value = db_.Get(kStateKey);
  if (!value) {
    s = NewState();
    log::Error("loadState", "err", value.error().Message());
    return;
  }
  if (!value->has_value() || (*value)->empty()) {
    s = NewState();
    log::Error("loadState", "err", "state bytes is 0");
    return;
  }
  if (Status r = DecodeStateInto(**value, s); !r) {
    log::Error("loadState umarshal error", "err", r.error().Message());
    return;
  }
  auto text = EncodeState(s);
  log::Infof("loadState: {}", text ? *text : text.error().Message());
}

void App::loadState() {
  loadStateInto(state_);
  loadLedgerHash();
}

void App::loadLedgerHash() {
  ledgerHash_.reset();
  if (state_.StateHash.empty()) return;
  if (state_.StateHash != kStateHashScheme) {
    stopNode(fmt::format("the store's chain uses state hash \"{}\", which this node does not "
                         "compute (it computes \"{}\")",
                         state_.StateHash, kStateHashScheme));
  }
  auto stored = StoredLtHash(db_);
  if (!stored) stopNode("reading the ledger's set hash: " + stored.error().Message());
  if (*stored) {
    ledgerHash_ = **stored;
    return;
  }
  log::Infof("state hash: no set hash kept in the store; recomputing it from the records");
  auto computed = HashStoredRecords(db_);
  if (!computed) stopNode("recomputing the ledger's set hash: " + computed.error().Message());
  ledgerHash_ = *computed;
}

Status App::saveState() {
  kvstore::Batch batch;
  return writeCommit(state_, batch);
}

Status App::writeCommit(const State& s, kvstore::Batch& batch) {
  log::Infof("saveState: height={} SchemaState={}", s.Height, FormatSchemaStates(s.SchemaState));
  auto text = EncodeState(s);
  if (!text) return std::unexpected(text.error());
  batch.Put(kStateKey, *text);
  return db_.Write(batch);
}

Status App::appendBlockBuffer(const std::string& schemaName,
                              std::shared_ptr<const BufferItem> item) {
  state_.increaseCount(schemaName);
  if (hasher_) {
    const auto actions = item->Actions();
    if (std::find(actions.begin(), actions.end(), KVStoreInsertAction) != actions.end()) {
      hasher_->Submit(item);
    }
  }
  blockBuf_.Append(std::move(item));
  return {};
}

void App::appendEndblockQueue(std::shared_ptr<const BufferItem> item) {
  blockBuf_.AppendEndblock(std::move(item));
}

Status App::DoAction(Action action, const BufferItems& items) {
  const auto& table = ActionTypes();
  auto it = table.find(action);
  if (it == table.end()) {
    return Fail(fmt::format("DoAction error: action {} not found ", static_cast<int>(action)));
  }
  return it->second(*this, items);
}

pb::ResponseInfo App::Info(const pb::RequestInfo&) {
  printfunc("norvask::app::App::Info");
  // The in-memory state may hold a block in progress; Info reports the last saved one.
  State stored = NewState();
  loadStateInto(stored);
  json::Writer w;
  w.BeginObject();
  w.Key("document").Int(stored.Document);
  w.Key("height").Int(stored.Height);
  w.Key("schema_state").Raw(EncodeSchemaStates(stored.SchemaState));
  w.Key("size").Int(stored.Size);
  w.Key("tx").Int(stored.Tx);
  w.Key("version").String(version::Project());
  w.EndObject();

  pb::ResponseInfo res;
  res.set_data(w.Take());
  res.set_version(std::string(kABCIVersion));
  res.set_app_version(ProtocolVersion);
  res.set_last_block_height(stored.Height);
  res.set_last_block_app_hash(stored.AppHash);
  return res;
}

pb::ResponseSetOption App::SetOption(const pb::RequestSetOption&) { return {}; }

pb::ResponseInitChain App::InitChain(const pb::RequestInitChain& req) {
  printfunc("norvask::app::App::InitChain", req);
  // The state commitment is the network's choice, made once in its genesis: a node never
  // answers hashes of another kind than the store it keeps was built with.
  auto chosen = StateHashOfGenesis(req.app_state_bytes());
  if (!chosen) stopNode("InitChain: " + chosen.error().Message());
  if (!state_.StateHash.empty() && state_.StateHash != *chosen) {
    stopNode(fmt::format(
        "InitChain: the genesis asks for state hash \"{}\" but this node's store was created "
        "with \"{}\"; start the node with the genesis of the chain its store belongs to, or "
        "with an empty store",
        *chosen, state_.StateHash));
  }
  // At height 0 nothing is committed: whatever the store holds is not part of this chain's
  // genesis, and the genesis hash covers the genesis records alone.
  if (Status s = db_.DropAll(); !s) stopNode("InitChain: emptying the store: " + s.error().Message());
  // Written at once: InitChain has no Commit of its own.
  for (const pb::ValidatorUpdate& v : req.validators()) {
    if (auto r = updateValidator(*this, v, validatorWrites::immediate); !r) {
      log::Errorf("InitChain: failed to update validator: err={}", r.error());
    }
  }
  pb::ResponseInitChain res;
  if (!chosen->empty()) {
    // The genesis state (its validators) is hashed in full; blocks then update the hash.
    auto h = HashStoredRecords(db_);
    if (!h) stopNode("InitChain: hashing the genesis state: " + h.error().Message());
    state_.StateHash = *chosen;
    state_.AppHash = AppHashOf(*h, state_);
    kvstore::Batch batch;
    batch.Put(kLtHashKey, h->Bytes());
    if (Status s = writeCommit(state_, batch); !s) {
      stopNode("InitChain: saving the genesis state: " + s.error().Message());
    }
    ledgerHash_ = *h;
    log::Infof("InitChain: state hash {}; genesis app hash {}", *chosen, UpperHex(state_.AppHash));
    res.set_app_hash(state_.AppHash);
  }
  log::Infof("Init chain success");
  // An empty validator list keeps the genesis validator set unchanged.
  return res;
}

pb::ResponseCheckTx App::CheckTx(const pb::RequestCheckTx& req) {
  printfunc("norvask::app::App::CheckTx", req);
  if (const uint64_t h = restoringHeight_.load()) {
    pb::ResponseCheckTx res;
    res.set_code(CodeTypeRestoring);
    res.set_log(RestoringMessage(h, "takes transactions"));
    return res;
  }
  txCheck c = parseAndValid(*this, req.tx(), "check tx error");
  pb::ResponseCheckTx res;
  if (req.type() == pb::RECHECK) {
    mempool_.Rechecked(req.tx(), c.code == CodeTypeOK);
  } else if (c.code == CodeTypeOK) {
    std::string why;
    if (!mempool_.Admit(req.tx(), &why)) {
      res.set_code(CodeTypeMempoolFull);
      res.set_log(std::move(why));
      return res;
    }
  }
  res.set_code(c.code);
  if (c.code == CodeTypeBadRequest) res.set_log(std::move(c.err));
  return res;
}

int64_t App::inOpenBlock(std::string_view call) {
  if (blockDeliveries_.load() < 0) {
    stopNode(fmt::format(
        "{} arrived without the BeginBlock of its block: the block began before this process "
        "started (the node was restarted in the middle of it while the consensus engine ran "
        "on). Stopping without applying any of it; once the node and the consensus engine have "
        "both been restarted, the engine's handshake replays the whole block",
        call));
  }
  if (call == "DeliverTx") return blockDeliveries_.fetch_add(1) + 1;
  if (call == "Commit") return blockDeliveries_.exchange(-1);
  return blockDeliveries_.load();
}

pb::ResponseBeginBlock App::BeginBlock(const pb::RequestBeginBlock& req) {
  printfunc("norvask::app::App::BeginBlock", req);
  for (const pb::Evidence& ev : req.byzantine_validators()) {
    if (ev.type() == pb::DUPLICATE_VOTE) {
      log::Infof("BeginBlock: addr={} request={}", ev.validator().address(),
                 req.ShortDebugString());
    }
  }
  blockDeliveries_.store(0);
  blockBuf_.Reset();
  if (ledgerHash_) {
    if (!hasher_) hasher_ = std::make_unique<BlockHasher>(db_);
    hasher_->Begin();
  }
  blockTime_ = req.header().time().seconds() * 1'000'000'000 + req.header().time().nanos();
  return {};
}

pb::ResponseDeliverTx App::DeliverTx(const pb::RequestDeliverTx& req) {
  printfunc("norvask::app::App::DeliverTx", req);
  if (inOpenBlock("DeliverTx") == 2) faultPoint("deliver-tx-second");
  pb::ResponseDeliverTx res;
  delivering = this;
  struct deliveryEnd {
    ~deliveryEnd() { delivering = nullptr; }
  } end;
  // Whatever its outcome, the engine drops it from its mempool when the block commits.
  mempool_.Delivered(req.tx());
  txCheck c = parseAndValid(*this, req.tx(), "delivery tx error");
  if (!c.svc) {
    res.set_code(c.code);
    return res;
  }
  TxService& svc = *c.svc;
  if (Status s = svc.DeliveryTx(*this); !s) {
    log::Errorf("delivery tx error err={:+}", s.error());
    res.set_code(CodeTypeEncodingError);
    res.set_data(s.error().Message());
    return res;
  }
  *res.add_events() = makeEvent(svc.GetType(), "token", svc.GetCreator(), true);
  ++state_.Tx;
  res.set_code(CodeTypeOK);
  return res;
}

pb::ResponseEndBlock App::EndBlock(const pb::RequestEndBlock& req) {
  printfunc("norvask::app::App::EndBlock", req);
  inOpenBlock("EndBlock");
  // The engine halts on two updates of one key, or on removing a key it does not have.
  const std::vector<pb::ValidatorUpdate> updates =
      EndBlockValidatorUpdates(blockBuf_.GetEndblockItems(), db_);
  pb::ResponseEndBlock res;
  std::string rendered = "[";
  for (const pb::ValidatorUpdate& nv : updates) {
    *res.add_validator_updates() = nv;
    if (rendered.size() > 1) rendered += ' ';
    rendered += nv.ShortDebugString();
  }
  rendered += ']';
  log::Infof("end block: ValidatorUpdates={}", rendered);
  *res.add_events() = makeEvent("block", "validator", "update", false);
  return res;
}

pb::ResponseCommit App::Commit() {
  printfunc("norvask::app::App::Commit");
  inOpenBlock("Commit");
  const auto start = std::chrono::steady_clock::now();
  const BufferItems items = blockBuf_.GetItems();
  log::Infof("abci commit start: tx_num={}", items.size());
  // Written however the call ends, also when a storage fault abandons it.
  struct commitEnd {
    std::chrono::steady_clock::time_point start;
    ~commitEnd() {
      log::Infof("abci commit end: time_used={}",
                 FormatDuration(std::chrono::steady_clock::now() - start));
    }
  } end{start};

  // The next state is built aside and becomes current only once the store holds it, together with
  // every record of the block: a crash anywhere leaves the store at the previous block, which
  // the consensus engine then replays.
  State next = state_;
  kvstore::Batch batch;
  JournalBlock journal;
  journal.height = state_.Height + 1;
  journal.time_unix_nanos = blockTime_;
  commitState_ = &next;
  commitBatch_ = &batch;
  commitJournal_ = &journal;
  struct scope {
    App* app;
    ~scope() {
      app->commitState_ = nullptr, app->commitBatch_ = nullptr, app->commitJournal_ = nullptr;
      app->commitAhead_ = nullptr;
    }
  } guard{this};
  // What the block hasher worked out while the block was delivered: its values are written as
  // they are, and its share of the set hash is checked against the batch below.
  const std::optional<BlockDelta> ahead =
      ledgerHash_ && hasher_ ? std::optional<BlockDelta>(hasher_->Finish()) : std::nullopt;
  if (ahead) commitAhead_ = &*ahead;

  const std::map<Action, BufferItems> groups = ClassifyBufferItems(items);
  for (const auto& [action, list] : groups) {
    if (Status s = DoAction(action, list); !s) log::Panicf("commit do action err={}", s.error());
  }
  ++next.Height;
  // The block's validator records and sequence number land with its state, so a block replayed
  // after a crash applies its changes again instead of finding them half done.
  for (const auto& [key, value] : blockBuf_.StagedValidatorRecords()) {
    if (value) {
      batch.Put(key, *value);
    } else {
      batch.Delete(key);
    }
  }
  if (auto seq = blockBuf_.StagedValidatorSeq()) batch.Put(kValidatorSeqKey, std::to_string(*seq));
  // What the search index still has to do for this block lands with the block itself.
  if (!journal.entries.empty()) batch.Put(JournalKey(next.Height), EncodeJournalBlock(journal));
  // The set hash moves with the block's writes and lands in the same batch.
  std::optional<LtHash16> hash = ledgerHash_;
  if (hash) {
    if (Status s = ApplyBatch(*hash, db_, batch, ahead ? &*ahead : nullptr); !s) {
      stopNode("app_commit: hashing the block's writes: " + s.error().Message());
    }
    batch.Put(kLtHashKey, hash->Bytes());
    next.AppHash = AppHashOf(*hash, next);
  }

  if (!items.empty()) faultPoint("commit-before-write");
  const bool staged = groups.contains(KVStoreInsertAction);
  const auto t0 = std::chrono::steady_clock::now();
  if (Status s = writeCommit(next, batch); !s) {
    // The node must not go on with a state its store does not hold: stop under every transport.
    try {
      log::Panicf("app_commit:save state: err={}", s.error());
    } catch (const log::PanicFault&) {
    }
    log::Infof("abci commit end: time_used={}",
               FormatDuration(std::chrono::steady_clock::now() - start));
    std::_Exit(2);
  }
  if (staged) {
    metrics::Get().ABCI.TmdbCommitTime.Observe(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    log::Infof("DoKVStoreInsertAction save to tm db: time_used={}",
               FormatDuration(std::chrono::steady_clock::now() - t0));
  }
  if (!items.empty()) faultPoint("commit-after-write");
  state_ = std::move(next);
  ledgerHash_ = std::move(hash);
  mempool_.Committed();
  if (progress_) {
    metrics::Get().Index.CommittedHeight.Set(static_cast<double>(state_.Height));
    progress_->SetCommitted(state_.Height);
  }
  pb::ResponseCommit res;
  if (ledgerHash_) {
    res.set_data(state_.AppHash);
    const int64_t interval = conf_.App.SnapshotInterval;
    if (snapshots_ && interval > 0 && state_.Height % interval == 0) {
      // The view is the store as this block left it; the files are written off this thread.
      snapshots_->Take(db_.NewView(), static_cast<uint64_t>(state_.Height), blockTime_);
    }
  }
  return res;
}

pb::ResponseListSnapshots App::ListSnapshots(const pb::RequestListSnapshots&) {
  pb::ResponseListSnapshots res;
  if (!snapshots_) return res;
  // Newest first, as many as the answer can carry: the consensus engine's gRPC client stops the
  // engine on an answer over 4 MiB, and a joiner wants the newest snapshots anyway.
  for (const SnapshotInfo& info : snapshots_->List()) {
    pb::Snapshot* out = res.add_snapshots();
    out->set_height(info.height);
    out->set_format(info.format);
    out->set_chunks(info.chunks);
    out->set_hash(info.hash);
    out->set_metadata(info.metadata);
    if (res.ByteSizeLong() > kListSnapshotsBudget) {
      res.mutable_snapshots()->RemoveLast();
      break;
    }
  }
  return res;
}

pb::ResponseLoadSnapshotChunk App::LoadSnapshotChunk(const pb::RequestLoadSnapshotChunk& req) {
  pb::ResponseLoadSnapshotChunk res;
  if (!snapshots_) return res;
  auto chunk = snapshots_->LoadChunk(req.height(), req.format(), req.chunk());
  if (!chunk) {
    // An empty answer tells the peer that this node does not have the chunk.
    log::Warnf("snapshots: chunk {} of height {} not served: {}", req.chunk(), req.height(),
               chunk.error());
    return res;
  }
  res.set_chunk(std::move(*chunk));
  return res;
}

std::string RestoreDir(const kvstore::DB& db) { return db.Path() + "-restore"; }

namespace {

namespace fs = std::filesystem;

// Present in the restore folder once staged files may have moved into the store.
constexpr std::string_view kIngestMark = "ingesting";
// A staged file is closed and the next begun past this size.
constexpr uint64_t kStagedFileBytes = 64 << 20;

// Makes `path`'s folder entry (a new or renamed file or folder) durable.
Status syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Fail(fmt::format("open {}: {}", folder.string(), std::strerror(errno)));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(fmt::format("fsync {}: {}", folder.string(), std::strerror(err)));
  return {};
}

// Creates (or replaces) a small file and makes it durable.
Status writeMark(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fmt::format("create {}: {}", path.string(), std::strerror(errno)));
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) return Fail(fmt::format("write {}: {}", path.string(), std::strerror(err)));
  return syncFolder(path.parent_path());
}

// Removes the restore folder whole: no free space is needed for that.
Status removeRestoreDir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Fail(fmt::format("remove {}: {}", dir.string(), ec.message()));
  return syncFolder(dir.parent_path());
}

// Bytes the unprivileged may still write on the file system that holds `path`.
Result<uint64_t> freeBytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return Fail(fmt::format("statvfs {}: {}", path.string(), std::strerror(errno)));
  }
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace

Status DropUnfinishedRestore(kvstore::DB& db) {
  const fs::path dir = RestoreDir(db);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  if (fs::exists(dir / kIngestMark, ec)) {
    // Its records may be in the store without the state that makes them a ledger: the store
    // goes back to empty, as before the restore began.
    log::Warnf("state sync: dropping the records of a restore that stopped before it completed");
    if (Status s = db.DropAll(); !s) return s;
  } else {
    log::Warnf("state sync: dropping the staged records of a restore that did not complete");
  }
  return removeRestoreDir(dir);
}

void App::setRestoring(uint64_t height) {
  restoringHeight_ = height;
  if (progress_) progress_->SetRestoring(height);
}

void App::abandonRestore(std::string_view why) {
  log::Errorf("state sync: abandoning the snapshot of height {}: {}", restore_->height, why);
  restore_.reset();
  setRestoring(0);
  if (Status s = DropUnfinishedRestore(db_); !s) {
    stopNode("state sync: dropping the abandoned restore: " + s.error().Message());
  }
}

pb::ResponseOfferSnapshot App::OfferSnapshot(const pb::RequestOfferSnapshot& req) {
  using R = pb::ResponseOfferSnapshot;
  R res;
  const pb::Snapshot& snap = req.snapshot();
  auto answer = [&](R::Result r, std::string_view why) {
    if (!why.empty()) {
      log::Warnf("state sync: snapshot of height {} refused: {}", snap.height(), why);
    }
    res.set_result(r);
    return res;
  };
  if (snap.format() != kSnapshotFormat) {
    return answer(R::REJECT_FORMAT, fmt::format("format {} is not {}", snap.format(),
                                                kSnapshotFormat));
  }
  if (snap.height() == 0 || snap.height() > static_cast<uint64_t>(INT64_MAX)) {
    return answer(R::REJECT, "no such height");
  }
  if (req.app_hash().size() != 32) return answer(R::REJECT, "the chain's app hash is not 32 bytes");
  auto metadata = ParseSnapshotMetadata(snap.metadata(), snap.chunks());
  if (!metadata) return answer(R::REJECT, metadata.error().Message());
  if (Sha256(snap.metadata()) != snap.hash()) {
    return answer(R::REJECT, "its hash is not the hash of its metadata");
  }
  std::lock_guard lock(restoreMu_);
  if (state_.Height != 0) {
    return answer(R::ABORT, fmt::format("this node's store is at height {}; state sync needs an "
                                        "empty store", state_.Height));
  }
  // Whatever an earlier attempt left goes first: its space counts as free below.
  restore_.reset();
  setRestoring(0);
  const fs::path dir = RestoreDir(db_);
  if (Status s = removeRestoreDir(dir); !s) return answer(R::ABORT, s.error().Message());
  // A peer chooses the declared size: nothing is written for a snapshot this disk cannot hold.
  auto available = freeBytes(dir.parent_path());
  if (!available) return answer(R::ABORT, available.error().Message());
  const uint64_t margin = static_cast<uint64_t>(conf_.App.SnapshotRestoreMargin);
  if (metadata->total_bytes > *available || *available - metadata->total_bytes < margin) {
    return answer(R::REJECT, fmt::format("it declares {} bytes; {} bytes of disk are free and {} "
                                         "must stay free (snapshot_restore_margin)",
                                         metadata->total_bytes, *available, margin));
  }
  // What InitChain wrote at height 0 goes: the snapshot replaces the whole store.
  if (Status s = db_.DropAll(); !s) return answer(R::ABORT, "emptying the store: " + s.error().Message());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return answer(R::ABORT, fmt::format("create {}: {}", dir.string(), ec.message()));
  if (Status s = syncFolder(dir.parent_path()); !s) return answer(R::ABORT, s.error().Message());
  schemas_.Clear();
  restore_ = std::make_unique<restoring>();
  restore_->height = snap.height();
  restore_->app_hash = req.app_hash();
  restore_->metadata = std::move(*metadata);
  setRestoring(snap.height());
  log::Infof("state sync: restoring the snapshot of height {} ({} chunks, {} bytes), app hash {}",
             snap.height(), snap.chunks(), restore_->metadata.total_bytes,
             UpperHex(req.app_hash()));
  return answer(R::ACCEPT, "");
}

Status App::stageChunk(restoring& r, std::string_view chunk) {
  return r.reader.Feed(chunk, [&](std::string_view key, std::string_view value) -> Status {
    if (r.records > 0 && key <= r.last_key) {
      return Fail("its records are not in ascending key order");
    }
    r.last_key.assign(key);
    ++r.records;
    if (key == kStateKey) {
      r.state = std::string(value);
      return {};
    }
    if (!IsLedgerKey(key)) {
      return Fail(fmt::format("it holds a record that is not part of the ledger ({} bytes of key)",
                              key.size()));
    }
    if (key.starts_with(kDocKeyPrefix)) ++r.documents;
    r.hash.Add(LedgerRecord(key, value));
    if (!r.table.IsOpen()) {
      r.files.push_back(
          (fs::path(RestoreDir(db_)) / fmt::format("{:06}.sst", r.files.size())).string());
      if (Status s = r.table.Open(r.files.back()); !s) return s;
    }
    if (Status s = r.table.Put(key, value); !s) return s;
    if (r.table.Size() >= kStagedFileBytes) return r.table.Finish();
    return {};
  });
}

pb::ResponseApplySnapshotChunk App::ApplySnapshotChunk(const pb::RequestApplySnapshotChunk& req) {
  using R = pb::ResponseApplySnapshotChunk;
  R res;
  std::lock_guard lock(restoreMu_);
  if (!restore_) {
    log::Errorf("state sync: chunk {} arrived with no snapshot being restored", req.index());
    res.set_result(R::ABORT);
    return res;
  }
  restoring& r = *restore_;
  if (req.index() != r.next) {
    // Chunks are applied in order; ask again for the one this node is waiting for.
    log::Warnf("state sync: chunk {} arrived while chunk {} was expected", req.index(), r.next);
    res.set_result(R::RETRY);
    res.add_refetch_chunks(r.next);
    return res;
  }
  const size_t want = r.metadata.ChunkSize(r.next);
  if (req.chunk().size() != want || Sha256(req.chunk()) != r.metadata.chunk_hashes[r.next]) {
    log::Warnf("state sync: chunk {} from peer {} ({} bytes, {} expected) does not match the "
               "snapshot; fetching it again from another peer",
               req.index(), req.sender(), req.chunk().size(), want);
    res.set_result(R::RETRY);
    res.add_refetch_chunks(req.index());
    if (!req.sender().empty()) res.add_reject_senders(req.sender());
    return res;
  }
  if (Status s = stageChunk(r, req.chunk()); !s) {
    // A chunk that matches the metadata but does not parse: the snapshot itself is wrong.
    abandonRestore(fmt::format("chunk {}: {}", req.index(), s.error()));
    res.set_result(R::REJECT_SNAPSHOT);
    return res;
  }
  ++r.next;
  if (r.next % 100 == 0 || r.next == r.metadata.chunk_hashes.size()) {
    log::Infof("state sync: applied {} of {} chunks ({} records)", r.next,
               r.metadata.chunk_hashes.size(), r.records);
  }
  res.set_result(r.next == r.metadata.chunk_hashes.size() ? finishRestore() : R::ACCEPT);
  return res;
}

pb::ResponseApplySnapshotChunk::Result App::finishRestore() {
  using R = pb::ResponseApplySnapshotChunk;
  restoring& r = *restore_;
  State restored = NewState();
  if (Status s = r.reader.Finish(); !s) {
    abandonRestore(s.error().Message());
    return R::REJECT_SNAPSHOT;
  }
  if (!r.state) {
    abandonRestore("it holds no chain state");
    return R::REJECT_SNAPSHOT;
  }
  if (Status d = DecodeStateInto(*r.state, restored); !d) {
    abandonRestore("its chain state does not decode: " + d.error().Message());
    return R::REJECT_SNAPSHOT;
  }
  const std::string computed = AppHashOf(r.hash, restored);
  if (restored.Height != static_cast<int64_t>(r.height) || restored.StateHash != kStateHashScheme ||
      computed != r.app_hash || restored.AppHash != r.app_hash) {
    abandonRestore(fmt::format(
        "the restored state (height {}, state hash \"{}\") hashes to {}, the chain's app hash at "
        "height {} is {}",
        restored.Height, restored.StateHash, UpperHex(computed), r.height, UpperHex(r.app_hash)));
    return R::REJECT_SNAPSHOT;
  }

  // Verified: the staged files move into the store. From the mark on, a crash leaves records
  // without a state, which the next start drops (DropUnfinishedRestore).
  if (r.table.IsOpen()) {
    if (Status s = r.table.Finish(); !s) {
      abandonRestore("staging the records: " + s.error().Message());
      return R::ABORT;
    }
  }
  if (Status s = writeMark(fs::path(RestoreDir(db_)) / kIngestMark, ""); !s) {
    abandonRestore(s.error().Message());
    return R::ABORT;
  }
  faultPoint("restore-before-ingest");
  if (Status s = db_.Ingest(r.files); !s) {
    abandonRestore("moving the restored records into the store: " + s.error().Message());
    return R::ABORT;
  }
  faultPoint("restore-after-ingest");
  if (useESIndex()) {
    if (Status s = journalRestore(restored, r.metadata.block_time, r.documents); !s) {
      abandonRestore("filing the search index's rebuild: " + s.error().Message());
      return R::ABORT;
    }
  }
  kvstore::Batch batch;
  batch.Put(kLtHashKey, r.hash.Bytes());
  batch.Put(kStateKey, *r.state);  // last: until it is written the store is at height 0
  if (Status s = db_.WriteSync(batch); !s) {
    abandonRestore("writing the restored state: " + s.error().Message());
    return R::ABORT;
  }
  if (Status s = removeRestoreDir(RestoreDir(db_)); !s) {
    // The store is complete; only the mark stayed, and with it the next start would drop it.
    stopNode("state sync: removing the restore's folder: " + s.error().Message());
  }
  state_ = restored;
  ledgerHash_ = r.hash;
  log::Infof("state sync: restored height {} from {} records, app hash {}; {}", restored.Height,
             r.records, UpperHex(computed),
             useESIndex() ? fmt::format("the search index is rebuilt from the store ({} documents)",
                                        r.documents)
                          : std::string("the search index is off"));
  restore_.reset();
  setRestoring(0);
  if (progress_) {
    metrics::Get().Index.CommittedHeight.Set(static_cast<double>(state_.Height));
    progress_->SetCommitted(state_.Height);
  }
  return R::ACCEPT;
}

Status App::journalRestore(const State& restored, int64_t block_time, int64_t documents) {
  // The documents are split into parts filed under the heights just below the restored one, so
  // that each indexer pass sends a bounded number of them and shows its progress; the store is
  // read and the parts written one at a time, so that memory holds one part whatever the size
  // of the store.
  auto schemas = StoredSchemas(db_);
  if (!schemas) return std::unexpected(schemas.error());
  const int64_t height = restored.Height;
  const int64_t perPart = std::max<int64_t>(5'000, (documents + height - 1) / height);
  const int64_t parts = std::max<int64_t>(1, (documents + perPart - 1) / perPart);
  JournalBlock part;
  part.height = height - (parts - 1);
  part.time_unix_nanos = block_time;
  for (const auto& [name, text] : *schemas) {
    auto mapping = IndexMappingOfSchema(text);
    if (!mapping) {
      log::Errorf("state sync: schema {}: no index mapping: {}", name, mapping.error());
      continue;
    }
    JournalEntry e;
    e.kind = JournalEntry::Kind::CreateIndex;
    e.schema = name;
    e.mapping = std::move(*mapping);
    part.entries.push_back(std::move(e));
  }
  const int64_t version = LastVersionOf(height);
  int64_t inPart = 0;
  Status written;
  auto flush = [&]() -> bool {
    kvstore::Batch batch;
    batch.Put(JournalKey(part.height), EncodeJournalBlock(part));
    written = db_.Write(batch);
    part.entries.clear();
    ++part.height;
    inPart = 0;
    return static_cast<bool>(written);
  };
  Status docs = ForEachStoredDocument(db_, [&](const StoredDocument& d) {
    if (d.Schema.empty()) return true;
    // The last part takes whatever the count missed.
    if (inPart == perPart && part.height < height && !flush()) return false;
    JournalEntry e;
    e.schema = std::string(d.Schema);
    e.id = std::string(d.ID);
    e.key = EncodeKVStoreDataKeyS(d.Schema, "", d.ID);
    e.version = version;
    part.entries.push_back(std::move(e));
    ++inPart;
    return true;
  });
  if (!docs) return docs;
  if (!written) return written;
  if (!part.entries.empty() && !flush()) return written;
  return {};
}

}  // namespace norvask::app
