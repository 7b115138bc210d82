// The search cluster client against local scripted peers: host rules, set-up failures, retries
// and node rotation, time limits, gzip bodies, request shapes, bulk outcome rules and the shared
// client of the process.

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "es/client.h"
#include "es_test_util.h"

namespace norvask::es {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FakeNode;
using testing::Gunzip;
using testing::LogCapture;
using testing::ReceivedRequest;

constexpr std::string_view kNotInitialised =
    "Get ES Client Failed\xEF\xBC\x9Aplease execute Init() func first\xEF\xBC\x81";

// A connected client of the given peers.
std::shared_ptr<Client> connected(std::vector<std::string> hosts, int retry_times = 1,
                                  bool gzip = false, int timeout_ms = 15000) {
  Config c;
  c.Hosts = std::move(hosts);
  c.RetryTimes = retry_times;
  c.RetryInterval = 1;
  c.TimeOut = timeout_ms;
  c.IsSetGzip = gzip;
  auto client = NewClient(std::move(c));
  EXPECT_TRUE(client->Init());
  return client;
}

std::vector<std::string> requestLines(const std::vector<ReceivedRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.method + " " + r.target);
  return out;
}

FakeNode::Script answer(int status, std::string body = "{}") {
  return [status, body](const ReceivedRequest&) { return FakeNode::Reply(status, body); };
}

FakeNode::Script hangUp() {
  return [](const ReceivedRequest&) { return std::optional<std::string>(); };
}

TEST(HostList, BareIPv4WithPortGetsHTTPAndEverythingElseIsKept) {
  struct Case {
    std::string host;
    bool ip;
  };
  const Case cases[] = {
      {"127.0.0.1:9200", true},
      {"999.999.999.999:99999", true},  // the pattern checks no ranges
      {"1.2.3.4:1", true},
      {"http://127.0.0.1:9200", false},
      {"https://10.0.0.7:9200", false},
      {"es-node:9200", false},
      {"1.2.3.4:123456", false},  // six port digits
      {"1234.2.3.4:80", false},
      {"1.2.3:80", false},
      {"1.2.3.4", false},
      {"1.2.3.4:", false},
      {" 1.2.3.4:80", false},
      {"1.2.3.4:80\n", false},  // the whole entry must match
      {"1.2.3.4:80/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkIP(c.host), c.ip) << GoQuote(c.host);
    EXPECT_THAT(hostURLs({c.host}), ElementsAre(c.ip ? "http://" + c.host : c.host));
  }
  EXPECT_THAT(hostURLs({"127.0.0.1:9200", "https://a:1", "b:2"}),
              ElementsAre("http://127.0.0.1:9200", "https://a:1", "b:2"));
}

TEST(Init, FailuresNameTheConfiguredHosts) {
  struct Case {
    std::vector<std::string> hosts;
    std::string message_start;
  };
  const Case cases[] = {
      {{}, "_vumo_esDriver_conn||invalid Client hosts||hosts=[]"},
      {{"1.2.3.4:123456"},
       "_vumo_esDriver_conn||connect Client failed||host=[1.2.3.4:123456]||err=invalid URL"},
      {{"127.0.0.1:9200", "es-node:9200"},
       "_vumo_esDriver_conn||connect Client failed||host=[127.0.0.1:9200 es-node:9200]||err="},
      {{"http://"}, "_vumo_esDriver_conn||connect Client failed||host=[http://]||err="},
  };
  for (const Case& c : cases) {
    Config conf = DefaultConfig();
    conf.Hosts = c.hosts;
    auto client = NewClient(conf);
    Status st = client->Init();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), StartsWith(c.message_start));
    // Still unconnected.
    auto es = client->GetClient();
    ASSERT_FALSE(es);
    EXPECT_EQ(es.error().Message(), kNotInitialised);
  }
}

TEST(Init, StoresItsHTTPClientAndAppliesTheTimeLimitToAGivenOne) {
  auto conf = std::make_shared<Config>(DefaultConfig());
  conf->TimeOut = 250;
  auto client = NewClient(conf);
  ASSERT_TRUE(client->Init());
  ASSERT_NE(conf->HttpClient, nullptr);
  EXPECT_EQ(conf->HttpClient->Timeout(), std::chrono::milliseconds(250));

  auto given = std::make_shared<HttpClient>();
  given->SetTimeout(std::chrono::milliseconds(99999));
  auto conf2 = std::make_shared<Config>(DefaultConfig());
  conf2->HttpClient = given;
  conf2->TimeOut = 0;
  ASSERT_TRUE(NewClient(conf2)->Init());
  EXPECT_EQ(conf2->HttpClient, given);
  EXPECT_EQ(given->Timeout(), std::chrono::milliseconds(0));
}

