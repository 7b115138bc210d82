/*
 * Runs many HTTP requests at once on one thread that drives a libcurl multi handle. Do wraps a
 * request in a transfer and queues it under the mutex; the loop takes it from there, holds it back
 * until its start time, and hands it to libcurl. A finished transfer either starts again for a
 * same-origin redirect or goes to deliver, which builds the outcome, returns the easy handle to
 * the pool and calls the callback on that thread, so a slow callback delays every other transfer.
 * Only the queue, the stop flag and the wakeup are shared between threads.
 */
#include "httpclient/async_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/net.h"
#include "httpclient/internal.h"

namespace norvask::httpclient {

namespace {

using Clock = std::chrono::steady_clock;

// Idle connections the client keeps open for later requests.
constexpr long kMaxIdleConnections = 256;
// Easy handles kept for reuse: making one per request costs more than the request on loopback.
constexpr size_t kMaxIdleHandles = 64;

// "scheme://host:port" of a URL in lower case, the default port filled in; empty when it does
// not parse.
std::string originOf(const std::string& url) {
  std::string out;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = fmt::format("{}://{}:{}", scheme, host, port);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// One request from submission to callback. libcurl holds raw pointers to it and its error buffer,
// so it stays at one heap address while its unique_ptr moves between queues. It owns its easy
// handle until deliver pools it.
struct transfer {
  AsyncRequest req;
  AsyncClient::Callback done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool too_large = false;
  bool held_back = false;
  int redirects = 0;
  std::string origin;  // of the first URL, when redirects on it are followed
  Clock::time_point deadline{};  // when req.timeout is set
  Clock::time_point start_at{};

  ~transfer() {
    curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

size_t appendBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const size_t len = size * n;
  // Exactly max_answer bytes are still accepted, and 0 means no limit.
  if (t->req.max_answer != 0 && t->resp.body.size() + len > t->req.max_answer) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  std::string& body = t->resp.body;
  // hold is asked for the new total, not the increase: with 16000 bytes held in a capacity of
  // 16384, 1000 more ask for 32768. Doubling keeps such calls few.
  if (t->req.hold && body.size() + len > body.capacity()) {
    // What the buffer grows to, asked for before it grows: the caller counts what it holds.
    const size_t grown = std::max(body.size() + len, 2 * body.capacity());
    if (!t->req.hold(grown)) {
      t->held_back = true;
      return 0;
    }
    body.reserve(grown);
  }
  body.append(data, len);
  return len;
}

}  // namespace

struct AsyncClient::Impl {
  Impl() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi = curl_multi_init();
    // Without a multi handle no thread starts, and submit fails each request. The thread starts in
    // the constructor's body, when the members it uses are already built.
    if (multi != nullptr) {
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
      thread = std::thread([this] { loop(); });
    }
  }
  ~Impl() { stop(); }

  // Ends the thread first, after which its containers can be touched from here. It joins that
  // thread, so a callback must not call it. Transfers still pending are destroyed without their
  // callbacks being called; a second call returns at once.
  void stop() {
    CURLM* m = nullptr;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
      m = multi;
      if (m != nullptr) curl_multi_wakeup(m);
    }
    if (thread.joinable()) thread.join();
    if (m != nullptr) {
      // Easy handles must leave the multi handle before they are cleaned up, which clearing the
      // map does through ~transfer.
      for (auto& [easy, t] : running) curl_multi_remove_handle(m, easy);
      running.clear();
      for (CURL* e : idle_easy) curl_easy_cleanup(e);
      idle_easy.clear();
      {
        std::lock_guard lock(mu);
        multi = nullptr;
      }
      curl_multi_cleanup(m);
    }
    delayed.clear();
    std::lock_guard lock(mu);
    incoming.clear();
  }

  void submit(std::unique_ptr<transfer> t) {
    {
      std::lock_guard lock(mu);
      if (!stopping && multi != nullptr) {
        // Counted before the thread can see the transfer, so deliver cannot lower the count first.
        inflight.fetch_add(1);
        incoming.push_back(std::move(t));
        // Under the lock: stop() cannot free the multi handle before this returns.
        curl_multi_wakeup(multi);
        return;
      }
    }
    // This callback runs on the caller's thread, with the mutex already released, so it may call
    // Do again.
    AsyncOutcome out{
        Fail(fmt::format("{} {}: client stopped", t->req.method, RedactURL(t->req.url)))};
    if (t->done) t->done(std::move(out));
  }

