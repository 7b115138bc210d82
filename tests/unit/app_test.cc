/*
 * Exercises the application from its stored state up to a served node: first the JSON form of the
 * chain state, then ABCI calls made directly on an app, and last a block cycle over a real
 * connection while a search hangs. NewApp loads the state from the database and Commit saves it
 * there, which is how the restart test passes data between two apps. A block runs BeginBlock,
 * DeliverTx, EndBlock, Commit; the last three end the process when no block is open. Transactions
 * find their service by the envelope's type in the TxServices registry, which one test extends
 * with a scripted service.
 */
#include "app/app.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "abci/server.h"
#include "abci_test_util.h"
#include "app/state.h"
#include "app/tx.h"
#include "es_test_util.h"
#include "tendermint/abci/types.grpc.pb.h"
#include "test_dir.h"

namespace norvask::app {
namespace {

namespace pb = abci::pb;

// Gives each test a database in its own directory and a default configuration. The index mode
// "none" keeps NewApp from building a search client, so a test that needs one must change the mode
// or supply a client source before it searches.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = kvstore::NewTMDB(dir_.path());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    conf_ = config::Defaults();
    conf_.App.IndexMode = "none";
  }
  // Members are destroyed in reverse order, so the database closes while its directory object
  // still exists. Keep dir_ above db_.
  testing::TempDir dir_;
  std::unique_ptr<kvstore::DB> db_;
  config::Config conf_;
};

TEST(State, StoredFormIsExact) {
  State s = NewState();
  // The comparison is on exact bytes: field order, the absence of spaces, and null for an unset
  // app_hash all count as part of the stored form.
  EXPECT_EQ(EncodeState(s).value(),
            R"({"size":0,"height":0,"tx":0,"document":0,"app_hash":null,"schema_state":{}})");
  s.Height = 7;
  s.Tx = 3;
  // GetSchemaState adds a missing entry, and increaseCount does the same, taking "book" from 0 to
  // 1. "zeta" is added first yet printed second, because the encoded map is ordered by key.
  s.GetSchemaState("zeta").Count = 2;
  s.increaseCount("book");
  // A time keeps its own offset and its four fraction digits when stored; it is not converted to
  // UTC. An entry whose time was never set prints as year 1.
  s.GetSchemaState("book").LastUpdateTime = ParseRFC3339("2026-12-16T09:05:07.1234+01:00").value();
  EXPECT_EQ(EncodeState(s).value(),
            R"({"size":0,"height":7,"tx":3,"document":0,"app_hash":null,"schema_state":{)"
            R"("book":{"count":1,"last_update_time":"2026-12-16T09:05:07.1234+01:00"},)"
            R"("zeta":{"count":2,"last_update_time":"0001-01-01T00:00:00Z"}}})");

  State back = NewState();
  ASSERT_TRUE(DecodeStateInto(EncodeState(s).value(), back));
  EXPECT_EQ(EncodeState(back).value(), EncodeState(s).value());
}

TEST(State, DecodingReplacesWhatIsPresentAndKeepsTheRest) {
  State s = NewState();
  s.Tx = 9;
  s.GetSchemaState("kept").Count = 4;
  s.GetSchemaState("book").Count = 5;
  // "HEIGHT" matches its field without regard to case and "extra" is skipped. The map is merged by
  // key: "book" drops from 5 to 1 while "kept", which the text does not name, stays at 4.
  ASSERT_TRUE(DecodeStateInto(R"({"HEIGHT":3,"extra":[1],"schema_state":{"book":{"count":1}}})", s));
  EXPECT_EQ(s.Height, 3);
  EXPECT_EQ(s.Tx, 9);
  EXPECT_EQ(s.SchemaState.at("kept").Count, 4);
  EXPECT_EQ(s.SchemaState.at("book").Count, 1);

  ASSERT_TRUE(DecodeStateInto(R"({"schema_state":null})", s));
  EXPECT_EQ(s.SchemaState.size(), 2u);  // the map stays present
}