// Numbers that reach the client without passing through the configuration file are held to
// the file's bounds: two billion retries once sized a list of waits, and 2^31 ms wrapped into
// "no limit".
TEST(Init, NumbersOutsideTheirBoundsAreRefused) {
  const struct {
    int64_t retry_times, retry_interval, time_out;
    const char* err;
  } cases[] = {
      {2'000'000'000, 5, 15000, "es.retry_times = 2000000000 is out of range [0, 100]"},
      {-1, 5, 15000, "es.retry_times = -1 is out of range [0, 100]"},
      {2, -5, 15000, "es.retry_interval = -5 is out of range [0, 60000]"},
      {2, 5, int64_t{1} << 31, "es.time_out = 2147483648 is out of range [0, 3600000]"},
  };
  for (const auto& c : cases) {
    Config conf;
    conf.RetryTimes = c.retry_times;
    conf.RetryInterval = c.retry_interval;
    conf.TimeOut = c.time_out;
    auto client = NewClient(conf);
    Status st = client->Init();
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().Message(),
              "_vumo_esDriver_conn||connect Client failed||host=[127.0.0.1:9200]||err=" +
                  std::string(c.err));
    EXPECT_FALSE(client->GetClient());
  }
  Config bounds;
  bounds.RetryTimes = 100;
  bounds.RetryInterval = 60000;
  bounds.TimeOut = 3600000;
  auto conf = std::make_shared<Config>(bounds);
  ASSERT_TRUE(NewClient(conf)->Init());
  EXPECT_EQ(conf->HttpClient->Timeout(), std::chrono::milliseconds(3600000));
}

TEST(GetClient, BeforeInitEveryOperationReportsItAndSendsNothing) {
  FakeNode node(answer(200));
  Config conf = DefaultConfig();
  conf.Hosts = {node.HostPort()};
  auto client = NewClient(conf);
  LogCapture logs;

  auto es = client->GetClient();
  ASSERT_FALSE(es);
  EXPECT_EQ(es.error().Message(), kNotInitialised);
  EXPECT_EQ(logs.Find("debug", kNotInitialised).size(), 1u);

  auto exists = client->CheckIndexExists("books");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().Message(), kNotInitialised);
  auto created = client->CreateIndex("books", "{}");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(), kNotInitialised);
  auto inserted = client->InsertBatchDocument("books", {{"1", "{}"}});
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().Message(), kNotInitialised);
  client->Refresh("books");
  client->Flush("books");
  client->ForceMerge("books");
  EXPECT_EQ(node.Accepted(), 0);
}

TEST(Retries, OnlyAttemptsWithoutAnAnswerAreRepeated) {
  struct Case {
    int retry_times;
    size_t attempts;
  };
  LogCapture logs;
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{3, 3}}) {
    FakeNode node(hangUp());
    auto client = connected({node.HostPort()}, c.retry_times);
    auto r = client->CheckIndexExists("books");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(node.HostPort()));
    EXPECT_EQ(node.Requests().size(), c.attempts) << "RetryTimes " << c.retry_times;
  }
  // An error status is an answer.
  FakeNode failing(answer(503, R"({"error":{"type":"x","reason":"busy"},"status":503})"));
  auto client = connected({failing.HostPort()}, 3);
  auto r = client->CheckIndexExists("books");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("es: HTTP 503"));
  EXPECT_EQ(failing.Requests().size(), 1u);
}

