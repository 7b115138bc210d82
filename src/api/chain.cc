// The chain proxy: the consensus engine's RPC interface through the API's own address.
//
// What is relayed: the method, the path after /v1/chain, the query, the body and the end-to-end
// headers of the request. Hop-by-hop headers (RFC 9110 section 7.6.1) describe one connection and
// stay on it: Connection, every header it names, Proxy-Connection, Keep-Alive, TE,
// Transfer-Encoding, Upgrade, Trailer, Proxy-Authenticate and Proxy-Authorization never go on.
// Of the engine's answer only the body comes back (compacted JSON, or nothing for HEAD): none of
// its headers, so none of its hop-by-hop ones either, and no Location.
//
// The proxy never switches protocols: Upgrade is dropped like any hop-by-hop header, and a
// WebSocket handshake, which has no use for a plain answer, is refused with 400 at once. An
// engine that answers 101 anyway is answered 502, and its connection is closed, never reused.
//
// At most Options::proxy_concurrency calls are under way at once: a large answer (a block of
// many megabytes) costs the engine and this node its size for each call. Later calls wait in
// arrival order, each at most the proxy's time limit, and then have all of it for the call; one
// still waiting when it passes is answered 503 with "Retry-After: 1", as is one that finds
// kWaitingPerSlot calls per slot already waiting.
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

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

using Clock = std::chrono::steady_clock;

// Calls that may wait for each slot before more are refused at once.
constexpr size_t kWaitingPerSlot = 64;

// Each comma-separated element of the values of header `name` in `h`, without its white space.
std::vector<std::string_view> listElements(const http::Headers& h, std::string_view name) {
  std::vector<std::string_view> out;
  for (const http::Header& f : h.All()) {
    if (!http::EqualFoldASCII(f.name, name)) continue;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) out.push_back(item);
    }
  }
  return out;
}

// Whether a request header stays behind: the ones the HTTP layer sets itself from the target and
// the body or that change how the body is sent ("Expect"), and the hop-by-hop ones, those named
// by the request's Connection headers (`options`) included.
bool notRelayed(std::string_view name, const std::vector<std::string_view>& options) {
  static constexpr std::string_view kNotRelayed[] = {
      "Host",       "Content-Length",    "Expect",  "Connection",         "Proxy-Connection",
      "Keep-Alive", "TE",                "Trailer", "Transfer-Encoding",  "Upgrade",
      "Proxy-Authenticate", "Proxy-Authorization"};
  for (std::string_view own : kNotRelayed) {
    if (http::EqualFoldASCII(name, own)) return true;
  }
  for (std::string_view option : options) {
    if (http::EqualFoldASCII(name, option)) return true;
  }
  return false;
}

// Whether the request's Upgrade headers ask for a WebSocket ("websocket", perhaps with a
// version after "/").
bool asksForWebSocket(const http::Headers& h) {
  for (std::string_view protocol : listElements(h, "Upgrade")) {
    if (http::EqualFoldASCII(protocol.substr(0, protocol.find('/')), "websocket")) return true;
  }
  return false;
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

// The answer to a call that found no slot in time.
void busy(http::Context& c, size_t most) {
  c.Header("Retry-After", "1");
  rpcError(c, 503,
           fmt::format("the chain proxy has its {} calls under way: try again later", most));
}

}  // namespace

struct Handler::proxyGate {
  struct waiter {
    http::Resume resume;
    http::Continuation go;  // the call, run once it has a slot
    std::shared_ptr<boost::asio::steady_timer> timer;  // none without an event loop
  };

  explicit proxyGate(size_t m) : most(m) {}

  // Gives the slot of a call that ended to the first waiting call, or frees it.
  static void release(const std::shared_ptr<proxyGate>& g) {
    std::optional<waiter> next;
    {
      std::lock_guard lock(g->mu);
      if (g->stopped || g->waiting.empty()) {
        --g->running;
        return;
      }
      next = std::move(g->waiting.begin()->second);
      g->waiting.erase(g->waiting.begin());
    }
    if (next->timer) next->timer->cancel();
    next->resume(std::move(next->go));
  }

  const size_t most;
  std::mutex mu;
  size_t running = 0;                 // calls holding a slot; guarded by mu
  bool stopped = false;               // guarded by mu
  uint64_t next_id = 0;               // guarded by mu
  std::map<uint64_t, waiter> waiting;  // by arrival; guarded by mu
};

std::shared_ptr<Handler::proxyGate> Handler::newProxyGate(size_t most) {
  return std::make_shared<proxyGate>(std::max<size_t>(most, 1));
}

