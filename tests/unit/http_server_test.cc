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
  explicit RawConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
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
  o.body_limit = 1000;
  o.body_bytes_in_flight = 1500;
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
  {  // bodies in flight: a second body that would pass the budget waits for nobody, it is refused
    RawConnection first(s.Port());
    first.Send("POST /echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n");
    // The first head is read before the second connection is made (both go to one thread).
    RawConnection probe(s.Port());
    probe.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(probe.ReadAll(), ::testing::EndsWith("hello"));
    RawConnection second(s.Port());
    second.Send("POST /echo/b HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n");
    const std::string refused = second.ReadAll();
    EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_THAT(refused, HasSubstr("Retry-After: 1"));
    first.Send(std::string(900, 'a'));
    EXPECT_THAT(first.ReadUntil(std::string(900, 'a')), HasSubstr("200 OK"));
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
