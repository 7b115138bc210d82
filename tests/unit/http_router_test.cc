/*
 * Drives the router, the handler chain, the header list and the path unescaper by direct calls
 * rather than through a listening server. Router cases share one fixture: each request goes
 * through its middleware, which logs to a trace, and the tests compare that trace with the
 * response to tell which requests entered the chain. The trace grows across requests, so a loop
 * over cases has to empty it before each one.
 */
#include <gtest/gtest.h>

#include "http/http.h"
#include "http_test_util.h"

namespace norvask::http {
namespace {

using testing::Exchange;

// A router whose middleware records that it ran and whose routes answer their own name.
struct Fixture {
  Router router;
  std::vector<std::string> trace;

  Fixture() {
    // The lambda keeps a pointer to this fixture, so a copied or moved fixture would still log to
    // the old one's trace. The status is read after Next returns, when the route or the not-found
    // answer has set it.
    router.Use([this](Context& c) {
      trace.push_back("mw-in");
      c.Next();
      trace.push_back("mw-out " + std::to_string(c.StatusCode()));
    });
    // The inner lambda copies the name, since the parameter is gone by the time a request runs the
    // handler.
    auto answer = [](std::string name) {
      return [name](Context& c) { c.Data(200, kPlainContentType, name); };
    };
    router.Handle("GET", "/v1/search", answer("get-search"));
    router.Handle("POST", "/v1/search", answer("post-search"));
    router.Handle("POST", "/v1/put_doc", answer("put"));
    router.Handle("GET", "/v1/chain/:method", answer("chain"));
    router.Handle("POST", "/v1/chain/:method", answer("chain"));
  }

  // Returns a copy because the exchange ends with this call.
  Response serve(std::string method, std::string target) {
    Exchange ex(std::move(method), std::move(target));
    router.Serve(ex.req, ex.res);
    return ex.res;
  }
};

TEST(RouterTest, RoutesByMethodAndPath) {
  Fixture f;
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/search?q=1", 200, "get-search"},
      {"POST", "/v1/search", 200, "post-search"},
      {"GET", "/v1/chain/status", 200, "chain"},
      {"POST", "/v1/chain/broadcast_tx_sync", 200, "chain"},
      // A known path with a method it does not take, an empty parameter, deeper paths.
      {"PUT", "/v1/put_doc", 404, "404 page not found"},
      {"GET", "/v1/chain/", 404, "404 page not found"},
      {"GET", "/v1/chain/a/b", 404, "404 page not found"},
      {"GET", "/", 404, "404 page not found"},
      {"CONNECT", "/v1/put_doc/", 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    f.trace.clear();
    const Response r = f.serve(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    // The middleware runs for routes and for the not-found answer alike.
    EXPECT_EQ(f.trace, (std::vector<std::string>{"mw-in", "mw-out " + std::to_string(c.status)}))
        << c.method << " " << c.target;
  }
  EXPECT_EQ(f.serve("PUT", "/v1/put_doc").headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(RouterTest, TrailingSlashRedirectsWithoutTheMiddleware) {
  Fixture f;
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/v1/search/", 301, "/v1/search"},
      {"POST", "/v1/put_doc/", 307, "/v1/put_doc"},
      {"GET", "/v1/chain/status/?height=1", 301, "/v1/chain/status?height=1"},
      // Only a route of the request's own method counts.
      {"GET", "/v1/put_doc/", 404, ""},
  };
  for (const Case& c : cases) {
    f.trace.clear();
    const Response r = f.serve(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.headers.Get("Location"), c.location) << c.target;
    // Just the 404 row enters the chain and leaves a trace; a redirect is answered before any
    // middleware. GET gets 301, while POST gets 307, which obliges the client to repeat the method
    // and body.
    EXPECT_EQ(f.trace.empty(), c.status != 404) << c.target;
  }
}

TEST(ContextTest, MiddlewareOrderAbortAndCommittedStatus) {
  std::vector<std::string> trace;
  Exchange ex;
  ex.Run({
      [&](Context& c) {
        trace.push_back("a");
        c.Next();
        trace.push_back("a-after");
      },
      [&](Context&) {
        trace.push_back("b");  // returns without Next: the chain still goes on
      },
      [&](Context& c) {
        trace.push_back("c");
        c.AbortWithStatus(204);
        c.Status(500);  // too late: the head is committed
      },
      [&](Context&) { trace.push_back("never"); },
  });
  // "a-after" comes last because the first handler's Next returns only once "b" and "c" have run
  // and the abort has cut off the fourth.
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "c", "a-after"}));
  EXPECT_EQ(ex.res.status, 204);
  EXPECT_TRUE(ex.ctx->IsAborted());
}

TEST(HeadersTest, CaseInsensitiveOrderedFields) {
  Headers h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  h.Add("B", "3");
  EXPECT_EQ(h.Get("X-a"), "1");
  // Set replaces both spellings with one field placed at the end: three fields become two, and B
  // moves to index 0.
  h.Set("X-A", "9");
  ASSERT_EQ(h.All().size(), 2u);
  EXPECT_EQ(h.All()[0].name, "B");
  EXPECT_EQ(h.Get("x-A"), "9");
  EXPECT_EQ(h.Find("missing"), nullptr);
}

TEST(UnescapePathTest, Escapes) {
  std::string out;
  EXPECT_TRUE(UnescapePath("/v1/put%5Fdoc%20x", out));
  EXPECT_EQ(out, "/v1/put_doc x");
  // In turn: no digit after the percent sign, one digit, and two characters that are not hex.
  for (std::string_view bad : {"/a%", "/a%4", "/a%zz"}) EXPECT_FALSE(UnescapePath(bad, out)) << bad;
}

}  // namespace
}  // namespace norvask::http
