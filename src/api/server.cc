/*
 * Assembles the API server from the configuration and controls its life. New prepares the access
 * log, the handler and the HTTP options, then fills the router; nothing listens until Run. Run
 * publishes the listening server under mu_, so that Stop and Port can reach it from other threads,
 * and serves with the lock released. Destruction stops serving, shuts the handler down and only
 * then frees the HTTP server.
 */
#include "api/server.h"

#include <fmt/format.h>

#include "api/middleware.h"
#include "log/log.h"
#include "web/web.h"

namespace norvask::api {

// Time settings count whole seconds, so a HeaderTimeout of 10 becomes ten seconds. The casts check
// no range: the settings must already be non-negative and fit.
http::ServerOptions ServerOptionsOf(const config::APILimits& l) {
  http::ServerOptions o;
  o.max_connections = static_cast<size_t>(l.MaxConnections);
  o.header_timeout = std::chrono::seconds(l.HeaderTimeout);
  o.body_timeout = std::chrono::seconds(l.BodyTimeout);
  o.idle_timeout = std::chrono::seconds(l.IdleTimeout);
  o.body_limit = static_cast<uint64_t>(l.MaxBodySize);
  o.memory_budget = static_cast<uint64_t>(l.MemoryBudget);
  o.address_share = static_cast<unsigned>(l.AddressShare);
  o.min_body_rate = static_cast<uint64_t>(l.MinBodyRate);
  o.body_rate_grace = std::chrono::seconds(l.BodyRateGrace);
  o.chunk_line_limit = static_cast<size_t>(l.MaxChunkLine);
  o.trailer_limit = static_cast<size_t>(l.MaxTrailerSize);
  // The line is passed as an argument, not as the format, so braces inside it are printed as they
  // are.
  o.log = [](std::string_view line) { log::Warnf("{}", line); };
  return o;
}

Result<std::unique_ptr<Server>> Server::New(const config::Config& conf, kvstore::DB& db,
                                            std::shared_ptr<app::IndexProgress> progress) {
  return New(conf, db, ServerOptionsOf(conf.App.API), std::move(progress));
}

Result<std::unique_ptr<Server>> Server::New(const config::Config& conf, kvstore::DB& db,
                                            http::ServerOptions options,
                                            std::shared_ptr<app::IndexProgress> progress) {
  std::shared_ptr<log::LogFile> access_log;
  // Comes first, so a log that cannot be made ends New before a handler exists. The file handed
  // back through access_log is shared with the refusal recorder and ReopenLog.
  auto public_log = makePublicLogger(conf, &access_log);
  if (!public_log) {
    return Fail(fmt::format("failed to make public logger: {}", public_log.error().Message()));
  }
  Handler::Options handler_options;
  handler_options.proxy_timeout = std::chrono::seconds(conf.App.API.ChainProxyTimeout);
  handler_options.proxy_concurrency = static_cast<size_t>(conf.App.API.ChainProxyConcurrency);
  handler_options.max_upstream_answer = static_cast<size_t>(conf.App.API.MaxUpstreamAnswer);
  handler_options.index_progress = std::move(progress);
  handler_options.index_wait_timeout = std::chrono::seconds(conf.App.API.IndexWaitTimeout);
  // Filled by position: filters, terms, window must stay in the order in which the struct declares
  // them.
  handler_options.search_limits = {conf.App.API.SearchMaxFilters, conf.App.API.SearchMaxTerms,
                                   conf.App.API.SearchMaxWindow};
  handler_options.search_concurrency = static_cast<size_t>(conf.App.API.SearchConcurrency);
  handler_options.search_queue_timeout = std::chrono::seconds(conf.App.API.SearchQueueTimeout);
  handler_options.max_tx_bytes = static_cast<size_t>(conf.App.API.ChainMaxTxBytes);
  handler_options.max_rpc_body_bytes = static_cast<size_t>(conf.App.API.ChainMaxBodyBytes);
  auto handler = Handler::New(conf.Tendermint.TendermintAddress, db, std::move(handler_options));
  if (!handler) return std::unexpected(handler.error());

  // Set before the Server is built, because options_ is const from then on. It replaces a callback
  // the caller may have put in options. The flag is true for the levels "debug" and "trace".
  options.refused = RefusalRecorder(access_log, conf.App.LogLevel == "debug" ||
                                                    conf.App.LogLevel == "trace");
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Server> s(new Server(std::move(*handler), options));
  s->access_log_ = std::move(access_log);
  http::Router& r = s->r;
  // The order of these calls is the order of the chain, with the log ahead of Recovery and the
  // metrics last.
  r.Use(std::move(*public_log));
  r.Use(Recovery());
  r.Use(CORS);
  r.Use(promMetric);

  Handler* h = s->handler_.get();
  // The routes keep a bare Handler pointer. It stays valid because the router and handler_ belong
  // to the same Server, and handler_ is const and so never replaced.
  auto bind = [h](void (Handler::*method)(http::Context&)) {
    return [h, method](http::Context& c) { (h->*method)(c); };
  };
  r.Handle("POST", "/v1/create_schema", bind(&Handler::CreateSchema));
  r.Handle("GET", "/v1/get_schema", bind(&Handler::GetSchema));
  r.Handle("GET", "/v1/list_schema", bind(&Handler::ListSchema));
  r.Handle("GET", "/v1/app_status", bind(&Handler::AppStatus));
  r.Handle("POST", "/v1/put_doc", bind(&Handler::PutDoc));
  r.Handle("POST", "/v1/get_docs", bind(&Handler::GetDocs));
  r.Handle("GET", "/v1/search", bind(&Handler::V1Search));
  // The path is shared with the route above; the HTTP method picks the handler.
  r.Handle("POST", "/v1/search", bind(&Handler::V1ComplexSearch));
  r.Handle("POST", "/v1/admin/update_validator", bind(&Handler::UpdateValidator));
  // The loop variable is the HTTP method, while ":method" is a path parameter: GET and POST on
  // "/v1/chain/status" both reach Chain with "status".
  for (std::string_view method :
       {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    r.Handle(method, "/v1/chain/:method", bind(&Handler::Chain));
  }
  web::Register(r);
  return s;
}

Status Server::Run(std::string_view address) {
  auto listening = http::Server::Listen(address, r, options_);
  if (!listening) return std::unexpected(listening.error());
  // Ownership moves to server_ below, so this pointer is what Serve is called on once the lock is
  // gone.
  http::Server* server = listening->get();
  handler_->UseEventLoop(server->EventLoop());
  {
    std::lock_guard lock(mu_);
    // A Stop that came before server_ was set could only leave this flag; without the check Run
    // would serve on regardless. The flag is never cleared, so a stopped Server does not serve
    // again.
    if (stopped_) return {};
    server_ = std::move(*listening);
  }
  // Called without mu_, since Stop and Port need it while requests are served.
  server->Serve();
  return {};
}

void Server::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  // server_ is stopped but not freed, because Run may still be inside Serve.
  if (server_) server_->Stop();
}

// Run must have returned by now, as it uses this object's members. Stop takes and releases mu_
// itself, so the lock below must come after it.
Server::~Server() {
  Stop();
  // Upstream calls under way hold their requests, which belong to the server's event loop: they
  // go first.
  handler_->Shutdown();
  std::lock_guard lock(mu_);
  server_.reset();
}

Status Server::ReopenLog() { return access_log_->Reopen(); }

uint16_t Server::Port() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->Port() : 0;
}

}  // namespace norvask::api