TEST(State, DecodeFailuresKeepEarlierFields) {
  // height and tx are the values expected after the failure. Fields are stored as they are read,
  // so a valid height of 4 survives a bad tx behind it, whereas text that is not a JSON object
  // leaves the state as it was.
  struct Case {
    std::string_view text;
    int64_t height, tx;
  } cases[] = {
      {R"({"height":4,"tx":"x","document":1})", 4, 0},  // wrong kind stops decoding
      {R"({"height":4,"tx":1.5})", 4, 0},               // a fraction for an integer
      {R"({"height":4,"tx":1)", 0, 0},                  // not JSON: nothing decoded
      {R"([1,2])", 0, 0},
      {R"({"height":4,"app_hash":"%%%"})", 4, 0},  // bad base64
  };
  for (const Case& c : cases) {
    State s = NewState();
    EXPECT_FALSE(DecodeStateInto(c.text, s)) << c.text;
    EXPECT_EQ(s.Height, c.height) << c.text;
    EXPECT_EQ(s.Tx, c.tx) << c.text;
    // The first case has "document":1 behind the bad tx, so a zero here shows that decoding
    // stopped at the error and did not skip over it.
    EXPECT_EQ(s.Document, 0) << c.text;
  }
}

TEST_F(AppTest, InfoOnAFreshChain) {
  auto app = NewApp(conf_, *db_).value();
  pb::ResponseInfo info = app->Info({});
  // Info's JSON orders its keys alphabetically, unlike the stored form, leaves out app_hash and
  // adds a version. That version, 0.1.1, is separate from the 0.17.0 in the response's own version
  // field.
  EXPECT_EQ(info.data(),
            R"({"document":0,"height":0,"schema_state":{},"size":0,"tx":0,"version":"0.1.1"})");
  EXPECT_EQ(info.version(), "0.17.0");
  EXPECT_EQ(info.app_version(), 1u);
  EXPECT_EQ(info.last_block_height(), 0);
  EXPECT_EQ(info.last_block_app_hash(), "");
}

TEST_F(AppTest, CommitsCountHeightsAndSurviveRestart) {
  {
    // The inner scope destroys this app before the next one is built, so what the second app knows
    // can only have come from the database.
    auto app = NewApp(conf_, *db_).value();
    app->BeginBlock({});
    app->GetState().GetSchemaState("book").Count = 1;
    app->Commit();
    app->GetState().Tx = 5;  // a block in progress: Info reports the saved state only
    EXPECT_EQ(app->Info({}).last_block_height(), 1);
    EXPECT_EQ(app->Info({}).data(),
              R"({"document":0,"height":1,"schema_state":{"book":{"count":1,)"
              R"("last_update_time":"0001-01-01T00:00:00Z"}},"size":0,"tx":0,"version":"0.1.1"})");
    // Commit saves whatever the working state holds, so the 5 has to be undone first; otherwise
    // the restarted app would load Tx as 5.
    app->GetState().Tx = 0;
    app->BeginBlock({});
    app->Commit();
  }
  auto app = NewApp(conf_, *db_).value();
  EXPECT_EQ(app->GetState().Height, 2);
  EXPECT_EQ(app->GetState().Tx, 0);
  EXPECT_EQ(app->GetState().SchemaState.at("book").Count, 1);
  EXPECT_EQ(app->Info({}).last_block_height(), 2);
}

TEST_F(AppTest, EmptyStoredRecordIsAFreshChainButABrokenOneStopsStartUp) {
  // An empty value under the state key counts as no record at all, so the app starts at height 0
  // and does not report a decoding error.
  ASSERT_TRUE(db_->Set(kStateKey, ""));
  EXPECT_EQ(NewApp(conf_, *db_).value()->GetState().Height, 0);
  // Starting from a half-read state would overwrite the real height at the next Commit.
  ASSERT_TRUE(db_->Set(kStateKey, R"({"height":6,"tx":"bad"})"));
  // The height of 6 decodes before tx fails, so a usable-looking state exists at that point;
  // NewApp must still return the error and no app.
  auto app = NewApp(conf_, *db_);
  ASSERT_FALSE(app);
  EXPECT_THAT(app.error().Message(), ::testing::HasSubstr("stored chain state does not decode"));
}