void Handler::stopProxyGate() {
  std::map<uint64_t, proxyGate::waiter> dropped;
  std::lock_guard lock(gate_->mu);
  gate_->stopped = true;
  dropped.swap(gate_->waiting);
}

void Handler::RequestTendermint(const http::Request& in, std::string_view method, std::string url,
                                std::string body, std::chrono::milliseconds timeout,
                                std::function<bool(uint64_t)> hold,
                                std::function<void(httpclient::AsyncOutcome)> done) {
  httpclient::AsyncRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.timeout = timeout;
  req.max_answer = options_.max_upstream_answer;
  req.follow_same_origin = true;
  req.bare_headers = true;
  req.hold = std::move(hold);
  const std::vector<std::string_view> options = listElements(in.headers, "Connection");
  for (const http::Header& h : in.headers.All()) {
    if (notRelayed(h.name, options)) continue;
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
  if (asksForWebSocket(c.request.headers)) {
    return response::BadArgument(
        c, "the chain proxy does not relay WebSocket connections: connect to Tendermint's RPC "
           "address for those");
  }
  auto url = http::UpstreamURL(tendermint_address_, *remainder, target->raw_query);
  if (!url) {
    const std::string shown = RedactURL(tendermint_address_ + std::string(*remainder));
    return rpcError(c, 500,
                    fmt::format("{} {}: unsupported protocol scheme \"\"",
                                tmrpc::GoURLOp(c.request.method), GoQuote(shown)));
  }
  // The latest the call may get a slot.
  const Clock::time_point deadline = Clock::now() + options_.proxy_timeout;
  http::Continuation go = [this, url = std::move(*url), deadline](http::Context& c) mutable {
    if (Clock::now() > deadline) {  // (only without a timer, which would have told it sooner)
      proxyGate::release(gate_);
      return busy(c, gate_->most);
    }
    relay(c, std::move(url));
  };
  proxyGate& g = *gate_;
  std::unique_lock lock(g.mu);
  if (g.running < g.most) {
    ++g.running;
    lock.unlock();
    return go(c);
  }
  if (g.stopped || g.waiting.size() >= kWaitingPerSlot * g.most) {
    lock.unlock();
    return busy(c, g.most);
  }
  const uint64_t id = g.next_id++;
  proxyGate::waiter& w = g.waiting[id];
  w.resume = c.Suspend();
  w.go = std::move(go);
  if (loop_ != nullptr) {
    w.timer = std::make_shared<boost::asio::steady_timer>(*loop_, deadline);
    w.timer->async_wait([gate = gate_, id](boost::system::error_code ec) {
      if (ec) return;  // the call has its slot
      std::optional<proxyGate::waiter> late;
      {
        std::lock_guard lock(gate->mu);
        auto it = gate->waiting.find(id);
        if (it == gate->waiting.end()) return;
        late = std::move(it->second);
        gate->waiting.erase(it);
      }
      late->resume([most = gate->most](http::Context& c) { busy(c, most); });
    });
  }
}

void Handler::relay(http::Context& c, std::string url) {
  // Credentials in the configured address never reach an answer.
  const std::string shown = RedactURL(url);
  auto resume = c.Suspend();
  RequestTendermint(
      c.request, c.request.method, std::move(url), std::move(c.request.body), options_.proxy_timeout,
      c.Holder(), [resume, shown, gate = gate_](httpclient::AsyncOutcome out) {
        proxyGate::release(gate);
        resume([out = std::move(out), shown](http::Context& c) {
          const std::string op = tmrpc::GoURLOp(c.request.method);
          if (out.held_back) {
            // The server holds as much as its clients may make it hold: for now.
            c.Header("Retry-After", "1");
            return rpcError(c, 503,
                            fmt::format("{} {}: the node holds too much for its clients now: "
                                        "try again later",
                                        op, GoQuote(shown)));
          }
          if (!out.result) {
            const std::string why = tmrpc::ErrorReason(out.result.error(), c.request.method, shown);
            const std::string message = fmt::format("{} {}: {}", op, GoQuote(shown), why);
            // An answer past the size limit is the engine's fault, not the caller's.
            return rpcError(c, out.too_large ? 502 : 500, message);
          }
          if (out.result->status == 101) {
            return rpcError(c, 502, fmt::format("{} {}: unexpected 101 Switching Protocols", op,
                                                GoQuote(shown)));
          }
          // The engine answered: a HEAD gets no body to check, and the engine's status is not
          // relayed for any method.
          if (c.request.method == "HEAD") return c.Data(200, http::kJSONContentType, "");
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