TEST(Retries, NodesTakeTurnsAndAFailedNodeIsSkippedUntilAllHaveFailed) {
  {
    FakeNode a(answer(200)), b(answer(200));
    auto client = connected({a.HostPort(), b.HostPort()});
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(client->CheckIndexExists("books").value());
    EXPECT_EQ(a.Requests().size(), 3u);
    EXPECT_EQ(b.Requests().size(), 3u);
  }
  {
    LogCapture logs;
    FakeNode dead(hangUp()), alive(answer(200));
    auto client = connected({dead.HostPort(), alive.HostPort()}, 2);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->CheckIndexExists("books").value());
    EXPECT_EQ(dead.Requests().size(), 1u);
    EXPECT_EQ(alive.Requests().size(), 5u);
  }
  {
    // Once both have failed, both are tried again, still in turn.
    LogCapture logs;
    FakeNode a(hangUp()), b(hangUp());
    auto client = connected({a.HostPort(), b.HostPort()}, 4);
    EXPECT_FALSE(client->CheckIndexExists("books"));
    EXPECT_EQ(a.Requests().size(), 2u);
    EXPECT_EQ(b.Requests().size(), 2u);
  }
}

TEST(TimeLimit, StopsASlowRequestAndZeroMeansNone) {
  auto slow = [](const ReceivedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::optional<std::string>(FakeNode::Reply(200, ""));
  };
  LogCapture logs;
  FakeNode node(slow);
  auto limited = connected({node.HostPort()}, 1, false, 100);
  auto r = limited->CheckIndexExists("books");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("imed out"));

  auto unlimited = connected({node.HostPort()}, 1, false, 0);
  auto ok = unlimited->CheckIndexExists("books");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(*ok);
}

