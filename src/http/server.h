// The HTTP/1.1 server under the node's API: keep-alive connections on a few I/O threads, each
// request's handler chain on a pool of worker threads, so that a handler that waits long on a
// peer stalls neither the I/O nor the other requests.
//
// Before a request reaches the router the server answers by itself: a malformed request or
// target 400, a header over kHeaderLimit 431, a body over the body limit 413 (refused from its
// declared length before any of it is read, or as soon as a chunked body passes the limit);
// each of these closes the connection. "Expect: 100-continue" is answered before the body is
// read. There are no read or write time-outs.
//
// Thread-safety: Serve runs on the calling thread until Stop, which may be called from any
// thread (also before Serve). The router is shared by all workers and must not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/http.h"

namespace norvask::http {

// Largest request header read, start line included (Go's default).
inline constexpr uint32_t kHeaderLimit = 1 << 20;
// Largest request body read by default. The consensus engine refuses transactions far smaller,
// so a larger body is no request the node could serve, only memory spent.
inline constexpr uint64_t kDefaultBodyLimit = 16 << 20;

struct ServerOptions {
  size_t io_threads = 2;
  // Handlers running at once; each may wait up to 100 s on the consensus engine or the search
  // cluster, so this bounds how many such waits can be under way.
  size_t workers = 32;
  uint64_t body_limit = kDefaultBodyLimit;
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
  // Stops accepting and serving; requests whose handler is running finish on their worker, but
  // their answers are not sent.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvask::http
