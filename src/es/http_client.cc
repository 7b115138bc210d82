#include "es/http_client.h"

#include <curl/curl.h>
#include <zlib.h>

#include <limits>
#include <mutex>

#include <fmt/format.h>

namespace norvask::es {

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

Result<HttpResponse> HttpClient::Do(const HttpRequest& req) const {
  CURL* h = threadHandle();
  if (h == nullptr) {
    return Fail(fmt::format("{} {}: cannot create an HTTP handle", req.method, req.url));
  }
  // Reset keeps the handle's open connections and DNS cache; only options are cleared.
  curl_easy_reset(h);

  HttpResponse resp;
  HeaderList headers;
  for (const std::string& line : req.headers) {
    if (!headers.add(line)) return Fail("out of memory building request headers");
  }
  // libcurl would otherwise wait for "100 Continue" before sending a large body.
  if (!headers.add("Expect:")) return Fail("out of memory building request headers");

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnectionTime.count()));
  // Room for a connection to every node of a larger cluster without closing one to open another.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 32L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms_.load()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  if (req.keep_headers) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, appendHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);
  }

  const bool sends_body = req.method == "POST" || req.method == "PUT" || !req.body.empty();
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  // The error buffer and header list die with this frame; leave nothing pointing at them.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) {
    const char* why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Fail(fmt::format("{} {}: {}", req.method, req.url, why));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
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
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace norvask::es