TEST(Paths, IndexNamesStayOnePathSegment) {
  struct Case {
    std::string index;
    std::string path;
  };
  const Case cases[] = {
      {"books", "/books"},         {"a/_doc", "/a%2F_doc"},   {"x?y", "/x%3Fy"},
      {"h#1", "/h%231"},           {"..", "/%2E%2E"},          {".", "/%2E"},
      {"a b%", "/a%20b%25"},       {"caf\xC3\xA9", "/caf%C3%A9"}, {".hidden", "/.hidden"},
  };
  FakeNode node(answer(404, ""));
  auto client = connected({node.HostPort()});
  for (const Case& c : cases) {
    auto r = client->CheckIndexExists(c.index);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back("HEAD " + c.path);
  EXPECT_EQ(requestLines(node.Requests()), want);
}

TEST(Housekeeping, SendsOneRequestEachAndIgnoresFailures) {
  FakeNode node(answer(404, R"({"error":{"type":"index_not_found_exception"},"status":404})"));
  auto client = connected({node.HostPort()});
  client->Refresh("a/b");
  client->Flush("books");
  client->ForceMerge("books");
  EXPECT_THAT(requestLines(node.Requests()),
              ElementsAre("POST /a%2Fb/_refresh", "POST /books/_flush",
                          "POST /books/_forcemerge?max_num_segments=1&flush=true"));
}

TEST(CreateIndex, SendsTheMappingByteForByteAndReturnsTheAcknowledgement) {
  const std::string mapping =
      "{\"mappings\": {\"properties\":{\"t\":{\"type\":\"text\"}}} ,\n \"x\":\"\\u00e9\"}";
  for (bool gzip : {false, true}) {
    FakeNode node(answer(200, R"({"acknowledged":false,"shards_acknowledged":false,"index":"b"})"));
    auto client = connected({node.HostPort()}, 1, gzip);
    auto r = client->CreateIndex("b", mapping);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(*r);
    const auto reqs = node.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].target, "/b");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
    EXPECT_EQ(gzip ? Gunzip(reqs[0].body) : reqs[0].body, mapping);
    EXPECT_EQ(reqs[0].Header("Content-Encoding"), gzip ? "gzip" : "");
    EXPECT_EQ(reqs[0].Header("Vary"), gzip ? "Accept-Encoding" : "");
  }
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(InsertBatchDocument, EmptyBatchSendsNothing) {
  FakeNode node(answer(200));
  auto client = connected({node.HostPort()});
  auto r = client->InsertBatchDocument("books", {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(node.Accepted(), 0);
}

TEST(InsertBatchDocument, OneNDJSONRequestWithAVersionPerDocument) {
  FakeNode node(answer(200, R"({"took":1,"errors":false,"items":[]})"));
  auto client = connected({node.HostPort()}, 1, /*gzip=*/true);
  const int64_t before = nowNanos();
  auto r = client->InsertBatchDocument(
      "bo\"oks", {{"1", R"({"a":1})"}, {"2\n", "{\"b\":\n [1,\n2]}"}});
  const int64_t after = nowNanos();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(norvask::es::testing::OKByID(*r), (std::map<std::string, bool>{{"1", true}, {"2\n", true}}));

  const auto reqs = node.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "POST /_bulk");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(reqs[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[0].Header("Vary"), "Accept-Encoding");
  const std::string body = Gunzip(reqs[0].body);
  ASSERT_TRUE(body.ends_with('\n'));
  std::vector<std::string> lines;
  std::stringstream ss(body);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);

  // {"index":{"_index":...,"_id":...,"version":N,"version_type":"external_gte"}}
  auto version = [](const std::string& action, std::string_view prefix) -> int64_t {
    EXPECT_THAT(action, StartsWith(std::string(prefix)));
    const std::string_view tail = R"(,"version_type":"external_gte"}})";
    EXPECT_TRUE(action.ends_with(tail)) << action;
    return std::stoll(action.substr(prefix.size(), action.size() - prefix.size() - tail.size()));
  };
  const int64_t v1 = version(lines[0], R"({"index":{"_index":"bo\"oks","_id":"1","version":)");
  const int64_t v2 = version(lines[2], R"({"index":{"_index":"bo\"oks","_id":"2\n","version":)");
  EXPECT_EQ(lines[1], R"({"a":1})");
  EXPECT_EQ(lines[3], "{\"b\":  [1, 2]}");
  EXPECT_LE(before, v1);
  EXPECT_LE(v1, v2);
  EXPECT_LE(v2, after);
}

TEST(InsertBatchDocument, ItemOutcomesDecideEachIDAndFailuresAreLogged) {
  // Each refusal rule once: an error object, a 4xx status, and what leaves an id alone.
  const std::string response = R"({"took":3,"errors":true,"items":[
    {"index":{"_index":"b","_type":"_doc","_id":"created","_version":5,"result":"created",
              "status":201}},
    {"index":{"_index":"b","_type":"_doc","_id":"updated","result":"updated","status":200}},
    {"index":{"_index":"b","_type":"_doc","_id":"conflict","status":409,
      "error":{"type":"version_conflict_engine_exception","reason":"[conflict]: version conflict",
               "index":"b","shard":"0"}}},
    {"index":{"_index":"b","_type":"_doc","_id":"parse","status":400,
      "error":{"type":"mapper_parsing_exception","reason":"failed to parse",
               "caused_by":{"type":"number_format_exception","reason":"For input string"}}}},
    {"index":{"_index":"b","_type":"_doc","_id":"limit","status":429}},
    {"index":{"_index":"b","_type":"_doc","_id":"server","status":503}},
    {"index":{"_index":"b","_type":"_doc","_id":"errobj","status":500,
              "error":{"type":"x","reason":"y"}}},
    {"index":null}
  ]})";
  FakeNode node(answer(200, response));
  auto client = connected({node.HostPort()});
  Documents docs;
  for (const char* id : {"created", "updated", "conflict", "parse", "limit", "server", "errobj"}) {
    docs[id] = "{}";
  }
  LogCapture logs;
  auto r = client->InsertBatchDocument("b", docs);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(norvask::es::testing::OKByID(*r), (std::map<std::string, bool>{{"created", true},
                                                    {"updated", true},
                                                    {"conflict", false},
                                                    {"parse", false},
                                                    {"limit", false},
                                                    {"server", false},
                                                    {"errobj", false}}));
  EXPECT_EQ(r->at("conflict").reason,
            "version_conflict_engine_exception: [conflict]: version conflict");
  EXPECT_EQ(r->at("server").reason, "status 503");
  const auto failed = logs.Find("debug", "_norvask_esDriver_InsertBatchDocument||");
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_THAT(failed[0],
              HasSubstr("Index=b||Type=_doc||Id=conflict||Status=409||Result=||err=<nil>"
                        "||errType=version_conflict_engine_exception"
                        "||errReason=[conflict]: version conflict||errCausedBy=null"));
  EXPECT_THAT(failed[1],
              HasSubstr("||errCausedBy={\\\"type\\\":\\\"number_format_exception\\\""));
  EXPECT_THAT(failed[2], HasSubstr("Id=limit||Status=429||Result=||err=<nil>\""));
}

