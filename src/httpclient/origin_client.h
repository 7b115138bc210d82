// HTTP/1.1 requests to one plain-http origin over a pool of keep-alive connections, driven by the
// caller's own event loop: a request costs no thread hand-off and no thread waits for it. The
// chain proxy uses it on the API server's loop; AsyncClient serves every other origin.
//
// A request sends its method, the target after the origin, "Host", the headers given (as
// AsyncClient with bare_headers) and, for POST, PUT and any non-empty body, "Content-Length".
// Its time limit, answer cap and redirect policy are AsyncClient's, but the cap counts every
// byte of an answer, and a chunk-size line over 4 KiB or a trailer section over 64 KiB ends the
// request as too large too (the connection is then closed, never kept). A redirect is followed
// only when its Location is a URI reference as RFC 3986 writes one (no spaces, control characters
// or bytes beyond ASCII); any other redirect is the answer. A request that fails on a reused
// connection before any byte of an answer came is sent once more on a new connection (the peer
// may have closed it while it was idle, as Go's client assumes too).
//
// The client never switches protocols. Interim answers (1xx other than 101, at most 5) are read
// past; a 101 is the answer as it is, with no body, and like a 2xx to CONNECT (a tunnel) its
// connection is closed rather than kept. A HEAD answer has no body whatever its head says.
//
// Thread-safety: Do may be called from any thread; each callback runs once, on a thread of the
// loop, and must not block. Stop closes the idle connections and fails later requests at once;
// callbacks of requests still under way run when their connection ends, or are destroyed
// uncalled with the loop. The client must be stopped before its loop is destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "httpclient/async_client.h"

namespace boost::asio {
class io_context;
}

namespace norvask::httpclient {

class OriginClient {
 public:
  // For `base` of the form "http://host[:port][/path]" (no user information); nullptr for any
  // other, which AsyncClient serves instead.
  static std::unique_ptr<OriginClient> New(boost::asio::io_context& loop, std::string_view base,
                                           size_t max_idle = kDefaultMaxIdle);
  ~OriginClient();
  OriginClient(const OriginClient&) = delete;
  OriginClient& operator=(const OriginClient&) = delete;

  // Whether `url` is on this client's origin, so that Do may take it.
  bool Serves(std::string_view url) const;

  void Do(AsyncRequest req, AsyncClient::Callback done);

  void Stop();

  // Idle connections kept for later requests.
  size_t Idle() const;

  static constexpr size_t kDefaultMaxIdle = 64;

  struct Impl;  // opaque; shared with the requests under way

 private:
  explicit OriginClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace norvask::httpclient
