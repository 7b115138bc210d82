/*
 * Tests the layers around the API's handlers: the public request log, the choice of client
 * address, recovery from faults, the cross-origin policy and the request metrics. Most tests build
 * an Exchange, run it through a chain of one layer and a small handler, then check the response
 * and what the layer left behind, such as a log line, a report or a counter. Some state belongs to
 * the whole process: an environment variable, the standard error descriptor and the metrics. The
 * metrics test must therefore check the state before the start first, and then start them once.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/middleware.h"
#include "api/response.h"
#include "http_test_util.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "test_dir.h"

namespace norvask::api {
namespace {

using testing::Exchange;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// Gives an empty string for a file that cannot be opened, so a log that was never written fails
// the caller's match.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PublicLogTest, LineLayout) {
  Time t;
  t.unix_sec = 1709647629;  // local time varies; the date part is checked by shape
  // `tail` is the part of the line that does not depend on the time zone. Latency is right-aligned
  // to 13 columns and the address to 15, and the method is padded so that the quoted path starts
  // in the same column. The "?" appears only when there is a query.
  struct Case {
    int status;
    std::chrono::nanoseconds latency;
    std::string ip, method, path, query, tail;
  } cases[] = {
      {200, 1234567ns, "127.0.0.1", "GET", "/v1/chain/status", "x=1",
       " | 200 |    1.234567ms |       127.0.0.1 | GET      \"/v1/chain/status?x=1\"\n"},
      {404, 0ns, "::1", "OPTIONS", "/v1/put_doc", "",
       " | 404 |            0s |             ::1 | OPTIONS  \"/v1/put_doc\"\n"},
      // Over a minute the latency is cut to whole seconds; the path is Go-quoted.
      {500, 61s + 500ms, "10.0.0.1", "POST", "/a\"b\n", "",
       " | 500 |          1m1s |        10.0.0.1 | POST     \"/a\\\"b\\n\"\n"},
  };
  for (const Case& c : cases) {
    const std::string line =
        FormatPublicLogLine(t, c.status, c.latency, c.ip, c.method, c.path, c.query);
    EXPECT_THAT(
        line, MatchesRegex(R"(\[HTTP\] [0-9]{4}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}:[0-9]{2}.*)"))
        << line;
    // Guards the subtraction below: for a line shorter than the tail, the unsigned difference
    // would wrap around and substr would throw.
    ASSERT_GE(line.size(), c.tail.size());
    EXPECT_EQ(line.substr(line.size() - c.tail.size()), c.tail);
  }
}

TEST(PublicLogTest, ClientAddress) {
  // An empty `forwarded` or `real_ip` means that the header is not sent. If the list holds only a
  // loopback address, that address is the answer; if the list is void and X-Real-IP is missing,
  // the peer is. A peer that cannot be parsed gives an empty string.
  struct Case {
    std::string peer, forwarded, real_ip, want;
  } cases[] = {
      // A peer that is not a local proxy can claim nothing.
      {"10.1.2.3:5000", "1.1.1.1", "2.2.2.2", "10.1.2.3"},
      {"[2001:db8::1]:5000", "1.1.1.1", "", "2001:db8::1"},
      // A local proxy: walk from the right past loopback hops.
      {"127.0.0.1:5000", "9.9.9.9, 8.8.8.8", "", "8.8.8.8"},
      {"127.0.0.1:5000", "9.9.9.9,127.0.0.2", "", "9.9.9.9"},
      {"127.0.0.1:5000", "127.0.0.5", "", "127.0.0.5"},
      {"[::1]:5000", " 2001:db8::2 ", "", "2001:db8::2"},
      // Anything but addresses on the walk voids the list; X-Real-IP is next.
      {"127.0.0.1:5000", "9.9.9.9, junk", "7.7.7.7", "7.7.7.7"},
      {"127.0.0.1:5000", "junk", "", "127.0.0.1"},
      {"127.0.0.1:5000", "", "", "127.0.0.1"},
      {"not an address", "", "", ""},
  };
  for (const Case& c : cases) {
    http::Request req;
    req.remote_addr = c.peer;
    if (!c.forwarded.empty()) req.headers.Add("X-Forwarded-For", c.forwarded);
    if (!c.real_ip.empty()) req.headers.Add("X-Real-IP", c.real_ip);
    EXPECT_EQ(ClientIP(req), c.want) << c.peer << " / " << c.forwarded << " / " << c.real_ip;
  }
}

TEST(PublicLogTest, FileHandlingAndLines) {
  testing::TempDir dir;
  config::Config conf;
  conf.App.LogLevel = "info";
  ::setenv("NORVASK_TEST_LOGDIR", dir.path().c_str(), 1);
  // The variable in the path is expanded when the logger is made, so it has to be set before that.
  conf.App.PublicLogPath = "${NORVASK_TEST_LOGDIR}/public.log";

  // A missing file is created; an existing one is appended to.
  auto mw = makePublicLogger(conf);
  ASSERT_TRUE(mw.has_value()) << mw.error().Message();
  Exchange first("PUT", "/v1/put_doc?a=b");
  // The line carries the handler's 404, so the layer writes it only after the rest of the chain
  // has run.
  first.Run({*mw, [](http::Context& c) { c.Data(404, http::kPlainContentType, "no"); }});
  auto again = makePublicLogger(conf);
  ASSERT_TRUE(again.has_value());
  Exchange second("GET", "/v1/chain/status");
  second.Run({*again, [](http::Context& c) { c.Data(200, http::kJSONContentType, "{}"); }});
  // Both loggers are still alive at this point, so the lines must reach the file when a request
  // ends and not when the logger is closed.
  const std::string text = readFile(dir / "public.log");
  // The pattern covers the whole file: exactly two lines, in request order, which shows that the
  // second logger did not truncate the first one's output. Latency varies, so only its shape and
  // unit are matched.
  EXPECT_THAT(
      text,
      MatchesRegex(
          R"(\[HTTP\] [^|]+ \| 404 \| +[0-9.]+(µ|m|n)?s \|       127\.0\.0\.1 \| PUT      "/v1/put_doc\?a=b"
\[HTTP\] [^|]+ \| 200 \| +[0-9.]+(µ|m|n)?s \|       127\.0\.0\.1 \| GET      "/v1/chain/status"
)")) << text;

  conf.App.PublicLogPath = dir / "missing/public.log";  // no folder is created
  // A file that cannot be opened is returned as an error naming the expanded path, and no logger
  // is made.
  auto bad = makePublicLogger(conf);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "open " + dir.path() + "/missing/public.log: no such file or directory");
}

TEST(PublicLogTest, DebugLevelAlsoWritesStandardError) {
  testing::TempDir dir;
  config::Config conf;
  conf.App.PublicLogPath = dir / "public.log";
  const std::string err_path = dir / "stderr";
  for (std::string level : {"debug", "info"}) {
    conf.App.LogLevel = level;
    auto mw = makePublicLogger(conf);
    ASSERT_TRUE(mw.has_value());
    // Keeps a copy of the real standard error, so that it can be put back before the check and
    // gtest's own output is not swallowed.
    const int saved = ::dup(STDERR_FILENO);
    // Truncating matters in the second round: the line from the debug round would otherwise still
    // be there and make the info round fail.
    const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    Exchange ex("GET", "/x");
    ex.Run({*mw});
    ::dup2(saved, STDERR_FILENO);
    ::close(fd);
    ::close(saved);
    // One comparison covers both levels: the quoted path must be found for debug and must be
    // absent for info.
    EXPECT_EQ(readFile(err_path).find("\"/x\"") != std::string::npos, level == "debug") << level;
  }
}

TEST(RecoveryTest, FaultBecomes500WithAMaskedReport) {
  std::string report;
  // The layer hands its report to this function. The text is copied into `report`, because a view
  // need not outlive the call.
  auto recovery = Recovery([&](std::string_view text) { report = text; });
  Exchange ex("POST", "/v1/put_doc");
  ex.req.headers.Add("Authorization", "Bearer secret1");
  ex.req.headers.Add("access_token", "secret2");
  ex.req.headers.Add("X-Other", "visible");
  // Counts runs of the handler placed after the one that throws; it must stay at 0.
  int after = 0;
  ex.Run({recovery,
          [](http::Context& c) {
            c.Header("X-Set", "1");
            throw http::Fault{"it broke"};
          },
          [&](http::Context&) { ++after; }});
  EXPECT_EQ(ex.res.status, 500);
  EXPECT_EQ(ex.res.body, "");
  EXPECT_EQ(after, 0);
  EXPECT_THAT(report, HasSubstr("POST /v1/put_doc HTTP/1.1\r\n"));
  // Headers that carry credentials keep their name, but their value becomes "*". Other headers are
  // reported in full, which helps to trace a fault.
  EXPECT_THAT(report, HasSubstr("Authorization: *\r\n"));
  EXPECT_THAT(report, HasSubstr("access_token: *\r\n"));
  EXPECT_THAT(report, HasSubstr("X-Other: visible\r\n"));
  EXPECT_THAT(report, HasSubstr("it broke"));
  // Both header values contain "secret", so this one search covers the two of them.
  EXPECT_EQ(report.find("secret"), std::string::npos);

  // Once the head is out the status stays.
  Exchange late;
  // This handler has already answered when it throws, so the 400 can no longer be changed. It also
  // throws a standard exception, which shows that recovery is not limited to http::Fault.
  late.Run({recovery, [](http::Context& c) {
              c.Data(400, http::kJSONContentType, "{}");
              throw std::runtime_error("late");
            }});
  EXPECT_EQ(late.res.status, 400);
}

TEST(CORSTest, Policy) {
  // Only a preflight from another host is answered by the layer itself, with 204 and without
  // running the handler. The OPTIONS case with the same host but https still reaches the handler,
  // so the scheme alone does not make a request cross-origin. The maximum age is in seconds: 43200
  // is 12 hours.
  struct Case {
    std::string method, origin;
    bool handler_runs;
    int status;
    std::string allow_origin, max_age;
  } cases[] = {
      {"GET", "", true, 200, "", ""},
      {"POST", "http://node.test", true, 200, "", ""},  // same host is not cross-origin
      {"OPTIONS", "https://node.test", true, 200, "", ""},
      {"GET", "http://other.site", true, 200, "*", ""},
      {"OPTIONS", "http://other.site", false, 204, "*", "43200"},
  };
  for (const Case& c : cases) {
    Exchange ex(c.method, "/v1/put_doc");
    if (!c.origin.empty()) ex.req.headers.Add("Origin", c.origin);
    bool ran = false;
    ex.Run({CORS, [&](http::Context& ctx) {
              ran = true;
              ctx.Data(200, http::kPlainContentType, "x");
            }});
    EXPECT_EQ(ran, c.handler_runs) << c.method << " " << c.origin;
    EXPECT_EQ(ex.res.status, c.status) << c.method << " " << c.origin;
    EXPECT_EQ(ex.res.headers.Get("Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_EQ(ex.res.headers.Get("Access-Control-Max-Age"), c.max_age);
    // The lists of methods and headers are checked only for the preflight, the one case here in
    // which the handler does not run.
    if (!c.handler_runs) {
      EXPECT_EQ(ex.res.headers.Get("Access-Control-Allow-Methods"),
                "GET,POST,PUT,PATCH,DELETE,HEAD");
      EXPECT_EQ(ex.res.headers.Get("Access-Control-Allow-Headers"),
                "Origin,Content-Length,Content-Type");
    }
  }
}

// One test for the process-wide metrics, which start once per process.
TEST(PromMetricTest, FaultsBeforeStartThenCountsWithLabels) {
  // Metrics that were never started are a fault of the process: the handler does not run and
  // the request ends as a fault does.
  Exchange early("GET", "/v1/x");
  bool ran = false;
  early.Run({promMetric, [&](http::Context&) { ran = true; }});
  EXPECT_FALSE(ran);
  EXPECT_EQ(early.res.status, 500);

  // Port 0 lets the system pick a free one, so the test cannot clash with another process.
  ASSERT_TRUE(metrics::Start(metrics::Config{"127.0.0.1:0", "norvask", {}, {}}));
  Exchange put("PUT", "/v1/put_doc?q=1");
  // No handler follows, so the status is set by hand for the layer to read. With no envelope code
  // recorded, the code label is "0".
  put.res.status = 404;
  put.Run({promMetric});
  Exchange err("POST", "/v1/create_schema");
  // The envelope code and the HTTP status are separate labels: this request counts as code 505
  // with status 200.
  err.Run({promMetric, [](http::Context& c) { response::Error(c, 505, ""); }});
  Exchange other("GET", "/v1/y");
  other.Run({promMetric, [](http::Context& c) {
               // A value of the wrong type under the code key must not break the layer; the
               // request counts as code "0".
               c.Set(std::string(response::kCodeKey), std::string("not a code"));
               c.Data(200, http::kPlainContentType, "");
             }});

  const std::string text = metrics::TextExposition(metrics::DefaultRegistry().Gather());
  // The exposition lists labels by name.
  for (
      std::string_view want : {
          "# HELP norvask_apiserver_request_count Count request num",
          R"(norvask_apiserver_request_count{code="0",method="PUT",path="/v1/put_doc",status="404"} 1)",
          R"(norvask_apiserver_request_count{code="505",method="POST",path="/v1/create_schema",status="200"} 1)",
          R"(norvask_apiserver_request_count{code="0",method="GET",path="/v1/y",status="200"} 1)",
          R"(norvask_apiserver_request_latency_count{code="0",method="PUT",path="/v1/put_doc",status="404"} 1)",
      }) {
    // The expected path labels have no query: "?q=1" is left out of the series for the PUT
    // request.
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }

  // Through the router the path label is the route: a pattern for routes with parameters, one
  // fixed label for every request that matches none, so no client can add series at will.
  http::Router router;
  router.Use(promMetric);
  router.Handle("GET", "/v1/chain/:method",
                [](http::Context& c) { c.Data(200, http::kJSONContentType, "{}"); });
  router.Handle("GET", "/v1/get_schema",
                [](http::Context& c) { c.Data(200, http::kJSONContentType, "{}"); });
  // The first two targets share one pattern and give a count of 2. The two random paths and
  // "/v1/chain/a/b", which has one segment too many for the pattern, match no route and give 3
  // under the fixed label.
  for (std::string target : {"/v1/chain/status", "/v1/chain/block?height=1", "/v1/get_schema",
                             "/random/1", "/random/2", "/v1/chain/a/b"}) {
    Exchange ex("GET", target);
    router.Serve(ex.req, ex.res);
  }
  // Counters only grow, so the totals are exact because the requests before the router used other
  // path labels.
  const std::string after = metrics::TextExposition(metrics::DefaultRegistry().Gather());
  for (std::string_view want : {
           R"(norvask_apiserver_request_count{code="0",method="GET",path="/v1/chain/:method",status="200"} 2)",
           R"(norvask_apiserver_request_count{code="0",method="GET",path="/v1/get_schema",status="200"} 1)",
           R"(norvask_apiserver_request_count{code="0",method="GET",path="<unmatched>",status="404"} 3)",
       }) {
    EXPECT_NE(after.find(want), std::string::npos) << want;
  }
  // The raw paths must not appear at all, since each new path would otherwise become a series of
  // its own.
  EXPECT_EQ(after.find("/random"), std::string::npos);
  EXPECT_EQ(after.find("/v1/chain/status"), std::string::npos);
}

}  // namespace
}  // namespace norvask::api