  void loop() {
    for (;;) {
      std::vector<std::unique_ptr<transfer>> fresh;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        fresh.swap(incoming);
      }
      const auto now = Clock::now();
      for (auto& t : fresh) {
        if (t->start_at > now) {
          delayed.push_back(std::move(t));
        } else {
          start(std::move(t));
        }
      }
      for (size_t i = 0; i < delayed.size();) {
        if (delayed[i]->start_at <= now) {
          auto t = std::move(delayed[i]);
          delayed.erase(delayed.begin() + static_cast<std::ptrdiff_t>(i));
          start(std::move(t));
        } else {
          ++i;
        }
      }
      int still = 0;
      curl_multi_perform(multi, &still);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        // The result is passed by value because removing the handle in finish invalidates msg.
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      // Sleeps until the next delayed start, at most a second: delays of 2500 and 300 ms give 300.
      // A wakeup sent before the poll begins makes it return at once, so a request queued
      // meanwhile is not left waiting.
      int wait_ms = 1000;
      for (const auto& t : delayed) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(t->start_at - Clock::now());
        wait_ms = std::clamp(static_cast<int>(ms.count()), 0, wait_ms);
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  void start(std::unique_ptr<transfer> t) {
    if (t->easy == nullptr && !idle_easy.empty()) {
      t->easy = idle_easy.back();
      idle_easy.pop_back();
    }
    if (t->easy == nullptr) t->easy = curl_easy_init();
    if (t->easy == nullptr) return deliver(std::move(t), CURLE_OUT_OF_MEMORY);
    CURL* h = t->easy;
    // A redirect arrives here with its old handle and answer. The reset drops the options but
    // keeps live connections, and must precede freeing the header list they point to.
    curl_easy_reset(h);
    curl_slist_free_all(t->headers);
    t->headers = nullptr;
    t->resp = HttpResponse();
    t->errbuf[0] = '\0';
    auto add = [&](const std::string& line) {
      if (curl_slist* next = curl_slist_append(t->headers, line.c_str())) t->headers = next;
    };
    const AsyncRequest& req = t->req;
    for (const std::string& line : req.headers) add(line);
    add("Expect:");  // libcurl would otherwise wait for "100 Continue" before a large body
    // A name with nothing after the colon makes libcurl leave out its own header.
    if (req.bare_headers) {
      for (const char* name : {"Accept", "Content-Type"}) {
        if (!internal::HasHeader(req.headers, name)) add(std::string(name) + ":");
      }
    }
    long timeout_ms = 0;
    if (req.timeout.count() > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline - Clock::now());
      // The deadline is shared by all hops: after 3200 ms of a 5000 ms timeout, a redirect gets
      // 1800. The floor is 1 because libcurl reads 0 as no timeout.
      timeout_ms = std::max<long>(1, static_cast<long>(left.count()));
    }
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy also overrides the proxy environment variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(HttpClient::kIdleConnectionTime.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    // Refuses an answer by its declared length; appendBody counts what actually arrives.
    if (req.max_answer != 0) {
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_answer));
    }
    internal::SetMethodAndBody(h, req.method, req.body);
    if (curl_multi_add_handle(multi, h) != CURLM_OK) {
      return deliver(std::move(t), CURLE_FAILED_INIT);
    }
    running.emplace(h, std::move(t));
  }

