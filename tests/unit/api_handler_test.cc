/*
 * Drives the API handlers against a fake consensus engine and checks both sides: what the client
 * gets back and what the engine received. A test sets the engine's `answer` for RPC methods or
 * `other` for relayed paths, builds a handler on the engine's address, sends a request through an
 * Exchange, then reads the response and the engine's recorded requests. The write tests cover
 * acceptance, bad input, refusals, a full mempool, size limits and a missed deadline; the chain
 * tests cover the plain relay. The handlers share one store, while each test sets up its own
 * engine or uses an address where nothing answers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <future>

#include "api/handler.h"
#include "base/gotext.h"
#include "api/response.h"
#include "http_test_util.h"
#include "json/writer.h"
#include "kvstore/kvstore.h"
#include "test_dir.h"

namespace norvask::api {
namespace {

using ::testing::EndsWith;
using testing::Exchange;
using testing::FakeEngine;
using ::testing::HasSubstr;
using testing::ProcessLogCapture;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The store the handlers read schemas from; these endpoints never touch it.
kvstore::DB& store() {
  // Both statics are made on the first call and live until the process ends, so the reference
  // given to the handlers stays valid. The folder is declared first and is therefore destroyed
  // last, after the database that has its files in it.
  static testing::TempDir dir;
  static std::unique_ptr<kvstore::DB> db = std::move(*kvstore::DB::Open(dir / "kv"));
  return *db;
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A handler that
// could not be made comes back as null along with the recorded failure.
std::unique_ptr<Handler> handlerFor(const std::string& address, Handler::Options o = {}) {
  auto h = Handler::New(address, store(), o);
  EXPECT_TRUE(h.has_value());
  return h ? std::move(*h) : nullptr;
}

// The transaction that reached the engine: the base64 "tx" parameter decoded.
std::string sentTx(const std::string& rpc_body) {
  const std::string key = R"("tx":")";
  // Adding the key's length moves from the start of the match to the first base64 character. The
  // text then runs to the next quote, which cannot be part of base64.
  const size_t at = rpc_body.find(key) + key.size();
  const std::string b64 = rpc_body.substr(at, rpc_body.find('"', at) - at);
  // The buffer is as long as the base64 text, which is more than enough, since four characters
  // decode to at most three bytes. The resize below cuts it to the decoded length.
  std::string out(b64.size(), '\0');
  size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(),
                    b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

using Endpoint = void (Handler::*)(http::Context&);

// Calls the endpoint directly, without a router, so the path is only a filler. The token becomes
// the transaction's creator; an empty one sends no header at all, and the creator is then an empty
// string.
Exchange call(Handler& h, Endpoint e, std::string body, std::string token = "") {
  Exchange ex("POST", "/v1/x", std::move(body));
  if (!token.empty()) ex.req.headers.Add("Access_Token", token);
  ex.Serve([&](http::Context& c) { (h.*e)(c); });
  return ex;
}

TEST(WriteEndpointsTest, AcceptedTransactionsAnswerTheirHash) {
  FakeEngine engine;
  // The two RPC methods answer in different shapes: the commit call reports its check and delivery
  // stages separately, while the sync call gives one flat result.
  engine.answer = [](const std::string& method) -> std::string {
    if (method == "broadcast_tx_commit") {
      return R"({"check_tx":{},"deliver_tx":{"data":"AQI="},"hash":"0AFF","height":"3"})";
    }
    return R"({"code":0,"data":"","log":"","codespace":"","hash":"0AFF"})";
  };
  auto h = handlerFor(engine.Address());

  auto schema = call(*h, &Handler::CreateSchema,
                     R"({"schema_name":"s","data":{"type":"record", "name":"a<b"}})", "alice");
  EXPECT_EQ(schema.res.status, 200);
  EXPECT_EQ(schema.res.body, R"({"code":0,"message":"ok","tx":"0AFF"})");
  // The header name matches without regard to case; the document's "<" travels escaped.
  EXPECT_EQ(sentTx(engine.Requests().back().body),
            R"({"type":"schema","creator":"alice","body":{"schema_name":"s",)"
            R"("data":{"type":"record","name":"a\u003cb"}}})");

  auto doc = call(*h, &Handler::PutDoc, R"({"doc_data":{"id":"1"}})");
  EXPECT_EQ(doc.res.body, R"({"code":0,"message":"ok","tx":"0AFF"})");
  // Without a token or a schema name, both fields are still present in the transaction, as empty
  // strings.
  EXPECT_EQ(sentTx(engine.Requests().back().body),
            R"({"type":"doc","creator":"","body":{"schema_name":"","doc_data":{"id":"1"}}})");
  EXPECT_THAT(engine.Requests().back().body, HasSubstr(R"("method":"broadcast_tx_sync")"));

  auto v = call(*h, &Handler::UpdateValidator,
                R"({"validator_pub_key":"k","validator_power":0,"seq":1,"signature":"AQ=="})");
  // A validator update goes out as a commit call, so its answer can also carry the data of the
  // delivery stage. The sync answers above have empty data, and their envelopes leave the key out.
  EXPECT_EQ(v.res.body, R"({"code":0,"message":"ok","tx":"0AFF","data":"AQI="})");
  EXPECT_THAT(engine.Requests().back().body, HasSubstr(R"("method":"broadcast_tx_commit")"));
}

TEST(WriteEndpointsTest, BindingFailuresAnswerHTTP400) {
  // No engine is needed here: a body that does not bind is answered before anything is sent.
  auto h = handlerFor("tcp://127.0.0.1:1");
  struct Case {
    Endpoint endpoint;
    std::string body, message;
  } cases[] = {
      {&Handler::CreateSchema, "{}",
       "invalid argument: Key: 'CreateSchemaBody.SchemaName' Error:Field validation for "
       "'SchemaName' failed on the 'required' tag\nKey: 'CreateSchemaBody.Data' Error:Field "
       "validation for 'Data' failed on the 'required' tag"},
      {&Handler::PutDoc, "not json", "invalid argument: json: syntax error"},
      {&Handler::UpdateValidator, R"({"validator_pub_key":"k","seq":0,"signature":"AQ=="})",
       "invalid argument: Key: 'UpdateValidatorBody.SequenceID' Error:Field validation for "
       "'SequenceID' failed on the 'required' tag"},
  };
  for (const Case& c : cases) {
    auto ex = call(*h, c.endpoint, c.body);
    EXPECT_EQ(ex.res.status, 400) << c.body;
    // The envelope's message, quoted, without its closing quote: the decoder's own words follow.
    const std::string quoted = json::Quote(c.message);
    EXPECT_THAT(ex.res.body,
                StartsWith(R"({"code":400,"message":)" + quoted.substr(0, quoted.size() - 1)))
        << c.body;
  }
}

TEST(WriteEndpointsTest, RefusalsAndFailuresPerEndpoint) {
  FakeEngine engine;
  // The commit answer passes the check stage and is refused at delivery, so the handler has to
  // look at both stages to notice the refusal.
  engine.answer = [](const std::string& method) -> std::string {
    if (method == "broadcast_tx_commit") {
      return R"({"check_tx":{},"deliver_tx":{"code":400,"log":"bad seq"},"hash":"01","height":"3"})";
    }
    return R"({"code":400,"log":"schema exists","hash":"01"})";
  };
  auto h = handlerFor(engine.Address());
  // The capture has to exist before the calls, since their log lines are checked further down.
  ProcessLogCapture log;
  // The same kind of refusal is worded by endpoint: a schema refusal passes on the engine's log
  // text, while documents and validators get a general message and leave the details to the log.
  EXPECT_EQ(call(*h, &Handler::CreateSchema, R"({"schema_name":"s","data":{}})").res.body,
            R"({"code":500,"message":"schema exists"})");
  EXPECT_EQ(call(*h, &Handler::PutDoc, R"({"doc_data":{}})").res.body,
            R"({"code":500,"message":"internal error: failed to broadcast tx"})");
  EXPECT_EQ(
      call(*h, &Handler::UpdateValidator, R"({"validator_pub_key":"k","seq":1,"signature":"AQ=="})")
          .res.body,
      R"({"code":500,"message":"internal error: failed to broadcast tx"})");
  engine.answer = [](const std::string&) { return std::string(R"({"code":400,"hash":"01"})"); };
  // An empty log gives the code's own text.
  EXPECT_EQ(call(*h, &Handler::CreateSchema, R"({"schema_name":"s","data":{}})").res.body,
            R"({"code":500,"message":"InternalError"})");
  const std::string text = log.Text();
  // The response is logged as code, data, log, codespace and hash, separated by spaces. Empty data
  // and an empty codespace leave the double spaces on both sides of "schema exists".
  EXPECT_THAT(
      text,
      HasSubstr(R"(msg="failed to broadcast tx" resp="&{400  schema exists  01}" schema_name=s)"));
  EXPECT_THAT(text, HasSubstr(R"(msg="failed to broadcast tx" pub_key=k resp=)"));

  // The engine out of reach.
  auto down = handlerFor(testing::ClosedAddress());
  // For a failed connection, schemas and documents both pass on the transport error, the schema
  // with a prefix of its own. The validator endpoint again gives only its general message.
  auto schema = call(*down, &Handler::CreateSchema, R"({"schema_name":"s","data":{}})");
  EXPECT_THAT(
      schema.res.body,
      StartsWith(
          R"({"code":500,"message":"failed to broadcast tx: err=post failed: Post \"http://127.0.0.1:)"));
  EXPECT_THAT(call(*down, &Handler::PutDoc, R"({"doc_data":{}})").res.body,
              StartsWith(R"({"code":500,"message":"post failed: Post )"));
  EXPECT_EQ(call(*down, &Handler::UpdateValidator,
                 R"({"validator_pub_key":"k","seq":1,"signature":"AQ=="})")
                .res.body,
            R"({"code":500,"message":"internal error: failed to broadcast tx"})");
  // With no answer from the engine there is no response to log, so the field reads "<nil>".
  EXPECT_THAT(log.Text(), HasSubstr(R"(resp="<nil>" schema_name=s)"));
}

// A write the engine's mempool has no room for, as CheckTx or the engine itself says, is answered
// 503 with Retry-After and envelope code 507: nothing was taken, and it may be sent again.
TEST(WriteEndpointsTest, AFullMempoolAnswersBusy) {
  FakeEngine engine;
  const std::string full = "mempool full: 50 transactions of 9000 bytes wait for a block";
  // The refusal sits in check_tx for a commit call and at the top level for a sync call. Both have
  // to lead to the same busy answer.
  engine.answer = [&](const std::string& method) -> std::string {
    if (method == "broadcast_tx_commit") {
      return R"({"check_tx":{"code":507,"log":")" + full + R"("},"deliver_tx":{},"hash":"01","height":"0"})";
    }
    return R"({"code":507,"log":")" + full + R"(","hash":"01"})";
  };
  auto h = handlerFor(engine.Address());
  const std::pair<Endpoint, const char*> writes[] = {
      {&Handler::CreateSchema, R"({"schema_name":"s","data":{}})"},
      {&Handler::PutDoc, R"({"doc_data":{}})"},
      {&Handler::UpdateValidator, R"({"validator_pub_key":"k","seq":1,"signature":"AQ=="})"}};
  for (const auto& [endpoint, body] : writes) {
    auto ex = call(*h, endpoint, body);
    EXPECT_EQ(ex.res.status, 503);
    EXPECT_EQ(ex.res.headers.Get("Retry-After"), "1");
    // The mempool's text reaches the client from all three endpoints, including the two that hide
    // the text of other refusals.
    EXPECT_EQ(ex.res.body, R"({"code":507,"message":")" + full + R"("})");
  }
  // The engine's own check, before CheckTx: an RPC error.
  engine.answer = [](const std::string&) {
    // After the "!" comes a whole JSON-RPC reply with an error member, unlike the bare results
    // used above. The code arrives as -32603, so the handler cannot rely on 507 to recognise a
    // full mempool.
    return std::string(R"js(!{"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Internal error","data":"mempool is full: number of txs 50 (max: 50), total txs bytes 9000 (max: 1073741824)"}})js");
  };
  for (const auto& [endpoint, body] : writes) {
    auto ex = call(*h, endpoint, body);
    EXPECT_EQ(ex.res.status, 503);
    // The expected message joins the RPC error's code, message and data in that order, behind the
    // handler's own "mempool full" prefix.
    EXPECT_THAT(ex.res.body, StartsWith(R"({"code":507,"message":"mempool full: the consensus engine refused the transaction: RPC error -32603 - Internal error: mempool is full: number of txs 50)"));
  }
}

// What the engine would refuse for its size is answered 413, naming both sizes, and never sent.
TEST(WriteEndpointsTest, TransactionsOverTheEnginesLimitsAnswer413Unsent) {
  FakeEngine engine;
  auto h = handlerFor(engine.Address(), Handler::Options{.max_tx_bytes = 300, .max_rpc_body_bytes = 450});
  const std::string doc = R"({"doc_data":{"t":")";
  // Each "x" adds exactly one byte to the transaction, because it needs no escaping. With the size
  // at n = 0 known as the overhead, body(k - overhead) gives a transaction of k bytes.
  auto body = [&](size_t n) { return doc + std::string(n, 'x') + R"("}})"; };
  // The transaction: the envelope around the document (creator empty).
  const size_t overhead = makeTxBody("", *BindPutDocBody(body(0)))->size();

  // 200 bytes become 268 characters of base64, which leaves 182 of the 450 for the JSON-RPC text,
  // so both limits hold.
  auto ok = call(*h, &Handler::PutDoc, body(200 - overhead));
  EXPECT_EQ(ok.res.status, 200) << ok.res.body;
  EXPECT_EQ(engine.Requests().size(), 1u);

  // One byte over the limit. The 300-byte case below gets past this check and fails on the other
  // limit, which shows that the transaction limit itself is still allowed.
  auto over_tx = call(*h, &Handler::PutDoc, body(301 - overhead));
  EXPECT_EQ(over_tx.res.status, 413);
  EXPECT_EQ(over_tx.res.body,
            R"js({"code":400,"message":"transaction too large: 301 bytes, over the consensus engine's limit of 300 bytes (chain_max_tx_bytes)"})js");
  // 300 bytes of transaction make 400 of base64: with the JSON-RPC text around it, over 450.
  auto over_body = call(*h, &Handler::PutDoc, body(300 - overhead));
  EXPECT_EQ(over_body.res.status, 413);
  EXPECT_THAT(over_body.res.body, HasSubstr("transaction too large: 300 bytes make a request of up to "));
  EXPECT_THAT(over_body.res.body, HasSubstr("over its limit of 450 bytes (chain_max_body_bytes)"));
  // Still the single request of the accepted document: neither refusal reached the engine.
  EXPECT_EQ(engine.Requests().size(), 1u);
}

// A transaction that went out whole may still commit after the deadline: the answer says the
// outcome is unknown and names the transaction, never that it failed.
TEST(WriteEndpointsTest, ASlowEngineLeavesTheOutcomeUnknown) {
  FakeEngine engine;
  std::promise<void> release;
  // A shared future can be copied into the lambda and waited on by more than one request.
  std::shared_future<void> released = release.get_future().share();
  engine.answer = [released](const std::string&) {
    // The wait is far longer than the handler's 200 ms deadline, so the handler gives up first. It
    // is still bounded, so an answer cannot block forever.
    released.wait_for(20s);
    return std::string("{}");
  };
  auto h = handlerFor(engine.Address(), Handler::Options{.sync_deadline = 200ms});
  for (auto [endpoint, body] : {std::pair{&Handler::PutDoc, R"({"doc_data":{"a":1}})"},
                                std::pair{&Handler::CreateSchema, R"({"schema_name":"s","data":{}})"}}) {
    auto ex = call(*h, endpoint, body);
    std::string tx;
    // The transaction is rebuilt from the same body with an empty creator, as the handler does
    // without a token. The expected hash therefore covers the same bytes that were sent.
    if (endpoint == &Handler::PutDoc) {
      tx = *makeTxBody("", *BindPutDocBody(body));
    } else {
      tx = *makeTxBody("", *BindCreateSchemaBody(body));
    }
    std::string hash(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(hash.data()),
                       reinterpret_cast<const unsigned char*>(tx.data()), tx.size());
    const std::string hex = UpperHex(hash);
    // EncodeResponse takes the raw 32-byte hash, while the message takes its 64 hex digits. The
    // client can use these to look the transaction up later.
    EXPECT_EQ(ex.res.body, response::EncodeResponse(504, UnknownOutcomeMessage(hex, 200ms), hash,
                                                    std::nullopt));
    EXPECT_THAT(ex.res.body, HasSubstr("/v1/chain/tx?hash=0x" + hex));
  }
  // Lets the engine's waiting answers finish before the handler and the engine are torn down.
  release.set_value();
}

TEST(ChainTest, RelaysMethodPathQueryHeadersAndBody) {
  FakeEngine engine;
  // Picks the reply by the path the engine sees: a redirect, a reply that is not JSON, or JSON
  // with status 500 for the rest.
  engine.other = [](http::Context& c) {
    if (c.request.path == "/moved") {
      c.Header("Location", "/status?via=redirect");
      return c.Data(302, http::kPlainContentType, "");
    }
    if (c.request.path == "/text") return c.Data(404, http::kPlainContentType, "not found");
    // Spaces between tokens and a "<" that must come back escaped.
    c.Data(500, http::kJSONContentType, R"({ "result" : { "echo" : "<&>" } })");
  };
  auto h = handlerFor(engine.Address());

  Exchange get("GET", "/v1/chain/block?height=1&x=%20");
  get.req.headers.Add("access_token", "tok");
  get.req.headers.Add("Host", "api.test");
  get.Serve([&](http::Context& c) { h->Chain(c); });
  EXPECT_EQ(get.res.status, 200);  // whatever the engine's own status
  // The engine's JSON is written anew: the spaces between tokens are gone and the three special
  // characters are escaped.
  EXPECT_EQ(get.res.body, R"({"result":{"echo":"\u003c\u0026\u003e"}})");
  EXPECT_EQ(get.res.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // A relayed answer is not the API's own envelope, so no envelope code is recorded for the
  // request.
  EXPECT_EQ(get.ctx->Get(response::kCodeKey), nullptr);
  auto seen = engine.Requests().back();
  EXPECT_EQ(seen.method, "GET");
  // Only the /v1/chain prefix is removed. The query is passed on as written, with %20 still
  // encoded.
  EXPECT_EQ(seen.target, "/block?height=1&x=%20");
  EXPECT_EQ(seen.headers.Get("access_token"), "tok");
  // The Host header is the one exception to the relay: the engine sees its own address, not the
  // client's "api.test".
  EXPECT_THAT(seen.headers.Get("Host"), StartsWith("127.0.0.1:"));

  Exchange post("POST", "/v1/chain/broadcast_tx_sync", R"({"jsonrpc":"2.0"})");
  post.req.headers.Add("Content-Type", "text/weird");
  post.Serve([&](http::Context& c) { h->Chain(c); });
  seen = engine.Requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/broadcast_tx_sync");
  EXPECT_EQ(seen.body, R"({"jsonrpc":"2.0"})");
  EXPECT_EQ(seen.headers.Get("Content-Type"), "text/weird");
  EXPECT_EQ(seen.headers.Find("Accept"), nullptr);  // nothing added

  // A 302 turns the POST into a GET without its body.
  Exchange moved("POST", "/v1/chain/moved", "payload");
  moved.Serve([&](http::Context& c) { h->Chain(c); });
  // The handler follows the redirect itself, so the last recorded request is the second hop and
  // the client sees only the final answer.
  seen = engine.Requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/status?via=redirect");
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(moved.res.status, 200);

  // An answer that is not JSON cannot be relayed: a fault, a bare 500 without a recovery layer.
  Exchange text("GET", "/v1/chain/text");
  text.Serve([&](http::Context& c) { h->Chain(c); });
  EXPECT_EQ(text.res.status, 500);
  EXPECT_EQ(text.res.body, "");
}

TEST(ChainTest, EngineOutOfReachAndShortURI) {
  const std::string closed = testing::ClosedAddress();
  auto h = handlerFor(closed);
  Exchange ex("GET", "/v1/chain/status");
  ex.Serve([&](http::Context& c) { h->Chain(c); });
  EXPECT_EQ(ex.res.status, 500);
  EXPECT_THAT(ex.res.body,
              StartsWith(R"({"jsonrpc":"2.0","error":{"code":500,"message":"failed to request )"
                         R"(tendermint. err=Get \"http://)" +
                         closed.substr(6) + R"(/status\": )"));
  EXPECT_EQ(ex.ctx->Get(response::kCodeKey), nullptr);

  // Nothing follows the prefix, so there is no engine method to call, and the request is answered
  // with the API's own envelope.
  Exchange shortURI("GET", "/v1/chain");
  shortURI.Serve([&](http::Context& c) { h->Chain(c); });
  EXPECT_EQ(shortURI.res.body, R"({"code":400,"message":"url is illegal"})");
}

}  // namespace
}  // namespace norvask::api