TEST(InsertBatchDocument, NoItemsMeansEveryDocumentWasTaken) {
  FakeNode node(answer(200, R"({"took":1,"errors":false})"));
  auto client = connected({node.HostPort()});
  auto r = client->InsertBatchDocument("b", {{"x", "{}"}, {"y", "{}"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(norvask::es::testing::OKByID(*r), (std::map<std::string, bool>{{"x", true}, {"y", true}}));
}

TEST(InsertBatchDocument, AFailedRequestRefreshesAndFlushesTheIndex) {
  struct Case {
    std::string name;
    FakeNode::Script script;
    std::string error_part;
    size_t attempts;  // per request
  };
  const Case cases[] = {
      {"no answer", hangUp(), "127.0.0.1", 3},
      {"error status", answer(400, R"({"error":{"type":"illegal_argument_exception",
          "reason":"The bulk request must be terminated by a newline [\\n]"},"status":400})"),
       "es: HTTP 400 Bad Request: The bulk request must be terminated by a newline [\\n] "
       "[type=illegal_argument_exception]",
       1},
      {"undecodable answer", answer(200, "{\"items\":7}"), "json: cannot unmarshal number", 1},
  };
  LogCapture logs;  // keeps the failed attempts out of the test output
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node(c.script);
    auto client = connected({node.HostPort()}, 3);
    auto r = client->InsertBatchDocument("a/b", {{"1", "{}"}});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error_part));
    std::vector<std::string> want;
    for (const char* line : {"POST /_bulk", "POST /a%2Fb/_refresh", "POST /a%2Fb/_flush"}) {
      want.insert(want.end(), c.attempts, line);
    }
    EXPECT_EQ(requestLines(node.Requests()), want);
  }
}

TEST(InsertBatchDocument, AClosedPortFailsAfterTheConfiguredAttempts) {
  const int port = testing::freePort();
  LogCapture logs;
  auto client = connected({fmt::format("127.0.0.1:{}", port)}, 3);
  auto r = client->InsertBatchDocument("books", {{"1", "{}"}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith(fmt::format("POST http://127.0.0.1:{}/_bulk", port)));
  // Three attempts each for the bulk, the refresh and the flush, each reported as it fails.
  EXPECT_EQ(logs.Find("error", "is dead").size(), 9u);
}

TEST(Diagnostics, AdaptersWriteAtTheirLevels) {
  LogCapture logs(log::Level::Trace);
  InfoLogger().Printf("info {}", 1);
  ErrorLogger().Printf("error {}", 2);
  TraceLogger().Printf("trace {}", 3);
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("level=info msg=\"info 1\""));
  EXPECT_THAT(lines[1], HasSubstr("level=error msg=\"error 2\""));
  EXPECT_THAT(lines[2], HasSubstr("level=debug msg=\"trace 3\""));
}

TEST(Diagnostics, RequestLinesAndDumpsFollowTheSwitches) {
  FakeNode node(answer(200, R"({"acknowledged":true})"));
  for (bool info : {false, true}) {
    for (bool trace : {false, true}) {
      Config c;
      c.Hosts = {node.HostPort()};
      c.IsOpenInfoLog = info;
      c.IsOpenTraceLog = trace;
      c.IsSetGzip = true;
      auto client = NewClient(c);
      ASSERT_TRUE(client->Init());
      LogCapture logs(log::Level::Trace);
      ASSERT_TRUE(client->CreateIndex("books", R"({"mappings":{"zz":1}})"));
      const auto request_lines =
          logs.Find("info", fmt::format("PUT http://{}/books [status:200", node.HostPort()));
      EXPECT_EQ(request_lines.size(), info ? 1u : 0u);
      // The dump shows the body as written, before compression, and the answer.
      EXPECT_EQ(logs.Find("debug", "zz").size(), trace ? 1u : 0u);
      EXPECT_EQ(logs.Find("debug", "acknowledged").size(), trace ? 1u : 0u);
    }
  }
}

