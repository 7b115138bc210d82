// The chain proxy: the consensus engine's RPC interface through the API's own address.
#include <fmt/format.h>

#include "api/code.h"
#include "json/compact.h"
#include "api/handler.h"
#include "api/response.h"
#include "base/gotext.h"
#include "base/net.h"
#include "http/target.h"
#include "json/writer.h"

namespace norvask::api {

namespace {

// The request headers that the HTTP layer sets itself from the target and the body, or that
// would change how the body is sent rather than what it is.
bool setByTransport(std::string_view name) {
  return http::EqualFoldASCII(name, "Host") || http::EqualFoldASCII(name, "Content-Length") ||
         http::EqualFoldASCII(name, "Transfer-Encoding") || http::EqualFoldASCII(name, "Expect");
}

void rpcError(http::Context& c, int status, const std::string& message) {
  json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc").String("2.0");
  w.Key("error").BeginObject();
  w.Key("code").Int(500);
  w.Key("message").String("failed to request tendermint. err=" + message);
  w.EndObject();
  w.EndObject();
  c.Data(status, http::kJSONContentType, w.Str());
}

}  // namespace

void Handler::RequestTendermint(const http::Request& in, std::string_view method, std::string url,
                                std::string body,
                                std::function<void(httpclient::AsyncOutcome)> done) {
  httpclient::AsyncRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.timeout = options_.proxy_timeout;
  req.max_answer = options_.max_upstream_answer;
  req.follow_same_origin = true;
  req.bare_headers = true;
  for (const http::Header& h : in.headers.All()) {
    if (setByTransport(h.name)) continue;
    // "Name;" is how an empty value is sent, "Name:" would drop the header.
    req.headers.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (proxy_ && proxy_->Serves(req.url)) return proxy_->Do(std::move(req), std::move(done));
  client_->Async().Do(std::move(req), std::move(done));
}

void Handler::Chain(http::Context& c) {
  // Only the parsed path and query of the target count: an absolute-form target names a host,
  // which must never decide where the proxy goes.
  const auto target = http::ParseRequestTarget(c.request.target);
  const auto remainder = target ? http::PathAfter(target->raw_path, {"v1", "chain"}) : std::nullopt;
  if (!remainder || remainder->size() < 2) {
    return response::Error(c, code::CodeTypeBadRequest, "url is illegal");
  }
  if (!http::ValidEscapedPath(*remainder) || !http::ValidEscapedQuery(target->raw_query)) {
    return response::Error(c, code::CodeTypeBadRequest, "url is illegal");
  }
  auto url = http::UpstreamURL(tendermint_address_, *remainder, target->raw_query);
  if (!url) {
    const std::string shown = RedactURL(tendermint_address_ + std::string(*remainder));
    return rpcError(c, 500,
                    fmt::format("{} {}: unsupported protocol scheme \"\"",
                                tmrpc::GoURLOp(c.request.method), GoQuote(shown)));
  }
  // Credentials in the configured address never reach an answer.
  const std::string shown = RedactURL(*url);
  auto resume = c.Suspend();
  RequestTendermint(
      c.request, c.request.method, std::move(*url), std::move(c.request.body),
      [resume, shown](httpclient::AsyncOutcome out) {
        resume([out = std::move(out), shown](http::Context& c) {
          if (!out.result) {
            const std::string why = tmrpc::ErrorReason(out.result.error(), c.request.method, shown);
            const std::string message =
                fmt::format("{} {}: {}", tmrpc::GoURLOp(c.request.method), GoQuote(shown), why);
            // An answer past the size limit is the engine's fault, not the caller's.
            return rpcError(c, out.too_large ? 502 : 500, message);
          }
          auto compact = json::CompactJSON(out.result->body);
          if (!compact) {
            throw http::Fault{"json: error calling MarshalJSON for type json.RawMessage: " +
                              compact.error().Message()};
          }
          c.Data(200, http::kJSONContentType, *compact);
        });
      });
}

}  // namespace norvask::api
