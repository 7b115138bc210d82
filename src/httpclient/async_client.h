// HTTP requests driven by one thread of their own through libcurl's multi interface: any number
// may be under way at once and none holds the caller's thread while it waits. The API's upstream
// calls (consensus engine RPC, chain proxy, search cluster reads) go through it.
//
// Thread-safety: Do may be called from any thread; each callback runs once, on the client's
// thread, and must not block (hand the result to the caller's own executor). Destroying the
// client stops its thread; callbacks of requests still under way are destroyed uncalled.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpclient/http_client.h"

namespace norvask::httpclient {

struct AsyncRequest {
  std::string method;                // "GET", "POST", ... any token
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Name;" sends an empty value
  std::string body;                  // POST and PUT always carry one, possibly empty
  std::chrono::milliseconds timeout{0};  // whole request, redirects included; zero: none
  // Largest answer body read; a longer one ends the request with too_large. Zero: no limit.
  // OriginClient counts the whole answer against it: head, chunk framing and trailer too.
  size_t max_answer = 0;
  // Redirects are followed only while they stay on the origin (scheme, host and port) of `url`,
  // at most HttpClient::kMaxRedirects, by Go's rules for the method; one to another origin is
  // the answer. Off: every redirect is the answer.
  bool follow_same_origin = false;
  // Send only the headers given, none of libcurl's defaults.
  bool bare_headers = false;
  // Wait this long before sending (a retry's pause), without holding a thread.
  std::chrono::milliseconds delay{0};
  // Asked, before the answer's buffer grows (OriginClient: before each read of the answer),
  // whether the bytes held of the answer after that may be held; false ends the request with
  // held_back. Empty: always.
  std::function<bool(uint64_t bytes)> hold;
};

struct AsyncOutcome {
  // An HTTP answer of any status, or the error "<method> <url>: <reason>" (the reason of a time
  // limit is HttpClient::kTimeoutText).
  Result<HttpResponse> result;
  bool timed_out = false;
  bool too_large = false;
  // The caller's hold refused room for more of the answer.
  bool held_back = false;
  // The whole request went out: the peer may have acted on it even if no answer came.
  bool sent = false;
};

class AsyncClient {
 public:
  using Callback = std::function<void(AsyncOutcome)>;

  AsyncClient();
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  void Do(AsyncRequest req, Callback done);

  // Stops the thread now (the destructor does it too); later requests fail at once.
  void Stop();

  // Requests under way, for diagnostics.
  size_t InFlight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvask::httpclient