TEST_F(AppTest, BlockCycleWithoutServices) {
  auto app = NewApp(conf_, *db_).value();
  app->BeginBlock({});
  // Three ways to have no service: text that does not parse, a type nobody registered, and no type
  // at all. Both calls answer with the same encoding error, and the block stays open for the next
  // transaction.
  for (std::string_view tx : {"not json", R"({"type":"nope","creator":"x","body":{}})", "{}"}) {
    pb::RequestCheckTx check;
    check.set_tx(std::string(tx));
    EXPECT_EQ(app->CheckTx(check).code(), CodeTypeEncodingError) << tx;
    pb::RequestDeliverTx deliver;
    deliver.set_tx(std::string(tx));
    pb::ResponseDeliverTx res = app->DeliverTx(deliver);
    EXPECT_EQ(res.code(), CodeTypeEncodingError) << tx;
    EXPECT_EQ(res.events_size(), 0);
  }
  // Refused transactions are not counted, so Tx stays at 0 after three deliveries.
  EXPECT_EQ(app->GetState().Tx, 0);

  pb::ResponseEndBlock end = app->EndBlock({});
  EXPECT_EQ(end.validator_updates_size(), 0);
  ASSERT_EQ(end.events_size(), 1);
  EXPECT_EQ(end.events(0).type(), "block");
  ASSERT_EQ(end.events(0).attributes_size(), 1);
  EXPECT_EQ(end.events(0).attributes(0).key(), "validator");
  EXPECT_EQ(end.events(0).attributes(0).value(), "update");
  EXPECT_FALSE(end.events(0).attributes(0).index());

  pb::ResponseCommit commit = app->Commit();
  EXPECT_EQ(commit.data(), "");
  EXPECT_EQ(commit.retain_height(), 0);
  EXPECT_TRUE(app->InitChain({}).validators().empty());
  // Without a state hash the node offers no snapshots and takes none.
  EXPECT_TRUE(app->ListSnapshots({}).snapshots().empty());
  EXPECT_EQ(app->OfferSnapshot({}).result(), pb::ResponseOfferSnapshot::REJECT_FORMAT);
  EXPECT_EQ(app->ApplySnapshotChunk({}).result(), pb::ResponseApplySnapshotChunk::ABORT);
}

// A block cycle call with no block open belongs to a block whose BeginBlock went to an earlier
// process (a node restarted mid-block while the engine ran on): the node stops before applying
// any of it, naming the call.
TEST_F(AppTest, BlockCallWithoutItsBeginBlockStopsTheNode) {
  // In this style the child process runs the test binary anew up to the death statement instead of
  // continuing from a plain fork, which matters once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // "{}" is refused with an ordinary error code inside an open block, so an exit on this call can
  // only come from the missing BeginBlock.
  auto deliver = [](App& app) {
    pb::RequestDeliverTx req;
    req.set_tx("{}");
    app.DeliverTx(req);
  };
  auto wholeBlock = [&](App& app) {
    app.BeginBlock({});
    deliver(app);
    app.EndBlock({});
    app.Commit();
  };
  auto nothing = [](App&) {};
  auto endBlock = [](App& app) { app.EndBlock({}); };
  auto commit = [](App& app) { app.Commit(); };
  const struct {
    std::string_view call;
    std::function<void(App&)> before, then;
  } cases[] = {
      {"DeliverTx", nothing, deliver},
      {"EndBlock", nothing, endBlock},
      {"Commit", nothing, commit},
      // Commit closes the block: the next one needs its own BeginBlock.
      {"DeliverTx", wholeBlock, deliver},
      {"EndBlock", wholeBlock, endBlock},
      {"Commit", wholeBlock, commit},
  };
  for (const auto& c : cases) {
    // The cases share one database, so heights rise with each whole block. That is harmless, since
    // the check depends on whether this app has a block open and not on the height.
    auto app = NewApp(conf_, *db_).value();
    c.before(*app);
    // The statement runs in the child only. It must exit with code 2 and print text matching the
    // pattern to stderr, where ".*" bridges the wording between the two fixed parts.
    EXPECT_EXIT(c.then(*app), ::testing::ExitedWithCode(2),
                fmt::format("{} arrived without the BeginBlock of its block.*the engine's "
                            "handshake replays the whole block",
                            c.call))
        << c.call;
  }
}