// Host URLs may carry credentials: the cluster must still get them, but no error text and no log
// line may show the password.
TEST(Diagnostics, PasswordsOfHostURLsReachTheClusterButNeverTheLogOrAnError) {
  const std::string password = "s3cr%3Aet";  // ':' escaped; sent as "s3cr:et"
  auto withCredentials = [&](const std::string& hostport) {
    return "http://user:" + password + "@" + hostport;
  };
  auto client = [](std::vector<std::string> hosts) {
    Config c;
    c.Hosts = std::move(hosts);
    c.RetryTimes = 2;
    c.RetryInterval = 1;
    c.IsOpenInfoLog = true;
    c.IsOpenTraceLog = true;
    return NewClient(c);
  };
  LogCapture logs(log::Level::Trace);
  std::vector<std::string> texts;  // every error text, and the log at the end

  FakeNode dead(hangUp()), alive(answer(200));
  auto both = client({withCredentials(dead.HostPort()), withCredentials(alive.HostPort())});
  ASSERT_TRUE(both->Init());
  // The first attempt goes to the dead node, the retry to the live one.
  ASSERT_TRUE(both->CheckIndexExists("books").value_or(false));
  ASSERT_EQ(alive.Requests().size(), 1u);
  EXPECT_EQ(alive.Requests()[0].Header("Authorization"), "Basic dXNlcjpzM2NyOmV0");
  EXPECT_EQ(logs.Find("error", "es: http://user:xxxxx@" + dead.HostPort() + " is dead").size(),
            1u);
  EXPECT_EQ(logs.Find("info", "HEAD http://user:xxxxx@" + alive.HostPort() + "/books").size(),
            1u);

  auto onlyDead = client({withCredentials(dead.HostPort())});
  ASSERT_TRUE(onlyDead->Init());
  auto failed = onlyDead->CheckIndexExists("books");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              StartsWith("HEAD http://user:xxxxx@" + dead.HostPort() + "/books: "));
  texts.push_back(failed.error().Message());

  Status refused = client({"ftp://user:" + password + "@127.0.0.1:9200"})->Init();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "_vumo_esDriver_conn||connect Client failed||host=[ftp://user:xxxxx@127.0.0.1:9200]"
            "||err=invalid URL \"ftp://user:xxxxx@127.0.0.1:9200\": the scheme must be http or "
            "https");
  texts.push_back(refused.error().Message());

  texts.push_back(logs.Text());
  for (const std::string& text : texts) {
    EXPECT_THAT(text, Not(HasSubstr("s3cr"))) << text;
  }
}

// ---- the shared client: each case runs in a fresh process, where nothing has created it yet.

class SharedClient : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

#define REQUIRE(cond)                                                       \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "line %d: %s does not hold\n", __LINE__, #cond); \
      std::_Exit(1);                                                        \
    }                                                                       \
  } while (0)

TEST_F(SharedClient, GetClientFirstCreatesItFromTheDefaults) {
  EXPECT_EXIT(
      {
        auto first = GetClient();
        REQUIRE(first && *first);
        const Config& conf = *(*first)->Conf();
        REQUIRE(conf.Hosts == std::vector<std::string>{"127.0.0.1:9200"});
        REQUIRE(conf.RetryTimes == 2 && conf.RetryInterval == 5 && conf.TimeOut == 15000);
        REQUIRE(conf.IsSetGzip && !conf.IsOpenInfoLog && !conf.IsOpenTraceLog);
        REQUIRE((*first)->GetClient());
        Config other = DefaultConfig();
        other.Hosts = {"10.9.9.9:1"};
        auto later = InitClient(other);
        REQUIRE(later && *later == nullptr);
        auto none = InitClient();
        REQUIRE(none && *none == nullptr);
        auto again = GetClient();
        REQUIRE(again && *again == *first);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SharedClient, AFailedFirstInitLeavesAnUnconnectedClient) {
  EXPECT_EXIT(
      {
        Config bad = DefaultConfig();
        bad.Hosts = {};
        auto first = InitClient(bad);
        REQUIRE(!first);
        REQUIRE(first.error().Message() == "_vumo_esDriver_conn||invalid Client hosts||hosts=[]");
        auto shared = GetClient();
        REQUIRE(shared && *shared);
        auto es = (*shared)->GetClient();
        REQUIRE(!es && es.error().Message() == kNotInitialised);
        REQUIRE(InitClient(DefaultConfig()) && *InitClient(DefaultConfig()) == nullptr);
        REQUIRE(*GetClient() == *shared);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SharedClient, ConcurrentFirstCallersCreateItOnce) {
  EXPECT_EXIT(
      {
        Config conf = DefaultConfig();
        std::atomic<int> created{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
          threads.emplace_back([&] {
            auto r = InitClient(conf);
            if (r && *r) created.fetch_add(1);
          });
        }
        for (auto& t : threads) t.join();
        REQUIRE(created.load() == 1);
        REQUIRE(GetClient() && *GetClient() != nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norvask::es
