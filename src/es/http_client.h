// The HTTP client under every request to the search cluster, and gzip of request bodies.
//
// HttpClient runs each request on an easy handle that belongs to the calling thread, so the
// connections that thread opened stay alive for its next requests and no handle is ever shared
// between threads. Thread-safe: any number of threads may call Do at once; the time limit may be
// changed at any time and applies to requests started afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvask::es {

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "POST", "PUT", "DELETE"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // Sent as the request body; POST and PUT always carry one, possibly empty.
  std::string_view body;
  // Keep the status line and response headers (for request dumps).
  bool keep_headers = false;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  std::string headers;  // status line and header lines, when asked for
};

class HttpClient {
 public:
  // Idle connections are kept for 30 minutes; proxies from the environment are not used.
  HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Whole-request time limit; zero means none.
  void SetTimeout(std::chrono::milliseconds t) { timeout_ms_.store(t.count()); }
  std::chrono::milliseconds Timeout() const {
    return std::chrono::milliseconds(timeout_ms_.load());
  }

  // Fails only when no HTTP answer came back (connection, time-out, protocol); every status,
  // 4xx and 5xx included, is an answer.
  Result<HttpResponse> Do(const HttpRequest& req) const;

  static constexpr std::chrono::seconds kIdleConnectionTime{1800};

 private:
  std::atomic<int64_t> timeout_ms_{0};
};

// One gzip member of `in` written to `out` (its old content is replaced).
Status GzipCompress(std::string_view in, std::string& out);

// The reason phrase of an HTTP status ("Not Found"); empty when unknown.
std::string_view StatusText(int status);

}  // namespace norvask::es
