/*
 * Runs two table-driven tests, one over the parsing of request targets and one over building the
 * URL a request is relayed to. The first compares the decoded path, the raw path, the query and
 * the host of each accepted target. The second checks PathAfter, which cuts a prefix off a raw
 * path, and then UpstreamURL, which joins a base, a path and a query.
 */
#include <gtest/gtest.h>

#include "http/target.h"

namespace norvask::http {
namespace {

TEST(RequestTargetTest, FormsAndRefusals) {
  struct Case {
    std::string_view target;
    bool ok;
    // Compared only when ok is true. raw_path keeps its escapes: "/a%2Fb" has path "/a/b".
    std::string_view path, raw_path, raw_query, host;
  };
  // The NUL row passes its length, 4, because a view built from the bare literal would end at
  // "/a".
  const Case cases[] = {
      {"/v1/chain/status", true, "/v1/chain/status", "/v1/chain/status", "", ""},
      {"/v1/search?index=a%20b&x", true, "/v1/search", "/v1/search", "index=a%20b&x", ""},
      {"/a%2Fb", true, "/a/b", "/a%2Fb", "", ""},
      // The authority of an absolute form never becomes part of the path.
      {"http://aa@127.0.0.1:9/v1/chain/status", true, "/v1/chain/status", "/v1/chain/status", "",
       "aa@127.0.0.1:9"},
      {"http://h:1?x=1", true, "/", "/", "x=1", "h:1"},
      {"https://h", true, "/", "/", "", "h"},
      {"//evil/v1/chain/status", true, "//evil/v1/chain/status", "//evil/v1/chain/status", "", ""},
      {"*", true, "*", "*", "", ""},
      {"h:1", false, "", "", "", ""},
      {"://h/x", false, "", "", "", ""},
      {"/a%zz", false, "", "", "", ""},
      {"/a#frag", false, "", "", "", ""},
      {"/a b", false, "", "", "", ""},
      {std::string_view("/a\0b", 4), false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto t = ParseRequestTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    // A refused target has no fields to read.
    if (!t) continue;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->raw_path, c.raw_path) << c.target;
    EXPECT_EQ(t->raw_query, c.raw_query) << c.target;
    EXPECT_EQ(t->host, c.host) << c.target;
  }
}

TEST(RequestTargetTest, TheRelayedURLKeepsTheConfiguredHost) {
  struct Case {
    std::string_view raw_path;
    // Empty means the path is exactly the prefix; nullopt means the prefix doesn't match whole
    // segments, as with "chainx". Segments match decoded: "%63hain" is "chain".
    std::optional<std::string_view> rest;
  };
  const Case after[] = {
      {"/v1/chain/status", "/status"},
      {"/v1/%63hain/block", "/block"},
      {"/v1/chain", ""},
      {"/v1/chainx/status", std::nullopt},
      {"/v2/chain/status", std::nullopt},
      {"v1/chain/status", std::nullopt},
  };
  for (const Case& c : after) {
    auto rest = PathAfter(c.raw_path, {"v1", "chain"});
    EXPECT_EQ(rest, c.rest) << c.raw_path;
  }

  struct URLCase {
    std::string_view base, path, query;
    std::optional<std::string_view> url;
  };
  // Accepted tcp and https bases both come out as http.
  const URLCase urls[] = {
      {"tcp://127.0.0.1:26657", "/status", "", "http://127.0.0.1:26657/status"},
      {"https://tm:1", "/block", "height=5", "http://tm:1/block?height=5"},
      {"http://tm:1", "/@evil:80/x", "", "http://tm:1/@evil:80/x"},
      {"http://tm:1", "/a b", "", std::nullopt},
      {"http://tm:1", "/a", "q=#", std::nullopt},
      {"http://tm:1", "/a%zz", "", std::nullopt},
      {"127.0.0.1:26657", "/status", "", std::nullopt},
  };
  for (const URLCase& c : urls) {
    auto url = UpstreamURL(c.base, c.path, c.query);
    // Stops on a mismatch, so *c.url below holds a value whenever url does.
    ASSERT_EQ(url.has_value(), c.url.has_value()) << c.base << c.path;
    if (url) {
      EXPECT_EQ(*url, *c.url);
    }
  }
}

}  // namespace
}  // namespace norvask::http
