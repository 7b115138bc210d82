#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http_test_util.h"

namespace norvask::http {
namespace {

using testing::Fetch;
using ::testing::HasSubstr;
using testing::HeaderValue;
using testing::Served;

// A plain TCP connection for what libcurl will not send: pipelined requests, raw heads.
class RawConnection {
 public:
  // `from`: the loopback address to connect from (127.0.0.x).
  explicit RawConnection(uint16_t port, uint8_t from = 1) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000000u | from);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{.tv_sec = 30, .tv_usec = 0};  // a broken server fails the test, never hangs it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawConnection() { ::close(fd_); }
  void Send(std::string_view s) {
    EXPECT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Reads until `marker` has been seen `count` times, or the connection ends.
  std::string ReadUntil(std::string_view marker, size_t count = 1) {
    while (occurrences(marker) < count) {
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  std::string ReadAll() { return ReadUntil("\x01never\x02", 1); }
  // Sends what the peer takes of `s` now; 0 once it takes nothing (closed, or full for the
  // receive timeout).
  size_t SendSome(std::string_view s) {
    const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // What has come so far, without waiting.
  const std::string& Collect() {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  size_t occurrences(std::string_view marker) const {
    size_t n = 0;
    for (size_t at = got_.find(marker); at != std::string::npos; at = got_.find(marker, at + 1))
      ++n;
    return n;
  }
  int fd_ = -1;
  std::string got_;
};

// Echoes what the handler saw of the request.
Router echoRouter() {
  Router r;
  r.Handle("POST", "/echo/:x", [](Context& c) {
    std::string text = c.request.method + "|" + c.request.target + "|" + c.request.path + "|" +
                       c.request.raw_query + "|" + c.request.host + "|" + c.request.body + "|";
    for (const Header& h : c.request.headers.All()) {
      if (h.name.starts_with("X-")) text += h.name + "=" + h.value + ";";
    }
    c.Header("X-Remote", c.request.remote_addr);
    c.Data(200, kPlainContentType, text);
  });
  r.Handle("GET", "/hello", [](Context& c) { c.Data(200, kPlainContentType, "hello"); });
  r.Handle("HEAD", "/hello", [](Context& c) { c.Data(200, kPlainContentType, "hello"); });
  r.Handle("GET", "/throw", [](Context&) { throw Fault{"boom"}; });
  return r;
}

// Values of one name keep their order (they are kept together, as a header map keeps them).
TEST(ServerTest, RequestReachesTheHandlerWhole) {
  Router r = echoRouter();
  Served s(r);
  auto res = Fetch("POST", s.URL("/echo/a%20b?q=%41&z"), {"X-B: 2", "X-A: 1", "X-B: 3"}, "body!");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "POST|/echo/a%20b?q=%41&z|/echo/a b|q=%41&z|127.0.0.1:" +
                          std::to_string(s.Port()) + "|body!|X-B=2;X-B=3;X-A=1;");
  EXPECT_THAT(HeaderValue(res.headers, "X-Remote"), ::testing::StartsWith("127.0.0.1:"));
}

TEST(ServerTest, KeepAliveAnswersPipelinedRequestsInOrderAndHeadHasNoBody) {
  Router r = echoRouter();
  Served s(r);
  RawConnection conn(s.Port());
  conn.Send(
      "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n"
      "HEAD /hello HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /missing HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string all = conn.ReadAll();
  const size_t first = all.find("HTTP/1.1 200");
  const size_t second = all.find("HTTP/1.1 200", first + 1);
  const size_t third = all.find("HTTP/1.1 404");
  ASSERT_NE(first, std::string::npos) << all;
  ASSERT_NE(second, std::string::npos) << all;
  ASSERT_NE(third, std::string::npos) << all;
  EXPECT_LT(second, third);
  // The GET carries "hello"; the HEAD declares its length and sends nothing.
  EXPECT_EQ(all.substr(first, second - first).find("hello"),
            all.substr(first, second - first).size() - 5);
  const std::string head = all.substr(second, third - second);
  EXPECT_THAT(head, HasSubstr("Content-Length: 5"));
  EXPECT_EQ(head.find("hello"), std::string::npos);
}

TEST(ServerTest, ServerAnswersAloneForBadRequestsAndOversizedBodies) {
  Router r = echoRouter();
  int handled = 0;
  r.Handle("POST", "/count", [&](Context& c) {
    ++handled;
    c.Data(200, kPlainContentType, "counted");
  });
  Served s(r, ServerOptions{.io_threads = 1, .body_limit = 1024});
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // Refused from the declared length, before the body comes.
      {"POST /count HTTP/1.1\r\nHost: h\r\nContent-Length: 2000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      // A chunked body is refused once it passes the limit.
      {"POST /count HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
           std::string(1024, 'a') + "\r\n10\r\n" + std::string(16, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
  };
  for (const Case& c : cases) {
    RawConnection conn(s.Port());
    conn.Send(c.request);
    EXPECT_THAT(conn.ReadAll(), ::testing::StartsWith(c.status_line)) << c.request.substr(0, 40);
  }
  EXPECT_EQ(handled, 0);
  // A body at the limit is read and handled.
  EXPECT_EQ(Fetch("POST", s.URL("/count"), {}, std::string(1024, 'x')).body, "counted");
}

TEST(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Router r = echoRouter();
  Served s(r);
  RawConnection conn(s.Port());
  conn.Send(
      "POST /echo/x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_THAT(conn.ReadUntil("\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 100 Continue"));
  conn.Send("abc");
  EXPECT_THAT(conn.ReadUntil("|abc|"), HasSubstr("HTTP/1.1 200 OK"));
}

TEST(ServerTest, AFaultThatEscapesTheChainStillGetsAnAnswer) {
  Router r = echoRouter();
  Served s(r);
  auto res = Fetch("GET", s.URL("/throw"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(Fetch("GET", s.URL("/hello")).body, "hello");  // and serves on
}

// A handler waiting on a peer suspends its request, not the one event-loop thread: cheap requests
// are answered meanwhile, and the suspended one completes when resumed from another thread.
TEST(ServerTest, ASuspendedRequestDoesNotHoldBackOtherRequests) {
  std::mutex mu;
  std::vector<Resume> waiting;
  Router r;
  r.Handle("GET", "/slow", [&](Context& c) {
    std::lock_guard lock(mu);
    waiting.push_back(c.Suspend());
  });
  r.Handle("GET", "/fast", [](Context& c) { c.Data(200, kPlainContentType, "fast"); });
  Served s(r, ServerOptions{.io_threads = 1});
  std::vector<std::future<std::string>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return Fetch("GET", s.URL("/slow")).body; }));
  }
  for (;;) {  // every slow request has reached its handler
    std::lock_guard lock(mu);
    if (waiting.size() == slow.size()) break;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch("GET", s.URL("/fast")).body, "fast");
  std::thread resumer([&] {
    std::lock_guard lock(mu);
    for (Resume& k : waiting) k([](Context& c) { c.Data(200, kPlainContentType, "slow"); });
    waiting.clear();  // a Resume holds its connection, which must go before the server
  });
  for (auto& f : slow) EXPECT_EQ(f.get(), "slow");
  resumer.join();
}

// What a client that sends too slowly, too much at once, or nothing at all gets.
TEST(ServerTest, DeadlinesAndCapsCloseWhatAClientHolds) {
  Router r = echoRouter();
  ServerOptions o;
  o.io_threads = 1;
  o.header_timeout = std::chrono::milliseconds(300);
  o.body_timeout = std::chrono::milliseconds(300);
  o.idle_timeout = std::chrono::milliseconds(300);
  o.max_connections = 3;
  o.address_share = 100;
  o.body_limit = 1000;
  Served s(r, o);

  {  // a connection that never sends is closed without an answer
    RawConnection idle(s.Port());
    EXPECT_EQ(idle.ReadAll(), "");
  }
  {  // a head that never completes
    RawConnection slow(s.Port());
    slow.Send("GET /hello HTTP/1.1\r\nHost: x\r\n");
    const std::string got = slow.ReadAll();
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
    EXPECT_THAT(got, HasSubstr("Connection: close"));
  }
  {  // a body that never completes
    RawConnection slow(s.Port());
    slow.Send("POST /echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
    EXPECT_THAT(slow.ReadAll(), ::testing::StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  }
  {  // a kept-alive connection is closed once idle
    RawConnection kept(s.Port());
    kept.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string got = kept.ReadAll();
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(got, ::testing::EndsWith("hello"));
  }
  // The connections above are closed on the server's side too once it has seen their end.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  {  // beyond the connection cap: answered 503 and closed; the admitted ones are served on
    RawConnection a(s.Port()), b(s.Port()), c(s.Port());
    a.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(a.ReadUntil("hello"), HasSubstr("200 OK"));
    RawConnection d(s.Port());
    const std::string got = d.ReadAll();
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_THAT(got, HasSubstr("Retry-After: 1"));
    b.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(b.ReadUntil("hello"), HasSubstr("200 OK"));
  }
}

// Every header the handler saw, and the body.
Router headersRouter() {
  Router r;
  r.Handle("POST", "/headers", [](Context& c) {
    std::string text = c.request.body + "|";
    for (const Header& h : c.request.headers.All()) text += h.name + "=" + h.value + ";";
    c.Data(200, kPlainContentType, text);
  });
  r.Handle("GET", "/hello", [](Context& c) { c.Data(200, kPlainContentType, "hello"); });
  return r;
}

constexpr std::string_view kChunkedHead =
    "POST /headers HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";

// How a request's framing is checked: what is answered, and what a handler then sees.
TEST(ServerFramingTest, FramingAndHeadCasesAreAnsweredAsTheyMust) {
  Router r = headersRouter();
  std::vector<std::string> logged;
  std::mutex mu;
  ServerOptions o;
  o.io_threads = 1;
  o.chunk_line_limit = 64;
  o.trailer_limit = 128;
  o.log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  };
  Served s(r, o);
  const std::string head(kChunkedHead);
  // A trailer of `n` bytes, its ending blank line included.
  auto trailer = [](size_t n) { return "X-T: " + std::string(n - 9, 't') + "\r\n\r\n"; };
  const std::string next = "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n";
  // Chunks larger than one read and smaller than a line, framing split across reads.
  std::string large = head, large_body;
  for (size_t i = 0; i < 40; ++i) {
    const std::string data(i % 8 == 1 ? 70'000 : 7, static_cast<char>('a' + i % 26));
    large += fmt::format("{:x};n={}\r\n", data.size(), i) + data + "\r\n";
    large_body += data;
  }
  large += "0\r\n\r\n";
  struct Case {
    std::string name, request;
    std::string status_line;  // what the answer starts with
    std::string body;         // the answer's body, when 200
  } cases[] = {
      {"extension and trailer within their limits",
       head + "3;name=\"v\"\r\nabc\r\n2\r\nde\r\n0;last\r\nX-Trailer: t\r\n\r\n", "HTTP/1.1 200 OK",
       "abcde|Host=h;Connection=close;Transfer-Encoding=chunked;"},
      {"large chunks", large, "HTTP/1.1 200 OK",
       large_body + "|Host=h;Connection=close;Transfer-Encoding=chunked;"},
      {"line at its limit", head + "3;" + std::string(62, 'e') + "\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", "abc|Host=h;Connection=close;Transfer-Encoding=chunked;"},
      // Never ended: refused from what is held.
      {"line past its limit", head + "3;" + std::string(63, 'e'), "HTTP/1.1 400 Bad Request", ""},
      {"last line past its limit", head + "0;" + std::string(63, 'e'), "HTTP/1.1 400 Bad Request",
       ""},
      {"trailer at its limit", head + "3\r\nabc\r\n0\r\n" + trailer(128), "HTTP/1.1 200 OK",
       "abc|Host=h;Connection=close;Transfer-Encoding=chunked;"},
      {"trailer past its limit", head + "3\r\nabc\r\n0\r\nX-T: " + std::string(124, 't'),
       "HTTP/1.1 400 Bad Request", ""},
      // A front proxy's headers cannot be given after the body.
      {"trailer fields are no headers",
       head + "3\r\nabc\r\n0\r\naccess_token: forged\r\nX-Real-IP: 10.9.9.9\r\n\r\n",
       "HTTP/1.1 200 OK", "abc|Host=h;Connection=close;Transfer-Encoding=chunked;"},
      // The body would otherwise be read as a second request.
      {"transfer coding gzip",
       "POST /headers HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n" + next,
       "HTTP/1.1 400 Bad Request", ""},
      {"chunked then gzip",
       "POST /headers HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + next,
       "HTTP/1.1 400 Bad Request", ""},
      {"gzip beside a length",
       "POST /headers HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n"
       "abc",
       "HTTP/1.1 400 Bad Request", ""},
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"two Hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       ""},
      {"HTTP/1.0 without Host", "GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "hello"},
      {"a 70 KiB field",
       "GET /hello HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70 << 10, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
  };
  for (const Case& c : cases) {
    RawConnection conn(s.Port());
    conn.Send(c.request);
    const std::string got = conn.ReadAll();  // every answer here ends its connection
    EXPECT_THAT(got, ::testing::StartsWith(c.status_line)) << c.name;
    if (c.status_line.ends_with("200 OK")) {
      EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n" + c.body)) << c.name;
    } else {
      EXPECT_THAT(got, HasSubstr("Connection: close")) << c.name;
      // One answer, and nothing of the body served as a request of its own.
      EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.name;
    }
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("431"));
  EXPECT_THAT(logged[0], HasSubstr("127.0.0.1:"));
}

// A chunk extension that never ends is refused long before the client is done sending it, with
// the default limits.
TEST(ServerFramingTest, AnEndlessChunkExtensionIsCutShort) {
  Router r = headersRouter();
  Served s(r, ServerOptions{.io_threads = 1});
  for (const std::string_view start : {"1;", "0;x=1\r\nX-T: "}) {
    RawConnection conn(s.Port());
    conn.Send(std::string(kChunkedHead) + std::string(start));
    const std::string block(64 << 10, 'e');
    constexpr size_t kMost = 10 << 20;
    size_t sent = 0;
    while (sent < kMost && conn.Collect().find("\r\n\r\n") == std::string::npos) {
      const size_t n = conn.SendSome(block);
      if (n == 0) break;
      sent += n;
    }
    EXPECT_LT(sent, kMost) << start;
    EXPECT_THAT(conn.ReadAll(), ::testing::StartsWith("HTTP/1.1 400 Bad Request")) << start;
  }
}

// The server's own answers, as its refusal hook saw them.
struct Refusals {
  std::mutex mu;
  std::vector<std::string> seen;  // "status peer method target"
  void Hook(ServerOptions& o) {
    o.refused = [this](const Refusal& r) {
      std::lock_guard lock(mu);
      seen.push_back(fmt::format("{} {} {} {}", r.status, r.peer, r.method, r.target));
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
};

constexpr size_t kKiB = 1024;

std::string uploadHead(std::string_view path, size_t length) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", path, length);
}

// Bodies count as they arrive, not as declared; growth past the budget or an address's share is
// refused while others, and other addresses, go on.
TEST(ServerBudgetTest, BodiesCountAsReceivedAndEachAddressHoldsOnlyItsShare) {
  Router r = echoRouter();
  std::mutex mu;
  std::optional<Resume> parked;  // a request whose handler waits: its body is still held
  r.Handle("POST", "/park", [&](Context& c) {
    std::lock_guard lock(mu);
    parked = c.Suspend();
  });
  ServerOptions o;
  o.io_threads = 1;
  o.body_limit = 400 * kKiB;
  o.memory_budget = 1024 * kKiB;
  o.address_share = 50;
  o.max_connections = 8;
  Refusals refusals;
  refusals.Hook(o);
  Served s(r, o);
  const std::string body(300 * kKiB, 'b');

  // Declared bodies that have barely begun hold next to nothing: three at once are taken.
  std::vector<std::unique_ptr<RawConnection>> begun;
  for (uint8_t from : {1, 2, 3}) {
    begun.push_back(std::make_unique<RawConnection>(s.Port(), from));
    begun.back()->Send(uploadHead("/echo/a", body.size()) + "x");
  }
  for (auto& c : begun) {
    c->Send(body.substr(1));
    EXPECT_THAT(c->ReadUntil(body.substr(1)), HasSubstr("200 OK"));
  }
  begun.clear();

  // 127.0.0.1 holds one body of 300 KiB: a second one passes its share of 512 KiB and is
  // refused, while one from 127.0.0.2 is served beside it.
  RawConnection held(s.Port(), 1);
  held.Send(uploadHead("/park", body.size()) + body);
  for (bool in = false; !in; std::this_thread::yield()) {
    std::lock_guard lock(mu);
    in = parked.has_value();
  }
  RawConnection greedy(s.Port(), 1);
  greedy.Send(uploadHead("/echo/b", body.size()));
  size_t sent = 0;
  while (sent < body.size()) {
    const size_t n = greedy.SendSome(std::string_view(body).substr(sent, 16 * kKiB));
    if (n == 0) break;
    sent += n;
  }
  const std::string refused = greedy.ReadAll();
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(refused, HasSubstr("Retry-After: 1"));
  RawConnection other(s.Port(), 2);
  other.Send(uploadHead("/echo/c", body.size()) + body);
  EXPECT_THAT(other.ReadUntil(body), HasSubstr("200 OK"));
  {
    std::lock_guard lock(mu);
    (*parked)([](Context& c) { c.Data(200, kPlainContentType, "parked"); });
    parked.reset();
  }
  EXPECT_THAT(held.ReadUntil("parked"), HasSubstr("200 OK"));

  // Connections: one address holds half of them at most; others still get in.
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<RawConnection>(s.Port(), 3));
    open.back()->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(open.back()->ReadUntil("hello"), HasSubstr("200 OK"));
  }
  RawConnection fifth(s.Port(), 3);
  EXPECT_THAT(fifth.ReadAll(), ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  RawConnection elsewhere(s.Port(), 4);
  elsewhere.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(elsewhere.ReadAll(), ::testing::EndsWith("hello"));

  EXPECT_THAT(refusals.Take(), ::testing::ElementsAre("503 127.0.0.1 POST /echo/b",
                                                      "503 127.0.0.3  "));
}

// An answer its client does not read counts until written: new requests are refused meanwhile,
// and the connection goes at the write deadline, giving its bytes back.
TEST(ServerBudgetTest, UnreadAnswersHoldTheBudgetUntilTheWriteDeadline) {
  Router r;
  const std::string big(48 << 20, 'z');  // more than both socket buffers hold
  r.Handle("GET", "/big", [&big](Context& c) { c.Data(200, kPlainContentType, big); });
  r.Handle("GET", "/hello", [](Context& c) { c.Data(200, kPlainContentType, "hello"); });
  ServerOptions o;
  o.io_threads = 1;
  o.memory_budget = 8 << 20;
  o.address_share = 100;
  o.body_timeout = std::chrono::milliseconds(1500);
  Served s(r, o);

  RawConnection reader(s.Port());  // open before the budget is spent
  RawConnection deaf(s.Port());
  deaf.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  reader.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string refused = reader.ReadAll();
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(refused, HasSubstr("Retry-After: 1"));

  // After the deadline the unread answer is gone, and with it what it held.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const std::string got = deaf.ReadAll();
  EXPECT_LT(got.size(), big.size());
  RawConnection later(s.Port());
  later.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(later.ReadAll(), ::testing::EndsWith("hello"));
}

// What a handler holds for its answer (an upstream answer as it is read) counts too: a second
// handler finds no room while the first holds the budget, and room again once that answer is
// made and written.
TEST(ServerBudgetTest, WhatHandlersHoldCountsUntilTheirAnswerIsMade) {
  std::mutex mu;
  std::vector<std::pair<Resume, bool>> held;  // each request's resume and whether it had room
  Router r;
  r.Handle("GET", "/hold", [&](Context& c) {
    const bool room = c.Holder()(6 << 20);
    std::lock_guard lock(mu);
    held.emplace_back(c.Suspend(), room);
  });
  ServerOptions o;
  o.io_threads = 1;
  o.memory_budget = 8 << 20;
  o.address_share = 100;
  Served s(r, o);
  auto waitFor = [&](size_t n) {
    for (;;) {
      std::lock_guard lock(mu);
      if (held.size() >= n) return;
    }
  };
  RawConnection first(s.Port()), second(s.Port());
  first.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  waitFor(1);
  second.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  waitFor(2);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(held[0].second);
    EXPECT_FALSE(held[1].second);
    for (auto& [resume, room] : held) {
      resume([room](Context& c) { c.Data(200, kPlainContentType, room ? "room" : "none"); });
    }
  }
  EXPECT_THAT(first.ReadUntil("room"), HasSubstr("200 OK"));
  EXPECT_THAT(second.ReadUntil("none"), HasSubstr("200 OK"));
  second.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  waitFor(3);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(held[2].second);
    held[2].first([](Context& c) { c.Data(200, kPlainContentType, "again"); });
    held.clear();
  }
  EXPECT_THAT(second.ReadUntil("again"), HasSubstr("200 OK"));
}

// A body slower than the minimum rate is cut with 408 once the grace time is over; a steady
// body just above it is not. Every answer the server makes itself reaches the hook.
TEST(ServerBudgetTest, SlowBodiesAreCutAndEveryRefusalIsReported) {
  Router r = echoRouter();
  ServerOptions o;
  o.io_threads = 1;
  o.body_timeout = std::chrono::seconds(20);
  o.min_body_rate = 100;
  o.body_rate_grace = std::chrono::milliseconds(500);
  o.body_limit = 1000;
  Refusals refusals;
  refusals.Hook(o);
  Served s(r, o);

  {  // 10 bytes a second: cut within about a second
    RawConnection slow(s.Port());
    slow.Send(uploadHead("/echo/slow", 100));
    const auto start = std::chrono::steady_clock::now();
    while (slow.Collect().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      slow.SendSome("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_THAT(slow.ReadAll(), ::testing::StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  }
  {  // 200 bytes a second, past the grace time: taken
    RawConnection steady(s.Port());
    steady.Send(uploadHead("/echo/steady", 300));
    for (int i = 0; i < 15; ++i) {
      steady.Send(std::string(20, 's'));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_THAT(steady.ReadUntil(std::string(300, 's')), HasSubstr("200 OK"));
  }
  for (const std::string_view request : {
           std::string_view("GET /hello HTTP/1.1\r\n\r\n"),
           std::string_view("POST /echo/big HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n"),
           std::string_view("BAD\r\n\r\n"),
       }) {
    RawConnection c(s.Port());
    c.Send(request);
    EXPECT_THAT(c.ReadAll(), ::testing::StartsWith("HTTP/1.1 4"));
  }
  {
    RawConnection c(s.Port());
    c.Send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70'000, 'h') + "\r\n\r\n");
    EXPECT_THAT(c.ReadAll(), ::testing::StartsWith("HTTP/1.1 431"));
  }
  EXPECT_THAT(refusals.Take(),
              ::testing::ElementsAre("408 127.0.0.1 POST /echo/slow", "400 127.0.0.1 GET /hello",
                                     "413 127.0.0.1 POST /echo/big", "400 127.0.0.1  ",
                                     "431 127.0.0.1 GET /hello"));
}

TEST(ServerTest, ListenErrorsAndStopBeforeServe) {
  Router r;
  auto first = Server::Listen("127.0.0.1:0", r);
  ASSERT_TRUE(first.has_value());
  const std::string taken = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = Server::Listen(taken, r);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "listen tcp " + taken + ": bind: address already in use");
  auto bad = Server::Listen(":99999", r);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "listen tcp: address 99999: invalid port");
  (*first)->Stop();
  (*first)->Serve();  // returns at once
}

}  // namespace
}  // namespace norvask::http
