#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http_test_util.h"
#include "httpclient/async_client.h"
#include "httpclient/origin_client.h"

namespace norvask::httpclient {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The two clients behind one face: libcurl's on its own thread, or the origin client on a loop
// of the test's own, as the API server's loop would run it.
class Client {
 public:
  virtual ~Client() = default;
  virtual void Do(AsyncRequest req, AsyncClient::Callback done) = 0;
};

class Curl : public Client {
 public:
  void Do(AsyncRequest req, AsyncClient::Callback done) override {
    client_.Do(std::move(req), std::move(done));
  }
  size_t InFlight() const { return client_.InFlight(); }

 private:
  AsyncClient client_;
};

class OnLoop : public Client {
 public:
  explicit OnLoop(const std::string& origin) : work_(loop_.get_executor()) {
    client_ = OriginClient::New(loop_, origin);
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~OnLoop() override {
    client_->Stop();
    work_.reset();
    loop_.stop();
    thread_.join();
  }
  void Do(AsyncRequest req, AsyncClient::Callback done) override {
    EXPECT_TRUE(client_->Serves(req.url)) << req.url;
    client_->Do(std::move(req), std::move(done));
  }
  OriginClient& Origin() { return *client_; }

 private:
  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<OriginClient> client_;
  std::thread thread_;
};

AsyncOutcome run(Client& client, AsyncRequest req) {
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

  explicit Peer(std::string other_origin = "", http::ServerOptions options = {}) {
    router.Handle("GET", "/ok", [this](http::Context& c) {
      note(c);
      c.Data(200, http::kPlainContentType, "hello");
    });
    // The method, the headers a client sent and the body.
    router.Handle("PUT", "/echo", [this](http::Context& c) {
      note(c);
      std::string text = c.request.method + "\n";
      for (const http::Header& h : c.request.headers.All()) {
        text += h.name + "=" + h.value + "\n";
      }
      c.Data(200, http::kPlainContentType, text + c.request.body);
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
    served = std::make_unique<testing::Served>(router, options);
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

class BothClients : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<Client> For(const std::string& origin) {
    if (GetParam()) return std::make_unique<OnLoop>(origin);
    return std::make_unique<Curl>();
  }
};

TEST_P(BothClients, AnswersLimitsAndRedirects) {
  Peer other;
  Peer peer(other.served->URL());
  auto owned = For(peer.served->URL());
  Client& client = *owned;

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

  // The caller counts what the answer makes it hold; refused room, the request ends held back.
  AsyncRequest held = get(peer.served->URL("/big"));
  uint64_t asked = 0;
  held.hold = [&asked](uint64_t bytes) {
    asked = std::max(asked, bytes);
    return bytes <= 512;
  };
  auto no_room = run(client, held);
  ASSERT_FALSE(no_room.result.has_value());
  EXPECT_TRUE(no_room.held_back);
  EXPECT_FALSE(no_room.too_large);
  EXPECT_GT(asked, 512u);

  // On the same origin a 302 is followed, the POST turning into a GET.
  AsyncRequest moved = get(peer.served->URL("/moved"));
  moved.method = "POST";
  moved.body = "payload";
  moved.follow_same_origin = true;
  auto followed = run(client, moved);
  ASSERT_TRUE(followed.result.has_value()) << followed.result.error().Message();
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
  auto closed = For("http://127.0.0.1:1");
  auto refused = run(*closed, get("http://127.0.0.1:1/x"));
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_FALSE(refused.sent);
  EXPECT_FALSE(refused.timed_out);
  EXPECT_THAT(refused.result.error().Message(), ::testing::StartsWith("GET http://127.0.0.1:1/x: "));
  peer.Release();

  // Only the headers given go out (with Host and the body's length), an empty one included.
  AsyncRequest put = get(peer.served->URL("/echo"));
  put.method = "PUT";
  put.body = "body";
  put.bare_headers = true;
  put.headers = {"X-One: 1", "X-Empty;"};
  auto echoed = run(client, put);
  ASSERT_TRUE(echoed.result.has_value());
  EXPECT_THAT(echoed.result->body, ::testing::StartsWith("PUT\n"));
  EXPECT_THAT(echoed.result->body, HasSubstr("X-One=1\n"));
  EXPECT_THAT(echoed.result->body, HasSubstr("X-Empty=\n"));
  EXPECT_THAT(echoed.result->body, HasSubstr("Content-Length=4\n"));
  EXPECT_THAT(echoed.result->body, ::testing::Not(HasSubstr("Accept")));
  EXPECT_THAT(echoed.result->body, EndsWith("\nbody"));
}

// Hundreds of calls wait at once on one thread of the client, and a new call is answered while
// they wait.
TEST_P(BothClients, ManyWaitingCallsHoldNoThread) {
  Peer peer;
  auto owned = For(peer.served->URL());
  Client& client = *owned;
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
  if (auto* curl = dynamic_cast<Curl*>(&client)) {
    EXPECT_EQ(curl->InFlight(), static_cast<size_t>(kHeld));
  }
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

INSTANTIATE_TEST_SUITE_P(Clients, BothClients, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnLoop" : "Curl"; });

// Connections are kept between requests; one the peer closed while it sat idle is replaced
// without the caller seeing an error.
TEST(OriginClientTest, ReusesConnectionsAndReplacesClosedOnes) {
  http::ServerOptions options;
  options.idle_timeout = 100ms;
  Peer peer("", options);
  OnLoop client(peer.served->URL());
  for (int round = 0; round < 3; ++round) {
    auto ok = run(client, get(peer.served->URL("/ok")));
    ASSERT_TRUE(ok.result.has_value()) << round << ": " << ok.result.error().Message();
    EXPECT_EQ(ok.result->body, "hello");
    EXPECT_EQ(client.Origin().Idle(), 1u);
    std::this_thread::sleep_for(300ms);  // the peer closes the idle connection
  }
  EXPECT_EQ(peer.seen.size(), 3u);
  // A base that is not plain http with a bare authority is left to the other client.
  boost::asio::io_context loop;
  for (const char* base : {"https://127.0.0.1:1", "http://user:pw@127.0.0.1:1", "tcp://a:1",
                           "http://:80", "http://a:b"}) {
    EXPECT_EQ(OriginClient::New(loop, base), nullptr) << base;
  }
  auto other = OriginClient::New(loop, "http://[::1]:8080/rpc");
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->Serves("http://[::1]:8080/rpc/status?x=1"));
  EXPECT_FALSE(other->Serves("http://[::1]:80800/status"));
  EXPECT_FALSE(other->Serves("http://[::1]:8080@evil/status"));
}

// An upstream on loopback that answers one request with `head` and then sends `unit` over and
// over until the client goes away or `most` bytes are out.
class StreamingUpstream {
 public:
  StreamingUpstream(std::string head, std::string unit, size_t most) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, head = std::move(head), unit = std::move(unit), most] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{.tv_sec = 10, .tv_usec = 0};  // a client that stops reading ends the test
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      while (open && sent_ < most) {
        const ssize_t n = ::send(fd, unit.data(), unit.size(), MSG_NOSIGNAL);
        open = n > 0;
        if (open) sent_ += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  ~StreamingUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t Sent() const { return sent_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// Every byte of an upstream's answer counts against the cap, its chunk framing included: a
// hostile upstream's endless chunk-size line or trailer ends the call as too large, long before
// it is done sending, and the connection is not kept.
TEST(OriginClientTest, ChunkFramingCountsAgainstTheAnswerCap) {
  constexpr std::string_view kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr size_t kMost = 10 << 20;
  const std::string head(kChunked);
  const struct {
    std::string name, head, unit;
    size_t cap;
    std::string error;  // how the message ends
  } cases[] = {
      {"endless extension", head + "1;", std::string(64 << 10, 'e'), 1 << 20,
       ": chunk-size line longer than 4096 bytes"},
      {"endless trailer field", head + "3\r\nabc\r\n0\r\nX-T: ", std::string(64 << 10, 't'),
       1 << 20, ": trailer larger than 65536 bytes"},
      {"endless trailer", head + "0\r\n", "X-T: t\r\n", 1 << 20,
       ": trailer larger than 65536 bytes"},
      // Each chunk carries one byte of data: the body stays small while the answer does not.
      {"framing past the cap", head, "1;ext=0123456789\r\nx\r\n", 4096,
       ": answer larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    StreamingUpstream upstream(c.head, c.unit, kMost);
    OnLoop client(upstream.URL());
    AsyncRequest req = get(upstream.URL() + "/");
    req.max_answer = c.cap;
    auto out = run(client, req);
    ASSERT_FALSE(out.result.has_value()) << c.name;
    EXPECT_TRUE(out.too_large) << c.name;
    EXPECT_THAT(out.result.error().Message(), EndsWith(c.error)) << c.name;
    EXPECT_EQ(client.Origin().Idle(), 0u) << c.name;
    client.Origin().Stop();
    EXPECT_LT(upstream.Sent(), kMost) << c.name;
  }
  // Extensions and a trailer within the limits are read past; the trailer is no part of the body.
  StreamingUpstream fine(head + "3;a=b\r\nabc\r\n2;c\r\nde\r\n0;x\r\nX-T: t\r\n\r\n", "", 0);
  OnLoop client(fine.URL());
  AsyncRequest req = get(fine.URL() + "/");
  req.max_answer = 1024;
  auto out = run(client, req);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().Message();
  EXPECT_EQ(out.result->body, "abcde");
}

// An upstream on loopback that answers each request head it reads with script(connection,
// request on that connection, request line), both counted from 0, sent as it is, whatever it
// holds; connections stay open until the client closes them. Requests carry no body.
class ScriptedUpstream {
 public:
  using Script = std::function<std::string(int connection, int request, const std::string& line)>;

  explicit ScriptedUpstream(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        const int n = static_cast<int>(fds_.size());
        fds_.push_back(fd);
        serving_.emplace_back([this, fd, n] { serve(fd, n); });
      }
    });
  }
  ~ScriptedUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : serving_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "<connection> <request line>" of every request read, in order.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve(int fd, int connection) {
    std::string in;
    char buf[4096];
    for (int request = 0;; ++request) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string line = in.substr(0, in.find("\r\n"));
      in.erase(0, end + 4);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(std::to_string(connection) + " " + line);
      }
      const std::string answer = script_(connection, request, line);
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;               // guarded by mu_
  std::vector<std::thread> serving_;   // guarded by mu_
  std::vector<std::string> seen_;      // guarded by mu_
};

constexpr std::string_view kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// A HEAD answer names the length of a body it does not carry: the client reads no body, keeps the
// connection, and the next request on it gets its own answer.
TEST(OriginClientTest, HeadAnswersLeaveTheConnectionInStep) {
  ScriptedUpstream upstream([](int, int, const std::string& line) {
    if (line.starts_with("HEAD ")) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    return std::string(kHello);
  });
  OnLoop client(upstream.URL());
  AsyncRequest head = get(upstream.URL() + "/status");
  head.method = "HEAD";
  head.timeout = 2s;
  auto out = run(client, head);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().Message();
  EXPECT_EQ(out.result->status, 200);
  EXPECT_EQ(out.result->body, "");
  EXPECT_EQ(client.Origin().Idle(), 1u);
  auto next = run(client, get(upstream.URL() + "/status"));
  ASSERT_TRUE(next.result.has_value()) << next.result.error().Message();
  EXPECT_EQ(next.result->body, "hello");
  EXPECT_THAT(upstream.Seen(), ::testing::ElementsAre("0 HEAD /status HTTP/1.1",
                                                      "0 GET /status HTTP/1.1"));
}

// A connection that switched protocols (101, or a tunnel after a 2xx to CONNECT) is closed, never
// given to the next request, whose answer on it would be the other protocol's bytes; interim
// answers are read past and leave the connection in step.
TEST(OriginClientTest, SwitchedConnectionsAreNeverReused) {
  // A WebSocket close frame: what the next request would read on a switched connection.
  const std::string frame("\x88\x02\x03\xe8", 4);
  const struct {
    std::string name, method, first;  // the first answer on a connection
    int status;
    std::string body;
    size_t connections;  // that the two requests took
  } cases[] = {
      {"101", "GET", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\n\r\n", 101, "", 2},
      {"CONNECT", "CONNECT", "HTTP/1.1 200 Connection established\r\n\r\n", 200, "", 2},
      {"interim", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
                         "Link: </x>\r\n\r\n" + std::string(kHello), 200, "hello", 1},
  };
  for (const auto& c : cases) {
    // The first connection answers as the case has it, then (switched) in the other protocol;
    // any later connection plain HTTP.
    ScriptedUpstream upstream([&](int connection, int request, const std::string&) {
      if (connection > 0) return std::string(kHello);
      if (request == 0) return c.first;
      return c.connections == 1 ? std::string(kHello) : frame;
    });
    OnLoop client(upstream.URL());
    AsyncRequest first = get(upstream.URL() + "/websocket");
    first.method = c.method;
    auto out = run(client, first);
    ASSERT_TRUE(out.result.has_value()) << c.name << ": " << out.result.error().Message();
    EXPECT_EQ(out.result->status, c.status) << c.name;
    EXPECT_EQ(out.result->body, c.body) << c.name;
    EXPECT_EQ(client.Origin().Idle(), c.connections == 1 ? 1u : 0u) << c.name;
    auto next = run(client, get(upstream.URL() + "/status"));
    ASSERT_TRUE(next.result.has_value()) << c.name << ": " << next.result.error().Message();
    EXPECT_EQ(next.result->body, "hello") << c.name;
    const auto seen = upstream.Seen();
    ASSERT_EQ(seen.size(), 2u) << c.name;
    EXPECT_EQ(seen[1], std::to_string(c.connections - 1) + " GET /status HTTP/1.1") << c.name;
  }
  // Interim answers without end are not read forever.
  ScriptedUpstream endless([](int, int, const std::string&) {
    std::string a;
    for (int i = 0; i < 6; ++i) a += "HTTP/1.1 103 Early Hints\r\n\r\n";
    return a + std::string(kHello);
  });
  OnLoop client(endless.URL());
  auto out = run(client, get(endless.URL() + "/"));
  ASSERT_FALSE(out.result.has_value());
  EXPECT_THAT(out.result.error().Message(), EndsWith(": too many 1xx informational answers"));
}

// A redirect is followed only to a Location written as a URI reference: one with a space, a
// control character, a byte beyond ASCII or a broken escape would go into the request line as it
// is, so the redirect is the answer instead.
TEST(OriginClientTest, RedirectsOnlyToWellFormedLocations) {
  const struct {
    std::string location;
    bool followed;
  } cases[] = {
      {"/ok?q=a%20b", true},
      {"ok", true},
      {"/a b", false},
      {"/a\tb", false},
      {"/caf\xc3\xa9", false},
      {"/a%zz", false},
      {"/a%2", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ScriptedUpstream upstream([&](int, int, const std::string& line) {
      if (!line.starts_with("GET /moved ")) return std::string(kHello);
      return "HTTP/1.1 302 Found\r\nLocation: " + c.location +
             "\r\nContent-Length: 5\r\n\r\nmoved";
    });
    OnLoop client(upstream.URL());
    AsyncRequest moved = get(upstream.URL() + "/moved");
    moved.follow_same_origin = true;
    auto out = run(client, moved);
    ASSERT_TRUE(out.result.has_value()) << c.location << ": " << out.result.error().Message();
    EXPECT_EQ(out.result->status, c.followed ? 200 : 302) << c.location;
    EXPECT_EQ(upstream.Seen().size(), c.followed ? 2u : 1u) << c.location;
  }
}

}  // namespace
}  // namespace norvask::httpclient
