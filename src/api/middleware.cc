/*
 * Wraps the API's request handlers with a log line, metrics, fault recovery and cross-origin
 * headers. The logger and the metrics step each take a start time, register a finish hook and only
 * then call Next, so both record the final status even when the answer comes later. Recovery runs
 * Next inside a try block and hands the same routine to the fault hook, so what it catches depends
 * on what is placed after it in the chain. Refusals, which arrive as records and not as a request
 * context, go through a recorder that writes the same line format and the same two metrics.
 */
#include "api/middleware.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "api/response.h"
#include "base/fs.h"
#include "base/net.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace norvask::api {

namespace {

// "2006/01/02 - 15:04:05" in local time.
std::string stamp(const Time& t) {
  const time_t secs = static_cast<time_t>(t.unix_sec);
  tm local{};
  localtime_r(&secs, &local);
  // tm_year counts from 1900 and tm_mon from 0, so tm_year 124 with tm_mon 0 prints as 2024/01.
  return fmt::format("{:04}/{:02}/{:02} - {:02}:{:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// The other two fields mean something only while ok is true; text that is no address leaves them
// at their defaults.
struct parsedIP {
  bool ok = false;
  bool loopback = false;
  std::string text;  // canonical form
};

parsedIP parseIP(std::string_view s) {
  parsedIP out;
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  const std::string str(s);
  in_addr v4{};
  in6_addr v6{};
  char buf[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, str.c_str(), &v4) == 1) {
    out.ok = true;
    out.loopback = (ntohl(v4.s_addr) >> 24) == 127;
    out.text = inet_ntop(AF_INET, &v4, buf, sizeof buf);
  } else if (inet_pton(AF_INET6, str.c_str(), &v6) == 1) {
    out.ok = true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, &v6.s6_addr[12], 4);
      out.loopback = (ntohl(v4.s_addr) >> 24) == 127;
      out.text = inet_ntop(AF_INET, &v4, buf, sizeof buf);
    } else {
      out.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
      out.text = inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The client named by a forwarding header, walking from the right past trusted proxies.
std::optional<std::string> fromForwardingHeader(std::string_view header) {
  if (header.empty()) return std::nullopt;
  std::vector<std::string_view> items;
  // Empty pieces are kept: a header ending in a comma yields an empty last item, which fails to
  // parse and ends the walk below with no result.
  for (size_t start = 0;;) {
    const size_t comma = header.find(',', start);
    items.push_back(header.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (size_t i = items.size(); i-- > 0;) {
    const std::string_view item = trimSpace(items[i]);
    const parsedIP ip = parseIP(item);
    if (!ip.ok) break;
    if (i == 0 || !ip.loopback) return std::string(item);
  }
  return std::nullopt;
}

// Whether a request head line carries a credential whose value must not reach a report.
bool isSecretLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  return http::EqualFoldASCII(name, "Authorization") || http::EqualFoldASCII(name, "access_token");
}

std::string requestHead(const http::Request& req) {
  // The version is held as major times ten plus minor, so 11 prints as HTTP/1.1.
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", req.method, req.target, req.version / 10,
                                req.version % 10);
  for (const http::Header& h : req.headers.All()) {
    const std::string line = h.name + ": " + h.value;
    out += isSecretLine(line) ? h.name + ": *" : line;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// The method label of a request: one of HTTP's own methods, or one fixed label for any other
// token a client may send.
std::string metricMethod(const std::string& method) {
  // The comparison is case-sensitive, so "get" becomes "<other>"; the label can take ten values at
  // most.
  for (std::string_view m :
       {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "CONNECT", "TRACE"}) {
    if (method == m) return method;
  }
  return "<other>";
}

}  // namespace

std::string FormatPublicLogLine(const Time& now, int status, std::chrono::nanoseconds latency,
                                std::string_view client_ip, std::string_view method,
                                std::string_view path, std::string_view raw_query) {
  // Past one minute the fraction is cut, not rounded: 61.7 s is shown as 61 s, while exactly one
  // minute keeps its precision.
  if (latency > std::chrono::minutes(1)) {
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  }
  std::string target(path);
  if (!raw_query.empty()) {
    target += '?';
    target += raw_query;
  }
  return fmt::format("[HTTP] {} | {:>3} | {:>13} | {:>15} | {:<7}  {}\n", stamp(now), status,
                     FormatDuration(latency), client_ip, method, GoQuote(target));
}

// Forwarding headers are read only when the peer itself is loopback, that is, a proxy on this
// host; any other peer is named by its own address whatever it sends. X-Forwarded-For goes before
// X-Real-IP, and if neither yields an address the loopback peer is the answer. An unreadable
// remote address gives an empty string.
std::string ClientIP(const http::Request& req) {
  auto hp = SplitHostPort(trimSpace(req.remote_addr));
  if (!hp) return "";
  const parsedIP peer = parseIP(hp->host);
  if (!peer.ok) return "";
  if (peer.loopback) {
    for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
      if (auto ip = fromForwardingHeader(req.headers.Get(name))) return *ip;
    }
  }
  return peer.text;
}

// Opens the log once, when the handler is made, and fails if that fails. The handler shares
// ownership of the file; a non-null `file` receives another share, so that other writers can use
// the same log.
Result<http::HandlerFunc> makePublicLogger(const config::Config& conf,
                                           std::shared_ptr<log::LogFile>* file) {
  auto opened = log::LogFile::Open(ExpandEnv(conf.App.PublicLogPath));
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<log::LogFile> log = std::move(*opened);
  if (file != nullptr) *file = log;
  const bool also_stderr = conf.App.LogLevel == "debug" || conf.App.LogLevel == "trace";
  return http::HandlerFunc([log, also_stderr](http::Context& c) {
    const auto start = std::chrono::steady_clock::now();
    // The line is written when the answer is final, also when a handler answered later.
    c.OnFinish([log, also_stderr, start, path = c.request.path,
                raw = c.request.raw_query](http::Context& c) {
      const auto latency = std::chrono::steady_clock::now() - start;
      const std::string line = FormatPublicLogLine(Time::Now(), c.StatusCode(), latency,
                                                   ClientIP(c.request), c.request.method, path,
                                                   raw);
      // A failed write is dropped: a full disk loses log lines, never requests.
      (void)log->Write(line);
      if (also_stderr) (void)WriteAll(STDERR_FILENO, line);
    });
    c.Next();
  });
}

// `log` must not be null, as each refusal writes to it.
std::function<void(const http::Refusal&)> RefusalRecorder(std::shared_ptr<log::LogFile> log,
                                                          bool also_stderr) {
  return [log = std::move(log), also_stderr](const http::Refusal& r) {
    constexpr size_t kMostTarget = 1024;
    // The cut comes before the split, so a '?' beyond the first 1024 bytes is not seen and the
    // kept part is logged as path alone.
    const std::string_view target = r.target.substr(0, kMostTarget);
    const size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
    const std::string line = FormatPublicLogLine(Time::Now(), r.status, r.latency, r.peer,
                                                 r.method, path, query);
    (void)log->Write(line);
    if (also_stderr) (void)WriteAll(STDERR_FILENO, line);
    try {
      const metrics::Metrics& m = metrics::Get();
      const std::string status = std::to_string(r.status);
      const std::string method = metricMethod(std::string(r.method));
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.latency);
      // Code "0" is also what promMetric reports when no code was stored; the fixed "<refused>"
      // path keeps refusals in series of their own.
      m.APIServer.RequestCounter.With({status, "0", method, "<refused>"}).Inc();
      m.APIServer.RequestLatency.With({status, "0", method, "<refused>"})
          .Observe(static_cast<double>(ms.count()));
    } catch (const log::PanicFault&) {
      // Metrics not started (a server in a test): the log line is all there is.
    }
  };
}

http::HandlerFunc Recovery(std::function<void(std::string_view)> report) {
  if (!report) report = [](std::string_view text) { (void)WriteAll(STDERR_FILENO, text); };
  auto recover = [report = std::move(report)](http::Context& c, std::string_view fault) {
    const Error at = Error::WithStack(std::string(fault));
    report(fmt::format("[Recovery] {} panic recovered:\n{}\n{}\n{}\n", stamp(Time::Now()),
                       requestHead(c.request), fault, at.Stack()));
    // A half-built body must not go out with the 500, but once the answer is written it is left as
    // it is.
    if (!c.Written()) c.response.body.clear();
    c.AbortWithStatus(500);
  };
  return [recover = std::move(recover)](http::Context& c) {
    // Later steps of a handler that answers later fault outside this frame: the hook takes them.
    c.OnFault(recover);
    std::string fault;
    try {
      c.Next();
      return;
    } catch (const http::Fault& f) {
      fault = f.message;
    } catch (const log::PanicFault& f) {
      fault = f.message;
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown fault";
    }
    recover(c, fault);
  };
}

void CORS(http::Context& c) {
  const std::string* origin = c.request.headers.Find("Origin");
  if (origin == nullptr || origin->empty()) return;
  const std::string& host = c.request.host;
  if (*origin == "http://" + host || *origin == "https://" + host) return;
  // A cross-origin preflight is answered here with 204 and goes no further; browsers may cache it
  // for 43200 seconds, 12 hours.
  if (c.request.method == "OPTIONS") {
    c.Header("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,HEAD");
    c.Header("Access-Control-Allow-Headers", "Origin,Content-Length,Content-Type");
    c.Header("Access-Control-Max-Age", "43200");
    c.Header("Access-Control-Allow-Origin", "*");
    c.AbortWithStatus(204);
    return;
  }
  c.Header("Access-Control-Allow-Origin", "*");
}

void promMetric(http::Context& c) {
  const auto start = std::chrono::steady_clock::now();
  // Metrics that were never started are a fault of the process, found before the handler runs.
  const metrics::Metrics& m = metrics::Get();
  c.OnFinish([start, &m](http::Context& c) {
    const std::string status = std::to_string(c.StatusCode());
    // Whole milliseconds, cut down: 2.9 ms is observed as 2.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const double latency = static_cast<double>(elapsed.count());
    uint32_t code = 0;
    if (const std::any* v = c.Get(response::kCodeKey)) {
      // The pointer form of any_cast gives null for another type instead of throwing, so a code
      // stored as anything but uint32_t counts as 0.
      if (const auto* u = std::any_cast<uint32_t>(v)) code = *u;
    }
    const std::string code_text = std::to_string(code);
    // The route, not the raw path, and only methods HTTP defines: a client must not be able to
    // add series at will.
    const std::string& path = c.Route().empty() ? c.request.path : c.Route();
    const std::string method = metricMethod(c.request.method);
    m.APIServer.RequestCounter.With({status, code_text, method, path}).Inc();
    m.APIServer.RequestLatency.With({status, code_text, method, path}).Observe(latency);
  });
  c.Next();
}

}  // namespace norvask::api
