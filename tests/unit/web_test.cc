/*
 * Exercises the embedded web files by passing requests straight to a router, with no socket
 * involved. Each test builds a router through Register and reads status, headers and body from the
 * response that serve returns. Together they cover content and types, the links inside the page,
 * unknown paths and ETag revalidation.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>
#include <sstream>
#include <string>

#include "http/http.h"
#include "http_test_util.h"
#include "web/web.h"

namespace norvask::web {
namespace {

using testing::Exchange;

http::Response serve(const http::Router& r, std::string target, std::string if_none_match = "") {
  Exchange ex("GET", std::move(target));
  // An empty argument means that the header is not sent at all, which differs from sending it with
  // an empty value.
  if (!if_none_match.empty()) ex.req.headers.Add("If-None-Match", if_none_match);
  r.Serve(ex.req, ex.res);
  return ex.res;
}

// Gives an empty string when the variable is unset or empty, or when the file can't be opened. The
// caller then leaves out the byte comparison, so the test can also run without a source tree.
std::string sourceFile(const std::string& rel) {
  const char* root = std::getenv("NORVASK_SOURCE_DIR");
  if (root == nullptr || *root == '\0') return {};
  std::ifstream in(std::string(root) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

http::Router router() {
  http::Router r;
  Register(r);
  return r;
}

TEST(WebTest, ServesTheEmbeddedFilesWithTheirTypes) {
  const http::Router r = router();
  struct Case {
    std::string target;
    std::string source;
    std::string type;
  };
  for (const Case& c : {
           Case{"/", "src/web/assets/index.html", "text/html; charset=utf-8"},
           Case{"/ui/app.js", "src/web/assets/app.js", "text/javascript; charset=utf-8"},
           Case{"/ui/style.css", "src/web/assets/style.css", "text/css; charset=utf-8"},
           Case{"/v1/openapi.json", "docs/openapi.json", "application/json; charset=utf-8"},
       }) {
    SCOPED_TRACE(c.target);
    const http::Response res = serve(r, c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(res.headers.Get("ETag").empty());
    // The bytes of the source tree, not a stale or cut copy.
    const std::string want = sourceFile(c.source);
    if (!want.empty()) {
      EXPECT_EQ(res.body, want);
    }
    EXPECT_FALSE(res.body.empty());
    // Only the page runs scripts, and only its own.
    EXPECT_EQ(res.headers.Find("Content-Security-Policy") != nullptr, c.target == "/");
  }
  EXPECT_NE(serve(r, "/").headers.Get("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);
}

TEST(WebTest, ThePageReferencesOnlyServedFiles) {
  const http::Router r = router();
  const std::string page = serve(r, "/").body;
  // Every src="..." and href="..." of the page (a plain scan: std::regex trips GCC 12's
  // uninitialised-use warning under the optimised sanitizer build).
  std::vector<std::string> targets;
  // The leading space keeps longer attribute names such as data-src from matching.
  for (std::string_view attr : {" src=\"", " href=\""}) {
    for (size_t at = page.find(attr); at != std::string::npos; at = page.find(attr, at + 1)) {
      // For ` src="/ui/app.js"` the attribute text is 6 characters long, so start lands on the
      // slash and the target runs up to the closing quote.
      const size_t start = at + attr.size();
      const size_t end = page.find('"', start);
      ASSERT_NE(end, std::string::npos);
      targets.push_back(page.substr(start, end - start));
    }
  }
  int local = 0;
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    if (target.starts_with("data:")) continue;  // inline, fetched from nowhere
    ASSERT_TRUE(target.starts_with("/")) << "nothing is fetched from elsewhere";
    EXPECT_EQ(serve(r, target).status, 200);
    ++local;
  }
  // Guards against a scan that finds nothing, in which case the loop above would pass without
  // checking a single file.
  EXPECT_GE(local, 2);
}

TEST(WebTest, UnknownFilesAreNotFound) {
  const http::Router r = router();
  // Files that do exist are also refused under the wrong path: the page answers at "/" and the API
  // description under /v1, not under /ui. The last target tries to climb out of the folder with an
  // encoded slash.
  for (const char* target :
       {"/ui/nope.js", "/ui/index.html", "/ui/openapi.json", "/ui/..%2fweb.h"}) {
    SCOPED_TRACE(target);
    const http::Response res = serve(r, target);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, http::kNotFoundBody);
  }
}

TEST(WebTest, ConditionalRequestsAnswerNotModified) {
  const http::Router r = router();
  const std::string etag = serve(r, "/ui/app.js").headers.Get("ETag");
  ASSERT_TRUE(etag.starts_with('"') && etag.ends_with('"')) << etag;
  // Different files must carry different tags, or a tag held for one could match the other.
  EXPECT_NE(serve(r, "/ui/style.css").headers.Get("ETag"), etag);
  struct Case {
    std::string header;
    int status;
  };
  // A match counts when the tag is weak, stands in a list or is covered by "*". The last case cuts
  // off the opening quote, so `"abc"` would become `abc"`, which must not match and gets the full
  // file.
  for (const Case& c : {Case{etag, 304}, Case{"W/" + etag, 304}, Case{"\"x\", " + etag, 304},
                        Case{"*", 304}, Case{"\"x\"", 200}, Case{etag.substr(1), 200}}) {
    SCOPED_TRACE(c.header);
    const http::Response res = serve(r, "/ui/app.js", c.header);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body.empty(), c.status == 304);
    // The tag is expected on the 304 answers as well as on the full ones.
    EXPECT_EQ(res.headers.Get("ETag"), etag);
  }
}

}  // namespace
}  // namespace norvask::web
