// The HTTP/1.1 server under the node's API: keep-alive connections on a few event-loop threads.
// Each request's handler chain runs on its connection's strand; a handler that waits on a peer
// suspends its request (http::Context::Suspend) instead of holding a thread, so a thousand slow
// upstream calls never delay a cheap read.
//
// Every input is bounded. Before a request reaches the router the server answers by itself: a
// malformed request or target 400, an HTTP/1.1 request without exactly one "Host" 400, a
// "Transfer-Encoding" whose last coding is not chunked 400, a chunk-size line or a trailer
// section over its limit 400 (refused as soon as the bytes held of it pass the limit), a head or
// a single header field over what can be held 431 (reported through ServerOptions::log), a body
// over the body limit 413 (refused from its declared length before any of it is read, or as soon
// as a chunked body passes the limit), a head not complete within header_timeout of its first
// byte, or a body not complete within body_timeout or arriving slower than min_body_rate after
// body_rate_grace, 408; each of these closes the connection. A connection with no request under
// way is closed after idle_timeout. "Expect: 100-continue" is answered before the body is read.
//
// One memory budget covers what clients make the server hold: the bytes read and not yet parsed,
// the heads of requests under way, their bodies as received, and answers not yet written. A
// request that would take the held bytes past memory_budget, or its client address past
// address_share of it, is answered 503 with "Retry-After" and its connection closed; answers
// already made are never dropped, but no further request is read on a connection until its
// answer is written, and a client that does not read its answer within body_timeout loses the
// connection. A connection beyond max_connections, or beyond its address's share of them, is
// answered 503 and closed at once. Whatever holds nothing else is always let through, so every
// request the limits admit can be served. Every answer the server makes itself is reported
// through ServerOptions::refused.
//
// Thread-safety: Serve runs on the calling thread until Stop, which may be called from any
// thread (also before Serve). The router is shared by all connections and must not change.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/http.h"

namespace boost::asio {
class io_context;
}

namespace norvask::http {

// Largest request header read, start line included (Go's default).
inline constexpr uint32_t kHeaderLimit = 1 << 20;
// Largest request body read by default. The consensus engine refuses transactions far smaller,
// so a larger body is no request the node could serve, only memory spent.
inline constexpr uint64_t kDefaultBodyLimit = 16 << 20;

// An answer the server made by itself, without the router.
struct Refusal {
  int status = 0;
  std::string_view peer;    // the client's address, without the port
  std::string_view method;  // empty when the head was not read
  std::string_view target;  // as sent; empty when the head was not read
  std::chrono::nanoseconds latency{0};  // from the request's first byte (or the accept)
  std::string_view reason;  // the answer's text
};

struct ServerOptions {
  size_t io_threads = 2;
  uint64_t body_limit = kDefaultBodyLimit;
  // Open connections; one beyond is answered 503 and closed.
  size_t max_connections = 4096;
  std::chrono::milliseconds header_timeout{20'000};  // from the first byte of a request
  std::chrono::milliseconds body_timeout{60'000};    // from the end of the head; also writes
  std::chrono::milliseconds idle_timeout{60'000};    // no request under way
  // Bytes held for all clients at once (see above).
  uint64_t memory_budget = 256ull << 20;
  // Percent of memory_budget and of max_connections one client address may hold.
  unsigned address_share = 25;
  // Slowest body taken, in bytes per second on average since the end of the head, once
  // body_rate_grace has passed; 0 takes any pace within body_timeout.
  uint64_t min_body_rate = 1024;
  std::chrono::milliseconds body_rate_grace{10'000};
  // Bytes of one chunk-size line with its extensions, and of the trailer section of a chunked
  // body. A trailer is never merged into the request's headers: a front proxy that sets or
  // strips a header must not be bypassed by sending it after the body.
  size_t chunk_line_limit = 4096;
  size_t trailer_limit = 8192;
  // Where a refusal worth an operator's look is reported (one line each); nowhere when empty.
  std::function<void(std::string_view line)> log = nullptr;
  // Told of every answer the server makes itself, once it is sent or given up; may run on any
  // event-loop thread.
  std::function<void(const Refusal&)> refused = nullptr;
};

class Server {
 public:
  // Binds and listens on `address` ("host:port", ":port", "[v6]:port"); errors read as Go's
  // listen errors ("listen tcp 127.0.0.1:26659: bind: address already in use"). `router` must
  // outlive the server.
  static Result<std::unique_ptr<Server>> Listen(std::string_view address, const Router& router,
                                                ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  // Serves until Stop; returns at once when Stop came first.
  void Serve();
  // Stops accepting and serving; requests still waiting on a peer are answered no more.
  void Stop();
  // Connections open now (for tests and diagnostics).
  size_t Connections() const;
  // The loop the connections run on, for clients whose calls should complete on it too. It
  // lives as long as the server.
  boost::asio::io_context& EventLoop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvask::http
