// The API's middleware, in the order a request passes it: the public (access) log, recovery from
// internal faults, CORS with a fixed policy, and the request metrics.
//
// Thread-safety: every middleware here is built once and then runs on many request threads at
// once; the public log writes each line with one write call per destination.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gotext.h"
#include "config/config.h"
#include "http/http.h"
#include "http/server.h"
#include "log/log_file.h"

namespace norvask::api {

// The access log: opens (appending) or creates the file at the expanded `PublicLogPath`; every
// line also goes to standard error when `LogLevel` is exactly "debug" or "trace". The file
// stays open for the life of the process, or until it is reopened through `file` (when given,
// it receives the file). Fails with the open or lookup error.
Result<http::HandlerFunc> makePublicLogger(const config::Config& conf,
                                           std::shared_ptr<log::LogFile>* file = nullptr);

// One access-log line, line break included:
// [HTTP] 2024/03/05 - 14:07:09 | 200 |    1.234567ms |       127.0.0.1 | GET      "/v1/x?a=1"
std::string FormatPublicLogLine(const Time& now, int status, std::chrono::nanoseconds latency,
                                std::string_view client_ip, std::string_view method,
                                std::string_view path, std::string_view raw_query);

// Writes an answer the HTTP server made by itself (a refusal: 400, 408, 413, 431, 503) to the
// access log as any other answer, and counts it in the request metrics under the route
// "<refused>" with the envelope code 0, so that a flood of them is seen without adding series.
// The client is the peer's address (no header was trusted yet); a target is cut at 1 KiB.
std::function<void(const http::Refusal&)> RefusalRecorder(std::shared_ptr<log::LogFile> log,
                                                          bool also_stderr);

// The client's address: the peer's, unless the peer is a loopback address (a reverse proxy on
// this host), in which case "X-Forwarded-For" and then "X-Real-IP" may name it. A forwarding
// list is read from its right end past loopback entries; the first other entry, or else the
// leftmost, is the client; a list with anything other than IP addresses on that walk is
// disregarded. Nobody but a local proxy can put an address of their choosing into the log.
std::string ClientIP(const http::Request& req);

// Catches any fault raised by the later layers: answers 500 with an empty body when the head has
// not gone out, and reports the fault, the request head (values of "Authorization" and
// "access_token" masked) and the call stack to `report` (standard error when empty).
http::HandlerFunc Recovery(std::function<void(std::string_view)> report = {});

// All origins, methods GET,POST,PUT,PATCH,DELETE,HEAD, headers Origin,Content-Length,
// Content-Type, no credentials, preflight lifetime 12 hours. A cross-origin OPTIONS request is a
// preflight, answered 204 here and not passed on.
void CORS(http::Context& c);

// Counts each request and its latency in whole milliseconds, labelled with the HTTP status, the
// envelope code (0 when none), the method and the URL path. Raises log::PanicFault when the
// metrics have not been started.
void promMetric(http::Context& c);

}  // namespace norvask::api