TEST(TxEnvelope, KeepsTheBodyTextAndMatchesKeysWithoutCase) {
  auto info = DecodeTxInfo(R"({"TYPE":"doc","creator":"ann","body": {"a" : [1, 2.50]} ,"x":1})");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Type, "doc");
  EXPECT_EQ(info->Creator, "ann");
  // The body is the source text from its opening to its closing brace: inner spacing and "2.50"
  // survive, while the spaces around the value are dropped. Re-encoding parsed JSON would lose
  // this.
  EXPECT_EQ(info->Body, R"({"a" : [1, 2.50]})");

  // A type of the wrong JSON kind already fails in DecodeTxInfo. A string type passes that step
  // and fails in ParseTxInfo's service lookup; a missing type is looked up as an empty name, hence
  // the message that ends in a space.
  EXPECT_FALSE(DecodeTxInfo(R"({"type":5})"));
  auto missing = ParseTxInfo(R"({"type":"nope"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "ParseTxInfo error: not found the service nope");
  EXPECT_EQ(ParseTxInfo(R"({"creator":"a"})").error().Message(),
            "ParseTxInfo error: not found the service ");
}

}  // namespace
}  // namespace norvask::app

namespace norvask::app {
namespace {

TEST_F(AppTest, SearchClientOnlyForIndexModeEs) {
  conf_.App.IndexMode = "ES";  // compared exactly: no search index
  auto app = NewApp(conf_, *db_);
  ASSERT_TRUE(app);
  EXPECT_EQ((*app)->ES(), nullptr);
  EXPECT_FALSE((*app)->useESIndex());

  // With the exact mode "es" NewApp builds the client itself, and a client error becomes NewApp's
  // error, so the app does not start without its index.
  conf_.App.IndexMode = "es";
  conf_.ES.Hosts = {"es-node:9200"};  // no scheme on a host name: the client refuses it
  auto failed = NewApp(conf_, *db_);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().Message().empty());
}

}  // namespace
}  // namespace norvask::app

namespace norvask::app {
namespace {

// A transaction kind whose body says how it fares: "ok", "invalid" or "undeliverable".
class fakeService : public TxService {
 public:
  // The body arrives as raw JSON text, so a string keeps its quotes and the comparisons below
  // include them. Assigning to a std::string copies the text, so it does not depend on the
  // caller's buffer.
  Status DecodeBody(std::string_view body, const simdjson::dom::element*) override {
    body_ = body;
    return {};
  }
  // Both CheckTx and DeliverTx reach this check, so "invalid" is refused with 400 by each of them.
  Status Valid(App&) override {
    if (body_ == R"("invalid")") return Fail("bad tx");
    return {};
  }
  // Reached on delivery only, after Valid has passed. That is why "undeliverable" gets code 0 from
  // CheckTx and 501 from DeliverTx.
  Status DeliveryTx(App&) override {
    if (body_ == R"("undeliverable")") return Fail("cannot apply");
    return {};
  }
  std::string GetType() const override { return "fake"; }
  std::string GetCreator() const override { return creator_; }
  void SetCreator(std::string c) override { creator_ = std::move(c); }
  std::unique_ptr<TxService> New() const override { return std::make_unique<fakeService>(); }

