#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "http_test_util.h"
#include "httpclient/async_client.h"

namespace norvask::httpclient {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

AsyncOutcome run(AsyncClient& client, AsyncRequest req) {
  std::promise<AsyncOutcome> p;
  auto f = p.get_future();
  client.Do(std::move(req), [&p](AsyncOutcome out) { p.set_value(std::move(out)); });
  return f.get();
}

AsyncRequest get(std::string url) {
  AsyncRequest r;
  r.method = "GET";
  r.url = std::move(url);
  r.timeout = 10s;
  return r;
}

// A peer whose "/hold" requests wait until released, so that many calls can be in flight.
struct Peer {
  std::mutex mu;
  std::vector<http::Resume> held;
  std::vector<std::string> seen;
  http::Router router;
  std::unique_ptr<testing::Served> served;

  explicit Peer(std::string other_origin = "") {
    router.Handle("GET", "/ok", [this](http::Context& c) {
      note(c);
      c.Data(200, http::kPlainContentType, "hello");
    });
    router.Handle("GET", "/big", [](http::Context& c) {
      c.Data(200, http::kPlainContentType, std::string(10000, 'x'));
    });
    router.Handle("POST", "/moved", [](http::Context& c) {
      c.Header("Location", "/ok");
      c.Data(302, http::kPlainContentType, "");
    });
    router.Handle("GET", "/away", [other_origin](http::Context& c) {
      c.Header("Location", other_origin + "/ok");
      c.Data(307, http::kPlainContentType, "elsewhere");
    });
    router.Handle("GET", "/hold", [this](http::Context& c) {
      std::lock_guard lock(mu);
      held.push_back(c.Suspend());
    });
    served = std::make_unique<testing::Served>(router);
  }
  ~Peer() { served.reset(); }
  void note(http::Context& c) {
    std::lock_guard lock(mu);
    seen.push_back(c.request.method + " " + c.request.target);
  }
  size_t Held() {
    std::lock_guard lock(mu);
    return held.size();
  }
  void Release() {
    std::lock_guard lock(mu);
    for (auto& k : held) k([](http::Context& c) { c.Data(200, http::kPlainContentType, "done"); });
    held.clear();
  }
};

TEST(AsyncClientTest, AnswersLimitsAndRedirects) {
  Peer other;
  Peer peer(other.served->URL());
  AsyncClient client;

  auto ok = run(client, get(peer.served->URL("/ok")));
  ASSERT_TRUE(ok.result.has_value()) << ok.result.error().Message();
  EXPECT_EQ(ok.result->status, 200);
  EXPECT_EQ(ok.result->body, "hello");

  AsyncRequest big = get(peer.served->URL("/big"));
  big.max_answer = 1024;
  auto too_large = run(client, big);
  ASSERT_FALSE(too_large.result.has_value());
  EXPECT_TRUE(too_large.too_large);
  EXPECT_THAT(too_large.result.error().Message(), EndsWith(": answer larger than 1024 bytes"));

  // On the same origin a 302 is followed, the POST turning into a GET.
  AsyncRequest moved = get(peer.served->URL("/moved"));
  moved.method = "POST";
  moved.body = "payload";
  moved.follow_same_origin = true;
  auto followed = run(client, moved);
  ASSERT_TRUE(followed.result.has_value());
  EXPECT_EQ(followed.result->body, "hello");

  // A redirect to another origin is the answer; the other origin hears nothing.
  AsyncRequest away = get(peer.served->URL("/away"));
  away.follow_same_origin = true;
  auto kept = run(client, away);
  ASSERT_TRUE(kept.result.has_value());
  EXPECT_EQ(kept.result->status, 307);
  EXPECT_EQ(kept.result->body, "elsewhere");
  EXPECT_TRUE(other.seen.empty());

  // Out of time after the request went out whole; refused before anything went out.
  AsyncRequest slow = get(peer.served->URL("/hold"));
  slow.timeout = 200ms;
  auto late = run(client, slow);
  ASSERT_FALSE(late.result.has_value());
  EXPECT_TRUE(late.timed_out);
  EXPECT_TRUE(late.sent);
  EXPECT_THAT(late.result.error().Message(), EndsWith(": context deadline exceeded"));
  auto refused = run(client, get("http://127.0.0.1:1/x"));
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_FALSE(refused.sent);
  EXPECT_FALSE(refused.timed_out);
  peer.Release();
}

// Hundreds of calls wait at once on one thread of the client, and a new call is answered while
// they wait.
TEST(AsyncClientTest, ManyWaitingCallsHoldNoThread) {
  Peer peer;
  AsyncClient client;
  constexpr int kHeld = 300;
  std::mutex mu;
  std::vector<AsyncOutcome> done;
  std::promise<void> all;
  for (int i = 0; i < kHeld; ++i) {
    client.Do(get(peer.served->URL("/hold")), [&](AsyncOutcome out) {
      std::lock_guard lock(mu);
      done.push_back(std::move(out));
      if (done.size() == kHeld) all.set_value();
    });
  }
  while (peer.Held() < kHeld) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(client.InFlight(), static_cast<size_t>(kHeld));
  AsyncRequest delayed = get(peer.served->URL("/ok"));
  delayed.delay = 50ms;
  auto ok = run(client, delayed);
  ASSERT_TRUE(ok.result.has_value());
  EXPECT_EQ(ok.result->body, "hello");
  peer.Release();
  all.get_future().wait();
  for (const auto& out : done) {
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->body, "done");
  }
}

}  // namespace
}  // namespace norvask::httpclient
