#include "app/app.h"

#include <chrono>

#include <fmt/format.h>

#include "app/tx.h"
#include "json/writer.h"
#include "log/log.h"

namespace norvask::app {
namespace {

namespace pb = abci::pb;

// The call trace that starts every ABCI call: the callee, then each argument.
void printfunc(std::string_view func) {
  if (!log::Process().Enabled(log::Level::Debug)) return;
  log::Debug("[enter func]", func);
}

void printfunc(std::string_view func, const google::protobuf::Message& arg) {
  if (!log::Process().Enabled(log::Level::Debug)) return;
  log::Debug("[enter func]", func);
  log::Debugf("- argument({}): {}\n", 0, arg.ShortDebugString());
}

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

}  // namespace

App::App(config::Config conf, std::shared_ptr<es::Client> es, kvstore::DB& db)
    : conf_(std::move(conf)), es_(std::move(es)), db_(db) {}

es::Config ESConfigOf(const config::ESConfig& c) {
  es::Config out;
  out.Hosts = c.Hosts;
  out.RetryTimes = static_cast<int>(c.RetryTimes);
  out.RetryInterval = static_cast<int>(c.RetryInterval);
  out.TimeOut = static_cast<int>(c.TimeOut);
  out.IsOpenInfoLog = c.ShowInfoLog;
  out.IsOpenTraceLog = c.ShowTraceLog;
  out.IsSetGzip = c.EnableGzip;
  return out;
}

Result<std::unique_ptr<App>> NewApp(const config::Config& conf, kvstore::DB& db) {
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
  log::Infof("saveState: height={} SchemaState={}", state_.Height,
             FormatSchemaStates(state_.SchemaState));
  auto text = EncodeState(state_);
  if (!text) return std::unexpected(text.error());
  return db_.Set(kStateKey, *text);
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
  w.Key("version").String(kAppVersion);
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

pb::ResponseQuery App::Query(const pb::RequestQuery& req) {
  printfunc("norvask::app::App::Query", req);
  return {};
}

pb::ResponseInitChain App::InitChain(const pb::RequestInitChain& req) {
  printfunc("norvask::app::App::InitChain", req);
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
  return {};
}

pb::ResponseDeliverTx App::DeliverTx(const pb::RequestDeliverTx& req) {
  printfunc("norvask::app::App::DeliverTx", req);
  pb::ResponseDeliverTx res;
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
  log::Infof("end block: ValidatorUpdates={}", "[]");
  pb::ResponseEndBlock res;
  *res.add_events() = makeEvent("block", "validator", "update", false);
  return res;
}

pb::ResponseCommit App::Commit() {
  printfunc("norvask::app::App::Commit");
  const auto start = std::chrono::steady_clock::now();
  log::Infof("abci commit start: tx_num={}", 0);
  // Written however the call ends, also when a storage fault abandons it.
  struct commitEnd {
    std::chrono::steady_clock::time_point start;
    ~commitEnd() {
      log::Infof("abci commit end: time_used={}",
                 FormatDuration(std::chrono::steady_clock::now() - start));
    }
  } end{start};

  ++state_.Height;
  if (Status s = saveState(); !s) {
    log::Panicf("app_commit:save state: err={}", s.error());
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