  void finish(CURL* easy, CURLcode rc) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    std::unique_ptr<transfer> t = std::move(it->second);
    running.erase(it);
    curl_multi_remove_handle(multi, easy);
    if (rc == CURLE_OK && t->req.follow_same_origin) {
      long status = 0;
      char* target = nullptr;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      // A redirect to another origin, or one past the limit, is delivered as the answer with its
      // 3xx status. An empty origin is excluded so that two unparsable URLs never count as equal.
      if (internal::IsRedirect(status) && t->redirects < HttpClient::kMaxRedirects &&
          curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK &&
          target != nullptr && originOf(target) == t->origin && !t->origin.empty()) {
        ++t->redirects;
        AsyncRequest& req = t->req;
        // Copied now, since target belongs to the easy handle and start resets it.
        req.url = target;
        if ((status == 301 || status == 302 || status == 303) && req.method != "GET" &&
            req.method != "HEAD") {
          req.method = "GET";
          req.body.clear();
        }
        return start(std::move(t));
      }
    }
    deliver(std::move(t), rc);
  }

  void deliver(std::unique_ptr<transfer> t, CURLcode rc) {
    AsyncOutcome out{HttpResponse()};
    const AsyncRequest& req = t->req;
    if (rc == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->resp.status = static_cast<int>(status);
      out.result = std::move(t->resp);
      out.sent = true;
    } else {
      // libcurl reports both of appendBody's refusals as a write error, so the flags tell them
      // apart.
      out.too_large = t->too_large || rc == CURLE_FILESIZE_EXCEEDED;
      out.held_back = t->held_back;
      out.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
      std::string why = t->errbuf[0] != '\0' ? t->errbuf : curl_easy_strerror(rc);
      if (out.held_back) {
        why = "the caller has no room for the answer";
      } else if (out.too_large) {
        why = fmt::format("answer larger than {} bytes", req.max_answer);
      } else if (out.timed_out && req.timeout.count() > 0) {
        why = HttpClient::kTimeoutText;
      }
      if (t->easy != nullptr) {
        curl_off_t uploaded = 0;
        long head_bytes = 0;
        curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &head_bytes);
        // A failed request counts as sent only when its whole body went out: 60 of 100 bytes
        // uploaded gives false.
        out.sent = head_bytes > 0 && static_cast<size_t>(uploaded) >= req.body.size();
      }
      out.result = Fail(fmt::format("{} {}: {}", req.method, RedactURL(req.url), why));
    }
    // Lowered before the callback, which therefore does not see its own request in InFlight.
    inflight.fetch_sub(1);
    auto done = std::move(t->done);
    // Beyond 64 pooled handles, this one stays with the transfer and is freed with it.
    if (t->easy != nullptr && idle_easy.size() < kMaxIdleHandles) {
      curl_easy_reset(t->easy);  // nothing may point into the transfer that goes now
      idle_easy.push_back(t->easy);
      t->easy = nullptr;
    }
    t.reset();  // the buffers go before the caller sees the answer
    if (!done) return;
    try {
      done(std::move(out));
    } catch (...) {
      // A callback that throws loses its own answer, never the client's thread.
    }
  }

  std::mutex mu;
  std::vector<std::unique_ptr<transfer>> incoming;  // guarded by mu
  bool stopping = false;                            // guarded by mu
  // Set before the thread starts; cleared, under mu, only after it has ended.
  CURLM* multi = nullptr;
  std::thread thread;
  std::atomic<size_t> inflight{0};
  // Owned by the client's thread.
  std::vector<std::unique_ptr<transfer>> delayed;
  std::unordered_map<CURL*, std::unique_ptr<transfer>> running;
  std::vector<CURL*> idle_easy;
};

AsyncClient::AsyncClient() : impl_(std::make_unique<Impl>()) {}

AsyncClient::~AsyncClient() = default;

void AsyncClient::Stop() { impl_->stop(); }

size_t AsyncClient::InFlight() const { return impl_->inflight.load(); }

void AsyncClient::Do(AsyncRequest req, Callback done) {
  auto t = std::make_unique<transfer>();
  const auto now = Clock::now();
  // The delay does not use up the timeout: 200 ms of delay and a 5 s timeout end 5.2 s from now.
  // These fields are read before req is moved away.
  if (req.timeout.count() > 0) t->deadline = now + req.delay + req.timeout;
  t->start_at = now + req.delay;
  if (req.follow_same_origin) t->origin = originOf(req.url);
  t->req = std::move(req);
  t->done = std::move(done);
  impl_->submit(std::move(t));
}

}  // namespace norvask::httpclient
