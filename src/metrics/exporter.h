// The HTTP exporter: HTTP/1.1 with keep-alive; "/metrics" answers the registry's text
// exposition (any method; HEAD without the body), every other path "404 page not found".
// Scrapes are counted in promhttp_metric_handler_requests_total{code} and
// promhttp_metric_handler_requests_in_flight, registered in the served registry.
//
// The port may face any network, so a request is read no further than its header: a header
// larger than kHeaderLimit answers 431, any other malformed request 400, and either closes that
// connection only. A request that carries a body is answered and its connection closed, since
// the body is never read. At most a fixed number of connections are open at once; further ones
// are closed as soon as they are accepted.
//
// Thread-safety: `Serve` runs all connections on the one thread that calls it; `Stop` and
// `Port` may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metrics/registry.h"

namespace norvask::metrics {

// Largest request header read, start line included. It stays below the 64 KiB that one header
// field may reach in the HTTP parser, so no field can be too large for it.
inline constexpr uint32_t kHeaderLimit = 32 * 1024;
// Connections open at once by default. A scraper uses one; this leaves room for many.
inline constexpr size_t kMaxConnections = 64;

class Exporter {
 public:
  // Binds and listens on `address` ("host:port", ":port", "[v6]:port"). Errors read as Go's
  // listen errors, for example "listen tcp 127.0.0.1:9000: bind: address already in use" or
  // "listen tcp: address 99999: invalid port". `registry` must outlive the exporter.
  static Result<std::unique_ptr<Exporter>> Listen(Registry& registry, std::string_view address,
                                                  size_t max_connections = kMaxConnections);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // The bound port (useful after listening on port 0).
  uint16_t Port() const;
  // Serves on the calling thread until Stop. Transient accept failures (such as running out of
  // file descriptors) are retried after a pause, as Go's server does.
  void Serve();
  void Stop();

 private:
  struct Impl;
  explicit Exporter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvask::metrics
