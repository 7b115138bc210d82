// The HTTP exporter: HTTP/1.1 with keep-alive; "/metrics" answers the registry's text
// exposition (any method; HEAD without the body), every other path "404 page not found".
// Scrapes are counted in promhttp_metric_handler_requests_total{code} and
// promhttp_metric_handler_requests_in_flight, registered in the served registry.
//
// Thread-safety: `Serve` runs all connections on the one thread that calls it; `Stop` and
// `Port` may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metrics/registry.h"

namespace norvask::metrics {

// A listen address split as Go's net package does it.
struct ListenAddress {
  std::string host;  // empty: every interface; brackets of an IPv6 literal removed
  std::string port;  // a number or a service name
};

// "host:port", ":port", "[v6]:port". Errors read "address <a>: missing port in address" and the
// like.
Result<ListenAddress> parseListenAddress(std::string_view address);

class Exporter {
 public:
  // Binds and listens on `address`. Errors read as Go's listen errors, for example
  // "listen tcp 127.0.0.1:9000: bind: address already in use". `registry` must outlive the
  // exporter.
  static Result<std::unique_ptr<Exporter>> Listen(Registry& registry, std::string_view address);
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
