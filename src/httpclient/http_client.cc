#include "httpclient/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>

#include "base/net.h"
#include "httpclient/internal.h"

namespace norvask::httpclient {

namespace {

// libcurl's global set-up is not safe to race with handle creation, so it runs once before the
// first handle of any thread.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The calling thread's easy handle. Its connection cache is what keeps connections alive from
// one request of the thread to the next.
class EasyHandle {
 public:
  EasyHandle() {
    globalInit();
    handle_ = curl_easy_init();
  }
  ~EasyHandle() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_ = nullptr;
};

CURL* threadHandle() {
  thread_local EasyHandle handle;
  return handle.get();
}

size_t appendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Headers of every response of a request, redirects and 100-continue included; keep the last.
size_t appendHeader(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) out->clear();
  out->append(line);
  return size * n;
}

// Frees the header list however the request ends.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& h) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Deflate state of the calling thread, reset between bodies instead of rebuilt.
class GzipStream {
 public:
  GzipStream() {
    ok_ = deflateInit2(&z_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipStream() {
    if (ok_) deflateEnd(&z_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  bool ok() const { return ok_; }
  z_stream* get() { return &z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

namespace {

// The host part of a URL in lower case; empty when it does not parse.
std::string hostOf(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  if (u == nullptr) return host;
  char* part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  curl_free(part);
  curl_url_cleanup(u);
  return host;
}

// Headers that carry credentials, which a redirect to another host must not receive.
bool isSensitive(const std::string& line) {
  for (std::string_view name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
    if (internal::HasHeader({line}, name)) return true;
  }
  return false;
}

// One request and its answer, no redirects followed. `location` receives the absolute target
// of a redirect answer, when it names one.
Result<HttpResponse> performOnce(CURL* h, const HttpRequest& req, long timeout_ms,
                                 std::string* location) {
  // Reset keeps the handle's open connections and DNS cache; only options are cleared.
  curl_easy_reset(h);

  HttpResponse resp;
  HeaderList headers;
  for (const std::string& line : req.headers) {
    if (!headers.add(line)) return Fail("out of memory building request headers");
  }
  // libcurl would otherwise wait for "100 Continue" before sending a large body.
  if (!headers.add("Expect:")) return Fail("out of memory building request headers");
  if (req.bare_headers) {
    for (const char* name : {"Accept", "Content-Type"}) {
      if (!internal::HasHeader(req.headers, name) && !headers.add(std::string(name) + ":")) {
        return Fail("out of memory building request headers");
      }
    }
  }

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(HttpClient::kIdleConnectionTime.count()));
  // Room for a connection to every node of a larger cluster without closing one to open another.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 32L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  if (req.keep_headers) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, appendHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);
  }

  internal::SetMethodAndBody(h, req.method, req.body);

  const CURLcode rc = curl_easy_perform(h);
  // The error buffer and header list die with this frame; leave nothing pointing at them.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT && req.timeout) why = HttpClient::kTimeoutText;
    return Fail(fmt::format("{} {}: {}", req.method, RedactURL(req.url), why));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  if (location != nullptr) {
    location->clear();
    char* target = nullptr;
    if (internal::IsRedirect(status) &&
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK &&
        target != nullptr) {
      *location = target;
    }
  }
  return resp;
}

}  // namespace

Result<HttpResponse> HttpClient::Do(const HttpRequest& req) const {
  CURL* h = threadHandle();
  if (h == nullptr) {
    return Fail(
        fmt::format("{} {}: cannot create an HTTP handle", req.method, RedactURL(req.url)));
  }
  using Clock = std::chrono::steady_clock;
  const auto limit = req.timeout ? *req.timeout : Timeout();
  const auto deadline = Clock::now() + limit;
  auto remaining = [&]() -> long {
    if (limit.count() <= 0) return 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max<long>(1, static_cast<long>(left.count()));
  };
  if (!req.follow_redirects) return performOnce(h, req, remaining(), nullptr);

  HttpRequest cur = req;
  const std::string first_host = hostOf(req.url);
  std::string location;
  for (int redirects = 0;; ++redirects) {
    auto resp = performOnce(h, cur, remaining(), &location);
    if (!resp || location.empty()) return resp;
    if (redirects == kMaxRedirects) {
      return Fail(fmt::format("{} {}: stopped after {} redirects", cur.method, RedactURL(cur.url),
                              kMaxRedirects));
    }
    if (resp->status == 301 || resp->status == 302 || resp->status == 303) {
      if (cur.method != "GET" && cur.method != "HEAD") cur.method = "GET";
      cur.body = {};
    }
    cur.url = location;
    if (hostOf(cur.url) != first_host) std::erase_if(cur.headers, isSensitive);
  }
}

Status GzipCompress(std::string_view in, std::string& out) {
  thread_local GzipStream stream;
  if (!stream.ok()) return Fail("gzip: cannot initialise the compressor");
  z_stream* z = stream.get();
  if (deflateReset(z) != Z_OK) return Fail("gzip: cannot reset the compressor");
  // deflateBound leaves room for the whole stream, so one call with Z_FINISH completes it.
  if (in.size() > (std::numeric_limits<uInt>::max() >> 1)) return Fail("gzip: body too large");
  out.resize(deflateBound(z, static_cast<uLong>(in.size())));
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z->avail_in = static_cast<uInt>(in.size());
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  z->avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(z, Z_FINISH);
  if (rc != Z_STREAM_END) return Fail(fmt::format("gzip: compression failed ({})", rc));
  out.resize(z->total_out);
  return {};
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace norvask::httpclient