 private:
  std::string body_, creator_;
};

TEST_F(AppTest, CheckAndDeliverAnswerWithTheServiceOutcome) {
  // The registry belongs to the process and not to an app, so the entry would be visible to later
  // tests; it is erased at the end.
  TxServices()["fake"] = [] { return std::make_unique<fakeService>(); };
  auto app = NewApp(conf_, *db_).value();
  app->BeginBlock({});
  auto tx = [](std::string_view body) {
    // Doubled braces are fmt's escape for a literal brace. The body is inserted unquoted and must
    // already be JSON: "ok" with its quotes gives "body":"ok".
    return fmt::format(R"({{"type":"fake","creator":"ann","body":{}}})", body);
  };
  // The error text travels differently per call: CheckTx puts it in log, while DeliverTx leaves
  // log empty and returns the text in data, and does so only when applying fails, not when
  // validation does.
  struct Case {
    std::string_view body;
    uint32_t check_code;
    std::string_view check_log;
    uint32_t deliver_code;
    std::string_view deliver_data;
    bool event;
  } cases[] = {
      {R"("ok")", 0, "", 0, "", true},
      {R"("invalid")", 400, "bad tx", 400, "", false},
      {R"("undeliverable")", 0, "", 501, "cannot apply", false},
  };
  // Follows what Tx must be: 1 after "ok", and still 1 after the two failures.
  int64_t delivered = 0;
  for (const Case& c : cases) {
    pb::RequestCheckTx check;
    check.set_tx(tx(c.body));
    pb::ResponseCheckTx checked = app->CheckTx(check);
    EXPECT_EQ(checked.code(), c.check_code) << c.body;
    EXPECT_EQ(checked.log(), c.check_log) << c.body;

    pb::RequestDeliverTx deliver;
    deliver.set_tx(tx(c.body));
    pb::ResponseDeliverTx res = app->DeliverTx(deliver);
    EXPECT_EQ(res.code(), c.deliver_code) << c.body;
    EXPECT_EQ(res.data(), c.deliver_data) << c.body;
    EXPECT_EQ(res.log(), "") << c.body;
    if (c.event) {
      ++delivered;
      ASSERT_EQ(res.events_size(), 1);
      EXPECT_EQ(res.events(0).type(), "fake");
      ASSERT_EQ(res.events(0).attributes_size(), 1);
      EXPECT_EQ(res.events(0).attributes(0).key(), "token");
      // The event is named after the service type and carries the creator, "ann", as its token,
      // marked for indexing.
      EXPECT_EQ(res.events(0).attributes(0).value(), "ann");
      EXPECT_TRUE(res.events(0).attributes(0).index());
    } else {
      EXPECT_EQ(res.events_size(), 0) << c.body;
    }
    EXPECT_EQ(app->GetState().Tx, delivered) << c.body;
  }
  TxServices().erase("fake");
}

}  // namespace
}  // namespace norvask::app

namespace norvask::app {
namespace {

using es::testing::FakeNode;
using es::testing::ReceivedRequest;

// The engine's side of one ABCI connection, over either transport.
class EngineConn {
 public:
  EngineConn(const std::string& transport, const std::string& address) {
    if (transport == "socket") {
      socket_ = std::make_unique<abci::testing::Client>(address);
      return;
    }
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    grpc_ = pb::ABCIApplication::NewStub(grpc::CreateCustomChannel(
        address.substr(address.find("://") + 3), grpc::InsecureChannelCredentials(), args));
  }

