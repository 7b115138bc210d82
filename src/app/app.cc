#include "app/app.h"
#include "base/version.h"

#include <chrono>

#include <fmt/format.h>

#include "app/actions.h"
#include "app/trace.h"
#include "app/tx.h"
#include "json/writer.h"
#include "log/log.h"
#include "metrics/metrics.h"

#if NORVASK_FAULT_POINTS
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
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
// it, as a crash there would.
void faultPoint([[maybe_unused]] std::string_view name) {
#if NORVASK_FAULT_POINTS
  static const char* armed = std::getenv("NORVASK_FAULT_POINT");
  if (armed != nullptr && name == armed) {
    log::Errorf("fault point reached, killing the process: {}", name);
    ::kill(::getpid(), SIGKILL);
  }
#endif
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
      }()) {}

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

void App::loadState() { loadStateInto(state_); }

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
  // Written at once: InitChain has no Commit of its own.
  for (const pb::ValidatorUpdate& v : req.validators()) {
    if (auto r = updateValidator(*this, v, validatorWrites::immediate); !r) {
      log::Errorf("InitChain: failed to update validator: err={}", r.error());
    }
  }
  log::Infof("Init chain success");
  // An empty answer keeps the genesis validator set unchanged.
  return {};
}

pb::ResponseCheckTx App::CheckTx(const pb::RequestCheckTx& req) {
  printfunc("norvask::app::App::CheckTx", req);
  txCheck c = parseAndValid(*this, req.tx(), "check tx error");
  pb::ResponseCheckTx res;
  res.set_code(c.code);
  if (c.code == CodeTypeBadRequest) res.set_log(std::move(c.err));
  return res;
}

pb::ResponseBeginBlock App::BeginBlock(const pb::RequestBeginBlock& req) {
  printfunc("norvask::app::App::BeginBlock", req);
  for (const pb::Evidence& ev : req.byzantine_validators()) {
    if (ev.type() == pb::DUPLICATE_VOTE) {
      log::Infof("BeginBlock: addr={} request={}", ev.validator().address(),
                 req.ShortDebugString());
    }
  }
  blockBuf_.Reset();
  blockTime_ = req.header().time().seconds() * 1'000'000'000 + req.header().time().nanos();
  return {};
}

pb::ResponseDeliverTx App::DeliverTx(const pb::RequestDeliverTx& req) {
  printfunc("norvask::app::App::DeliverTx", req);
  pb::ResponseDeliverTx res;
  delivering = this;
  struct deliveryEnd {
    ~deliveryEnd() { delivering = nullptr; }
  } end;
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
    ~scope() { app->commitState_ = nullptr, app->commitBatch_ = nullptr, app->commitJournal_ = nullptr; }
  } guard{this};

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
  if (progress_) {
    metrics::Get().Index.CommittedHeight.Set(static_cast<double>(state_.Height));
    progress_->SetCommitted(state_.Height);
  }
  return {};
}

pb::ResponseListSnapshots App::ListSnapshots(const pb::RequestListSnapshots&) { return {}; }

pb::ResponseOfferSnapshot App::OfferSnapshot(const pb::RequestOfferSnapshot&) { return {}; }

pb::ResponseLoadSnapshotChunk App::LoadSnapshotChunk(const pb::RequestLoadSnapshotChunk&) {
  return {};
}

pb::ResponseApplySnapshotChunk App::ApplySnapshotChunk(const pb::RequestApplySnapshotChunk&) {
  return {};
}

}  // namespace norvask::app
