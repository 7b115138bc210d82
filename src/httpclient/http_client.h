// The node's one HTTP client (search cluster, consensus engine RPC, chain proxy), and gzip of
// request bodies.
//
// HttpClient runs each request on an easy handle that belongs to the calling thread, so the
// connections that thread opened stay alive for its next requests and no handle is ever shared
// between threads. Thread-safe: any number of threads may call Do at once; the time limit may be
// changed at any time and applies to requests started afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvask::httpclient {

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "POST", "PUT", "DELETE", or any other token
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // Sent as the request body; POST and PUT always carry one, possibly empty.
  std::string_view body;
  // Keep the status line and response headers (for request dumps).
  bool keep_headers = false;
  // This request's own time limit, in place of the client's; zero means none.
  std::optional<std::chrono::milliseconds> timeout;
  // Follow redirects as Go's http.Client does: at most kMaxRedirects; a 301, 302 or 303 answer
  // turns any method other than GET and HEAD into GET without a body; 307 and 308 repeat the
  // method and body; credentials and cookies are not sent on to another host.
  bool follow_redirects = false;
  // Send only the headers given: none of libcurl's own defaults ("Accept: */*", a form content
  // type for bodies), so that a relayed request reaches its target as the client made it.
  bool bare_headers = false;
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

  // Fails only when no HTTP answer came back (connection, time-out, protocol, too many
  // redirects); every status, 4xx and 5xx included, is an answer. Errors read
  // "<method> <url>: <reason>", the URL with its password masked (RedactURL) since errors end up
  // in logs and answers; a request whose own `timeout` ran out gives kTimeoutText as the reason,
  // as a Go context deadline does.
  Result<HttpResponse> Do(const HttpRequest& req) const;

  static constexpr std::chrono::seconds kIdleConnectionTime{1800};
  static constexpr int kMaxRedirects = 10;
  static constexpr std::string_view kTimeoutText = "context deadline exceeded";

 private:
  std::atomic<int64_t> timeout_ms_{0};
};

// One gzip member of `in` written to `out` (its old content is replaced).
Status GzipCompress(std::string_view in, std::string& out);

// The reason phrase of an HTTP status ("Not Found"); empty when unknown.
std::string_view StatusText(int status);

}  // namespace norvask::httpclient