  // The answer to `req` (one of the calls below); an empty answer when the call failed.
  pb::Response Call(const pb::Request& req) {
    if (socket_) return socket_->Call(req);
    grpc::ClientContext ctx;
    // Twice the 10 s that SlowCluster may hold a request, so a node that waits on the cluster
    // still answers in time and the test fails on its expectations, while a node that never
    // answers cannot hang it.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    pb::Response r;
    grpc::Status st;
    switch (req.value_case()) {
      case pb::Request::kInfo:
        st = grpc_->Info(&ctx, req.info(), r.mutable_info());
        break;
      case pb::Request::kQuery:
        st = grpc_->Query(&ctx, req.query(), r.mutable_query());
        break;
      case pb::Request::kBeginBlock:
        st = grpc_->BeginBlock(&ctx, req.begin_block(), r.mutable_begin_block());
        break;
      case pb::Request::kDeliverTx:
        st = grpc_->DeliverTx(&ctx, req.deliver_tx(), r.mutable_deliver_tx());
        break;
      case pb::Request::kEndBlock:
        st = grpc_->EndBlock(&ctx, req.end_block(), r.mutable_end_block());
        break;
      case pb::Request::kCommit:
        st = grpc_->Commit(&ctx, req.commit(), r.mutable_commit());
        break;
      default:
        // st is OK by default, so an unsupported request records the failure here and returns a
        // response with no member set.
        ADD_FAILURE() << "no such call in this test";
    }
    EXPECT_TRUE(st.ok()) << st.error_message();
    // The mutable_ calls above select the response member before the outcome is known, so r cannot
    // be returned after a failure: has_commit() and its like would be true.
    return st.ok() ? r : pb::Response();
  }

 private:
  std::unique_ptr<abci::testing::Client> socket_;
  std::unique_ptr<pb::ABCIApplication::Stub> grpc_;
};

// A search cluster that answers every search once released: until then it holds the request, as
// a paused cluster does (at most 10 s, so that a node that waits for it fails the test instead of
// hanging it).
class SlowCluster {
 public:
  SlowCluster()
      : node_([this](const ReceivedRequest& r) -> std::optional<std::string> {
          std::unique_lock lock(mu_);
          // The request is counted before it waits, and wait_for gives up the lock meanwhile, so
          // Waiting, Answered and Release can run while it is held. Requests to other paths are
          // held and counted too, and then get a 404.
          ++arrived_;
          cv_.notify_all();
          cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
          ++answered_;
          if (r.target.find("/_search") == std::string::npos) return FakeNode::Reply(404, "{}");
          return FakeNode::Reply(
              200, R"({"took":3,"hits":{"total":{"value":1,"relation":"eq"},"hits":[)"
                   R"({"_index":"book","_id":"b1","_source":{"id":"b1","title":"Dune"}}]}})");
        }) {
    es::Config conf;
    conf.Hosts = {node_.HostPort()};
    conf.IsSetGzip = false;
    conf.RetryTimes = 1;
    conf.TimeOut = 30000;
    client_ = es::NewClient(conf);
    EXPECT_TRUE(client_->Init());
  }
  // Releasing here, before any member is destroyed, lets handler threads still parked in the wait
  // leave at once, so taking down node_ need not sit out the 10 s.
  ~SlowCluster() { Release(); }

