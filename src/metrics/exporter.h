// The HTTP exporter: HTTP/1.1 with keep-alive; "/metrics" answers the registry's text
// exposition (any method; HEAD without the body), every other path "404 page not found".
// Scrapes are counted in promhttp_metric_handler_requests_total{code} and
// promhttp_metric_handler_requests_in_flight, registered in the served registry.
//
// The port may face any network, so a request is read no further than its header: a header
// larger than kHeaderLimit answers 431, any other malformed request 400, and either closes that
// connection only. A request that carries a body is answered and its connection closed, since
// the body is never read.
//
// Neither idle connections nor slow heads can keep a scraper out. A request's head must be
// whole within the head timeout (kHeadTimeout by default) of its first byte, however slowly its
// bytes come, or the connection is closed; a connection that sends nothing is closed after an
// idle timeout of 120 s, as is one whose peer does not take an answer for as long. At most
// `max_connections` connections are open at once: a newcomer that finds them all taken closes
// the one that has waited longest without a request being answered (idle since its last answer
// or its start, still sending a head, or closing) and takes its place. A connection that is
// writing an answer is never closed for a newcomer; only when every one is does the newcomer's
// connection close at once.
//
// Thread-safety: `Serve` runs all connections on the one thread that calls it; `Stop` and
// `Port` may be called from any thread.
#pragma once

#include <chrono>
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
// Time from a request's first byte by which its head must be whole.
inline constexpr std::chrono::milliseconds kHeadTimeout = std::chrono::seconds(10);

class Exporter {
 public:
  // Binds and listens on `address` ("host:port", ":port", "[v6]:port"). Errors read as Go's
  // listen errors, for example "listen tcp 127.0.0.1:9000: bind: address already in use" or
  // "listen tcp: address 99999: invalid port". `registry` must outlive the exporter.
  static Result<std::unique_ptr<Exporter>> Listen(
      Registry& registry, std::string_view address, size_t max_connections = kMaxConnections,
      std::chrono::milliseconds head_timeout = kHeadTimeout);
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
