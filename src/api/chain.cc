// The chain proxy: the consensus engine's RPC interface through the API's own address.
#include <fmt/format.h>

#include "api/code.h"
#include "api/compact.h"
#include "api/handler.h"
#include "api/response.h"
#include "base/gotext.h"
#include "json/writer.h"

namespace norvask::api {

namespace {

// The request headers that the HTTP layer sets itself from the target and the body, or that
// would change how the body is sent rather than what it is.
bool setByTransport(std::string_view name) {
  return http::EqualFoldASCII(name, "Host") || http::EqualFoldASCII(name, "Content-Length") ||
         http::EqualFoldASCII(name, "Transfer-Encoding") || http::EqualFoldASCII(name, "Expect");
}

// The length of "/v1/chain": what comes after it is the engine's own path.
constexpr size_t kChainPrefix = 9;

}  // namespace

Result<std::string> Handler::RequestTendermint(const http::Request& in, std::string_view method,
                                               std::string_view remainder,
                                               std::string_view body) const {
  std::string target = tendermint_address_ + std::string(remainder);
  const size_t scheme = target.find("://");
  if (scheme == std::string::npos || scheme == 0) {
    return Fail(fmt::format("{} {}: unsupported protocol scheme \"\"", tmrpc::GoURLOp(method),
                            GoQuote(target)));
  }
  httpclient::HttpRequest req;
  req.method = std::string(method);
  req.url = "http" + target.substr(scheme);
  req.body = body;
  req.follow_redirects = true;
  req.bare_headers = true;
  for (const http::Header& h : in.headers.All()) {
    if (setByTransport(h.name)) continue;
    // "Name;" is how an empty value is sent, "Name:" would drop the header.
    req.headers.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  auto resp = proxy_.Do(req);
  if (!resp) {
    return Fail(fmt::format("{} {}: {}", tmrpc::GoURLOp(method), GoQuote(req.url),
                            tmrpc::ErrorReason(resp.error(), req.method, req.url)));
  }
  return std::move(resp->body);
}

void Handler::Chain(http::Context& c) {
  const std::string& uri = c.request.target;
  if (uri.size() < kChainPrefix + 1) {
    return response::Error(c, code::CodeTypeBadRequest, "url is illegal");
  }
  auto answer = RequestTendermint(c.request, c.request.method,
                                  std::string_view(uri).substr(kChainPrefix), c.request.body);
  if (!answer) {
    json::Writer w;
    w.BeginObject();
    w.Key("jsonrpc").String("2.0");
    w.Key("error").BeginObject();
    w.Key("code").Int(500);
    w.Key("message").String("failed to request tendermint. err=" + answer.error().Message());
    w.EndObject();
    w.EndObject();
    return c.Data(500, http::kJSONContentType, w.Str());
  }
  auto compact = CompactJSON(*answer);
  if (!compact)
    throw http::Fault{"json: error calling MarshalJSON for type json.RawMessage: " +
                      compact.error().Message()};
  c.Data(200, http::kJSONContentType, *compact);
}

}  // namespace norvask::api
