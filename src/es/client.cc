/*
 * Turns host settings into a set of checked cluster nodes and sends HTTP requests to them,
 * blocking or through callbacks. Client::Init builds the ESClient, and until it succeeds GetClient
 * gives an error and housekeeping calls do nothing. Both request paths draw a node with pickNode,
 * build the URL with requestURL and record in the node's dead flag whether it answered, so
 * blocking and asynchronous requests share one rotation. Path escaping is done before a request is
 * handed over, parameter escaping when its URL is built. The process-wide client at the end is
 * created under a once flag, which fixes its settings at the first use.
 */
#include "es/client.h"

#include <curl/curl.h>

#include <mutex>
#include <thread>

#include "base/gotext.h"
#include "base/net.h"
#include "config/config.h"
#include "log/log.h"

namespace norvask::es {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(static_cast<char>(c)) ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// The byte must be unsigned: a negative char would index kHex out of range. Example: "/" is 0x2F,
// so the high half gives "2", the low half "F", and "%2F" is appended.
void appendPercent(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// A URL parameter value: unreserved bytes kept, blank as "+", the rest percent-encoded.
std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal plus takes the branch below and becomes "%2B", so it stays distinct from a
      // blank. Example: "a b&c" becomes "a+b%26c".
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// A node address the client can send to: http or https with a host.
Status checkURL(const std::string& url) {
  // Tested before parsing because libcurl also accepts other schemes, such as ftp.
  if (!hasPrefixFold(url, "http://") && !hasPrefixFold(url, "https://")) {
    return Fail(
        fmt::format("invalid URL {}: the scheme must be http or https", GoQuote(RedactURL(url))));
  }
  CURLU* u = curl_url();
  if (u == nullptr) return Fail("out of memory checking URLs");
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* host = nullptr;
  // The host is read here, before it is freed below. The && chain asks for it only after a
  // successful parse, so on failure `host` stays null, which curl_free accepts.
  const bool has_host =
      rc == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  curl_free(host);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Fail(fmt::format("invalid URL {}: {}", GoQuote(RedactURL(url)), curl_url_strerror(rc)));
  }
  if (!has_host) return Fail(fmt::format("invalid URL {}: no host", GoQuote(RedactURL(url))));
  return {};
}

std::string requestURL(std::string_view base, const ESRequest& req) {
  std::string url;
  url.reserve(base.size() + req.Path.size() + 32);
  url += base;
  url += req.Path;
  char sep = '?';
  for (const auto& [key, value] : req.Params) {
    url += sep;
    url += queryEscape(key);
    url += '=';
    url += queryEscape(value);
    sep = '&';
  }
  return url;
}

// The body is a separate argument so that the log shows the readable text even when req.body holds
// the gzip bytes. The headers are still those sent, including Content-Encoding.
std::string requestDump(const HttpRequest& req, std::string_view body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", req.method, RedactURL(req.url));
  for (const std::string& h : req.headers) {
    out += h;
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

// Host lists as they may be shown: credentials in a host URL reach the cluster, never a log line or
// an error text.
std::vector<std::string> redactAll(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (const std::string& u : urls) out.push_back(RedactURL(u));
  return out;
}

}  // namespace

Config DefaultConfig() { return Config{}; }

// The line goes in as an argument, not as the format, because URLs and bodies may contain braces
// that would be read as placeholders. The other two loggers do the same.
void InfoLogger::Print(std::string_view line) const { log::Infof("{}", line); }
void ErrorLogger::Print(std::string_view line) const { log::Errorf("{}", line); }
void TraceLogger::Print(std::string_view line) const { log::Debugf("{}", line); }

// ---- host list and paths ---------------------------------------------------------------------

bool checkIP(std::string_view host) {
  // Cursor shared with `digits`, which consumes a whole run of digits and then judges its length.
  // In "1234.0.0.1:80" the first run is 4 long, over the limit of 3, so the host is refused.
  size_t i = 0;
  auto digits = [&](size_t min, size_t max) {
    size_t n = 0;
    while (i < host.size() && isDigit(host[i])) {
      ++i;
      ++n;
    }
    return n >= min && n <= max;
  };
  for (int group = 0; group < 4; ++group) {
    if (!digits(1, 3)) return false;
    const char want = group < 3 ? '.' : ':';
    if (i >= host.size() || host[i] != want) return false;
    ++i;
  }
  return digits(1, 5) && i == host.size();
}

std::vector<std::string> hostURLs(const std::vector<std::string>& hosts) {
  std::vector<std::string> urls;
  urls.reserve(hosts.size());
  for (const std::string& h : hosts) urls.push_back(checkIP(h) ? "http://" + h : h);
  return urls;
}

// Unlike queryEscape, a blank becomes "%20", since "+" in a path is a plain plus. "a.b" is kept,
// but the whole segment ".." becomes "%2E%2E".
std::string PathEscape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  // "." and ".." would be taken as relative path steps.
  const bool dots = segment == "." || segment == "..";
  for (unsigned char c : segment) {
    if (isUnreserved(c) && !(dots && c == '.')) {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// Only the index is escaped. The suffix is appended as it stands, because its slashes must remain
// separators: "a/b" with "/_flush" gives "/a%2Fb/_flush".
std::string IndexPath(std::string_view index, std::string_view suffix) {
  std::string path = "/";
  path += PathEscape(index);
  path += suffix;
  return path;
}

// The text grows with what is known: the status number, its phrase if there is one, then the
// reason and type if the body decodes. A body that does not decode still yields a usable error.
Error StatusError(const ESResponse& resp) {
  std::string msg = fmt::format("es: HTTP {}", resp.StatusCode);
  if (std::string_view text = StatusText(resp.StatusCode); !text.empty()) {
    msg += ' ';
    msg += text;
  }
  if (auto details = DecodeErrorBody(resp.Body)) {
    msg += ": ";
    msg += details->Reason;
    if (!details->Type.empty()) msg += fmt::format(" [type={}]", details->Type);
  }
  return Error(std::move(msg));
}

// ---- cluster client --------------------------------------------------------------------------

ESClient::ESClient(Options opts) : opts_(std::move(opts)) {
  for (const std::string& u : opts_.URLs) {
    auto node = std::make_unique<Node>();
    node->url = u;
    while (node->url.ends_with('/')) node->url.pop_back();
    nodes_.push_back(std::move(node));
  }
}

Result<std::shared_ptr<ESClient>> ESClient::New(Options opts) {
  if (opts.URLs.empty()) return Fail("no cluster node given");
  if (!opts.Http) return Fail("no HTTP client given");
  // One bad address refuses the whole list. Together with the empty check above, this guarantees
  // pickNode at least one node, so its modulo cannot divide by zero.
  for (const std::string& u : opts.URLs) {
    if (Status st = checkURL(u); !st) return std::unexpected(st.error());
  }
  // The error log is used without a null test on every failed attempt, so it must exist. The other
  // two logs are tested at each use.
  if (!opts.ErrorLog) opts.ErrorLog = std::make_shared<ErrorLogger>();
  return std::shared_ptr<ESClient>(new ESClient(std::move(opts)));
}

// Takes up to n draws from the shared counter and returns the first node not marked dead. With 3
// nodes and the counter at 4, index 1 is tried first, then 2, then 0. Relaxed ordering is enough
// because the flags are mere hints and the node list does not change after construction.
ESClient::Node& ESClient::pickNode() const {
  const size_t n = nodes_.size();
  for (size_t i = 0; i < n; ++i) {
    Node& node = *nodes_[next_.fetch_add(1, std::memory_order_relaxed) % n];
    if (!node.dead.load(std::memory_order_relaxed)) return node;
  }
  // Every node has failed: give them all another chance.
  for (const auto& node : nodes_) node->dead.store(false, std::memory_order_relaxed);
  return *nodes_[next_.fetch_add(1, std::memory_order_relaxed) % n];
}

Result<ESResponse> ESClient::PerformRequest(const ESRequest& req) const {
  HttpRequest http;
  http.method = req.Method;
  // Answer headers are printed only by the trace log, so they are kept only when there is one.
  http.keep_headers = opts_.TraceLog != nullptr;
  http.headers.reserve(4);
  http.headers.push_back("Accept: application/json");
  http.headers.push_back(fmt::format("Content-Type: {}", req.ContentType));
  std::string compressed;
  http.body = req.Body;
  // Compressed once before the loop, so every attempt sends the same bytes. An empty body stays
  // empty and gets no encoding header.
  if (opts_.Gzip && !req.Body.empty()) {
    if (Status st = GzipCompress(req.Body, compressed); !st) return std::unexpected(st.error());
    http.body = compressed;
    http.headers.push_back("Content-Encoding: gzip");
    http.headers.push_back("Vary: Accept-Encoding");
  }

  for (size_t attempt = 1;; ++attempt) {
    Node& node = pickNode();
    http.url = requestURL(node.url, req);
    if (opts_.TraceLog) opts_.TraceLog->Printf("{}", requestDump(http, req.Body));
    const auto start = std::chrono::steady_clock::now();
    auto resp = opts_.Http->Do(http);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (resp) {
      // Any answer clears the flag, even a 500: the flag tells whether the node answers, not
      // whether the request succeeded.
      node.dead.store(false, std::memory_order_relaxed);
      if (opts_.InfoLog) {
        opts_.InfoLog->Printf("{} {} [status:{}, request:{}]", http.method,
                              RedactURL(http.url), resp->status, FormatDuration(elapsed));
      }
      // Must come before the return, which moves the body out of the answer.
      if (opts_.TraceLog) opts_.TraceLog->Printf("{}{}", resp->headers, resp->body);
      return ESResponse{resp->status, std::move(resp->body)};
    }
    node.dead.store(true, std::memory_order_relaxed);
    opts_.ErrorLog->Printf("es: {} is dead: {}", RedactURL(node.url), resp.error());
    // Tested after the attempt, so a limit of 0 or less still sends once. With a limit of 2, the
    // first failure pauses and tries again, and the second returns its error without a further
    // pause.
    if (static_cast<int64_t>(attempt) >= opts_.Attempts) return std::unexpected(resp.error());
    std::this_thread::sleep_for(opts_.RetryInterval);
  }
}

namespace {

// One request of PerformRequestAsync across its attempts.
struct asyncCall {
  std::shared_ptr<const ESClient> es;
  ESRequest req;  // req.Body is not used: `body` is sent
  std::string body;
  std::vector<std::string> headers;
  // Borrowed: the caller's client must outlive the request.
  httpclient::AsyncClient* http = nullptr;
  AnswerBound bound;
  std::chrono::milliseconds timeout{0};
  int64_t attempts = 1;
  std::chrono::milliseconds pause{0};
  std::function<void(Result<ESResponse>)> done;
};

}  // namespace

void ESClient::PerformRequestAsync(std::shared_ptr<const ESClient> self, ESRequest req,
                                   std::string body, httpclient::AsyncClient& http,
                                   AnswerBound bound,
                                   std::function<void(Result<ESResponse>)> done) {
  auto call = std::make_shared<asyncCall>();
  const Options& o = self->opts_;
  call->headers = {"Accept: application/json", fmt::format("Content-Type: {}", req.ContentType)};
  if (o.Gzip && !body.empty()) {
    std::string compressed;
    // A compression failure reaches `done` directly on the calling thread, before any attempt is
    // queued.
    if (Status st = GzipCompress(body, compressed); !st) return done(std::unexpected(st.error()));
    body = std::move(compressed);
    call->headers.push_back("Content-Encoding: gzip");
    call->headers.push_back("Vary: Accept-Encoding");
  }
  call->req = std::move(req);
  // The view points into the caller's memory, which may be gone when a later attempt runs. The
  // call owns its path, parameters and body instead.
  call->req.Body = {};
  call->body = std::move(body);
  call->http = &http;
  call->bound = std::move(bound);
  call->timeout = o.Http ? o.Http->Timeout() : std::chrono::milliseconds(0);
  call->attempts = std::max<int64_t>(o.Attempts, 1);
  call->pause = o.RetryInterval;
  call->done = std::move(done);
  // From here the call keeps the cluster client alive, and with it the options and the nodes that
  // callbacks refer to.
  call->es = std::move(self);

  struct attempt {
    // Starts attempt `n` after `delay`; its callback either finishes the request or calls run
    // again. With 2 attempts and a 5 ms pause: run(1, 0 ms) fails, run(2, 5 ms) fails, then `done`
    // gets the second error. The async client carries the delay, so no thread sleeps here.
    static void run(std::shared_ptr<asyncCall> call, int64_t n, std::chrono::milliseconds delay) {
      Node& node = call->es->pickNode();
      httpclient::AsyncRequest r;
      r.method = call->req.Method;
      r.url = requestURL(node.url, call->req);
      r.headers = call->headers;
      r.body = call->body;
      r.timeout = call->timeout;
      r.max_answer = call->bound.max_answer;
      r.hold = call->bound.hold;
      r.delay = delay;
      // The delay is added so that the logged duration leaves out the pause before a retry.
      const auto start = std::chrono::steady_clock::now() + delay;
      // Copied now because `r` is moved into Do before the callback needs them for its log line.
      const std::string method = r.method;
      const std::string url = r.url;
      call->http->Do(std::move(r), [call, n, &node, start, method,
                                    url](httpclient::AsyncOutcome out) {
        const Options& o = call->es->opts_;
        if (out.result) {
          node.dead.store(false, std::memory_order_relaxed);
          if (o.InfoLog) {
            o.InfoLog->Printf("{} {} [status:{}, request:{}]", method, RedactURL(url),
                              out.result->status,
                              FormatDuration(std::chrono::steady_clock::now() - start));
          }
          return call->done(ESResponse{out.result->status, std::move(out.result->body)});
        }
        // Nor is a caller without room for the answer: another attempt would not have it either.
        if (out.held_back) return call->done(Fail(std::string(HeldBackText)));
        // An answer too large is no fault of the node: another attempt would get it again.
        if (!out.too_large) node.dead.store(true, std::memory_order_relaxed);
        o.ErrorLog->Printf("es: {} is dead: {}", RedactURL(node.url), out.result.error());
        if (out.too_large || n >= call->attempts) {
          return call->done(std::unexpected(out.result.error()));
        }
        run(call, n + 1, call->pause);
      });
    }
  };
  attempt::run(std::move(call), 1, std::chrono::milliseconds(0));
}

// ---- Client ----------------------------------------------------------------------------------

Status Client::Init() {
  log::Debugf("start connect Client cluster......");
  Config& conf = *conf_;
  ESClient::Options opts;
  if (conf.IsOpenInfoLog) opts.InfoLog = std::make_shared<InfoLogger>();
  if (conf.IsOpenTraceLog) opts.TraceLog = std::make_shared<TraceLogger>();
  // CheckESNumbers below still sees the unraised setting, so this does not hide an out-of-range
  // value from it.
  opts.Attempts = std::max<int64_t>(conf.RetryTimes, 1);
  opts.RetryInterval = std::chrono::milliseconds(conf.RetryInterval);
  opts.URLs = hostURLs(conf.Hosts);
  log::Debugf("All Client Hosts[{}]\n", GoList(redactAll(opts.URLs)));
  if (opts.URLs.empty()) {
    return Fail(fmt::format("_vumo_esDriver_conn||invalid Client hosts||hosts={}",
                            GoList(redactAll(conf.Hosts))));
  }
  // Out-of-range numbers would wait for ever or wrap into "no limit"; settings that did not come
  // through the configuration file are held to the same bounds.
  if (Status st = config::CheckESNumbers(conf.RetryTimes, conf.RetryInterval, conf.TimeOut); !st) {
    return Fail(fmt::format("_vumo_esDriver_conn||connect Client failed||host={}||err={}",
                            GoList(redactAll(conf.Hosts)), st.error()));
  }
  if (!conf.HttpClient) conf.HttpClient = std::make_shared<es::HttpClient>();
  // A client supplied in the settings gets this limit too, as it is the same shared object.
  conf.HttpClient->SetTimeout(std::chrono::milliseconds(conf.TimeOut));
  opts.Http = conf.HttpClient;
  opts.ErrorLog = std::make_shared<ErrorLogger>();
  opts.Gzip = conf.IsSetGzip;
  auto es = ESClient::New(std::move(opts));
  if (!es) {
    return Fail(fmt::format("_vumo_esDriver_conn||connect Client failed||host={}||err={}",
                            GoList(redactAll(conf.Hosts)), es.error()));
  }
  // Reached only on success, so a failed Init leaves an earlier connected client in place.
  client_ = std::move(*es);
  return {};
}

Result<std::shared_ptr<const ESClient>> Client::GetClient() const {
  if (client_) return client_;
  // The colon and exclamation mark are the full-width forms (U+FF1A, U+FF01).
  static constexpr std::string_view kMessage =
      "Get ES Client Failed\xEF\xBC\x9Aplease execute Init() func first\xEF\xBC\x81";
  log::Debugf("{}", kMessage);
  return Fail(std::string(kMessage));
}

Result<Client::PingReply> Client::Ping(std::string_view host) const {
  std::string url(host);
  if (!url.starts_with("http")) url = "http://" + url;
  url += '/';
  // Shared by all Client objects that have no HTTP client yet. Init does not touch it, so the
  // configured TimeOut does not apply to it.
  static es::HttpClient fallback;  // before Init there is no HTTP client of our own
  const es::HttpClient& http = conf_->HttpClient ? *conf_->HttpClient : fallback;
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {"Accept: application/json"};
  auto resp = http.Do(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status >= 400) {
    return std::unexpected(StatusError(ESResponse{resp->status, std::move(resp->body)}));
  }
  auto info = DecodePingResult(resp->body);
  if (!info) return std::unexpected(info.error());
  return PingReply{std::move(*info), resp->status};
}

// Waits for the answer like any blocking request, with the same retries and pauses. The result is
// dropped, but failed attempts still appear in the error log.
void Client::housekeeping(std::string_view index, std::string_view action,
                          std::vector<std::pair<std::string, std::string>> params) const {
  if (!client_) return;
  ESRequest req;
  req.Method = "POST";
  req.Path = IndexPath(index, action);
  req.Params = std::move(params);
  (void)client_->PerformRequest(req);
}

void Client::Refresh(std::string_view index) const { housekeeping(index, "/_refresh", {}); }

void Client::Flush(std::string_view index) const { housekeeping(index, "/_flush", {}); }

void Client::ForceMerge(std::string_view index) const {
  housekeeping(index, "/_forcemerge", {{"max_num_segments", "1"}, {"flush", "true"}});
}

// ---- the shared client -----------------------------------------------------------------------

namespace {

std::once_flag g_once;
std::shared_ptr<Client> g_default_client;  // written once inside g_once
std::atomic<bool> g_default_set{false};    // published after g_default_client is written

// `conf` is read only by the call that wins the once flag; null means the defaults. `ran` is
// filled only in that call, which is how later callers come to get a null client.
Result<std::shared_ptr<Client>> initOnce(const Config* conf) {
  std::optional<Result<std::shared_ptr<Client>>> ran;
  std::call_once(g_once, [&] {
    auto client = NewClient(conf ? *conf : DefaultConfig());
    Status st = client->Init();
    // Stored before the result is looked at, because the once flag allows no second run even when
    // Init fails.
    g_default_client = client;
    // Pairs with the acquire load in GetClient: whoever sees true also sees the finished pointer.
    g_default_set.store(true, std::memory_order_release);
    if (st) {
      ran = client;
    } else {
      ran = std::unexpected(st.error());
    }
  });
  if (ran) return std::move(*ran);
  return std::shared_ptr<Client>();
}

}  // namespace

// The settings move into a record of their own, so the HTTP client that Init stores does not
// appear in the caller's copy.
std::shared_ptr<Client> NewClient(Config conf) {
  return NewClient(std::make_shared<Config>(std::move(conf)));
}

std::shared_ptr<Client> NewClient(std::shared_ptr<Config> conf) {
  return std::make_shared<Client>(std::move(conf));
}

Result<std::shared_ptr<Client>> InitClient() { return initOnce(nullptr); }

Result<std::shared_ptr<Client>> InitClient(const Config& conf) { return initOnce(&conf); }

Result<std::shared_ptr<Client>> GetClient() {
  if (!g_default_set.load(std::memory_order_acquire)) {
    // If another thread won the creation, this waits for it and yields a null client without
    // error. Hence the result is used only for its error, and the client is read from the global.
    auto r = InitClient();
    if (!r) return std::unexpected(r.error());
  }
  return g_default_client;
}

}  // namespace norvask::es