  std::shared_ptr<es::Client> Client() const { return client_; }
  // Waits (at most 10 s) until a request waits in the cluster.
  bool Waiting() {
    // Compares counts instead of testing for one arrival: with 1 arrived and 0 answered a request
    // is being held now, whereas 1 and 1 means it has already gone. Returns false if the time runs
    // out.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_ > answered_; });
  }
  int Answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  // Release is permanent: later requests pass without waiting. Repeating it changes nothing, which
  // the test relies on, as it releases by hand, in its guard and in the destructor.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
  int arrived_ = 0;        // guarded by mu_
  int answered_ = 0;       // guarded by mu_
  FakeNode node_;          // last member but the client: its threads use the ones above
  std::shared_ptr<es::Client> client_;
};

// The parameter is the transport name, handed both to the server and to EngineConn so that the two
// ends agree.
class QueryLivenessTest : public AppTest, public ::testing::WithParamInterface<const char*> {};

// A search waiting on a slow cluster holds nothing the block needs: while the engine's query
// connection waits for it, the consensus connection delivers and commits a block, and Info on
// another connection already reports that block. Once the cluster answers, the search gets the
// same answer it would have got at once.
TEST_P(QueryLivenessTest, ASearchWaitingOnTheClusterNeverHoldsBackTheBlock) {
  const std::string transport = GetParam();
  SlowCluster cluster;
  auto app = NewApp(conf_, *db_).value();
  // The index mode is "none", so the app has no client of its own and asks this source. The lambda
  // refers to cluster, which is declared before the app and therefore outlives it.
  app->SetSearchClientSource(
      [&cluster] { return Result<std::shared_ptr<es::Client>>(cluster.Client()); });
  // Port 0 lets the system choose a free port, so parallel runs do not collide; the connections
  // below must use the address the server reports after Start.
  auto server = abci::NewServer("tcp://127.0.0.1:0", transport, *app).value();
  ASSERT_TRUE(server->Start());
  const std::string address = server->ListenAddress();

  pb::Request search;
  search.mutable_query()->set_data(
      R"({"type":"simple_search","creator":"ann","body":{"Index":"book","Query":"dune"}})");
  pb::Response searched;
  // Call blocks until the answer comes, so the search needs its own thread and its own connection.
  // The main thread reads searched only after join, which is why it has no lock.
  std::thread query([&] { searched = EngineConn(transport, address).Call(search); });
  // A failed ASSERT returns from the test early, and destroying a joinable std::thread would
  // terminate the process. The guard releases the cluster first so that the join is short, and
  // being declared after the server it runs while the server still exists.
  struct joinQuery {
    SlowCluster& cluster;
    std::thread& t;
    ~joinQuery() {
      cluster.Release();
      if (t.joinable()) t.join();
    }
  } join{cluster, query};
  // The block must not start until the search is held in the cluster; otherwise it could finish
  // before the search arrived and prove nothing about waiting.
  ASSERT_TRUE(cluster.Waiting());

  EngineConn consensus(transport, address);
  pb::Request begin;
  begin.mutable_begin_block()->mutable_header()->set_height(1);
  EXPECT_TRUE(consensus.Call(begin).has_begin_block());
  pb::Request deliver;
  // Validated against the store like any transaction: no schema "book" is committed.
  deliver.mutable_deliver_tx()->set_tx(
      R"({"type":"doc","creator":"ann","body":{"schema_name":"book","doc_data":{"id":"b2"}}})");
  EXPECT_EQ(consensus.Call(deliver).deliver_tx().code(), CodeTypeBadRequest);
  pb::Request end;
  end.mutable_end_block()->set_height(1);
  EXPECT_TRUE(consensus.Call(end).has_end_block());
  pb::Request commit;
  // Commit has no fields to fill, but mutable_commit selects the request's member; without it
  // value_case would name no call. The empty info request below needs the same.
  commit.mutable_commit();
  EXPECT_TRUE(consensus.Call(commit).has_commit());
  pb::Request info;
  info.mutable_info();
  EXPECT_EQ(EngineConn(transport, address).Call(info).info().last_block_height(), 1);
  // The block went through while the search still waited.
  EXPECT_EQ(cluster.Answered(), 0);

  // The release has to come before the join, or the join would last until the cluster's own time
  // limit.
  cluster.Release();
  query.join();
  EXPECT_EQ(searched.query().code(), 0u) << searched.query().value();
  // search_time is the cluster's "took" of 3. One hit at a page size of 10 gives one page, and a
  // hit without highlighting yields null, not a missing key.
  EXPECT_EQ(searched.query().value(),
            R"({"search_time":3,"index":"book","meta":{"page":{"current_page":1,"total_pages":1,)"
            R"("total_results":1,"size":10,"sorted_by":""}},"items":[)"
            R"({"highlight":null,"data":{"id":"b1","title":"Dune"}}],"facet":{}})");
  EXPECT_TRUE(server->Stop());
}

// Runs the same scenario once per transport. Any name other than "socket" makes EngineConn use
// gRPC, so a further transport would need a branch there as well.
INSTANTIATE_TEST_SUITE_P(Transports, QueryLivenessTest, ::testing::Values("socket", "grpc"));

}  // namespace
}  // namespace norvask::app
