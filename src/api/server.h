// The API server: the router with its middleware chain (public log, recovery, CORS, request
// metrics) and the routes under "/v1", served over HTTP on the configured address.
//
// Thread-safety: New runs once during start-up; Run then serves on the calling thread until
// Stop, which may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "api/handler.h"
#include "app/index_progress.h"
#include "base/error.h"
#include "config/config.h"
#include "http/http.h"
#include "log/log_file.h"
#include "http/server.h"
#include "kvstore/kvstore.h"

namespace norvask::api {

// The HTTP server's limits from the [app] settings.
http::ServerOptions ServerOptionsOf(const config::APILimits& limits);

class Server {
 public:
  // Builds the router: the public log of `conf` (failing with "failed to make public logger:
  // <cause>"), the middleware, the handler for the engine at `TendermintAddress` reading schemas
  // from `db` (which must outlive the server) and the routes.
  // The server's limits come from conf.App.API, or from `options` where given. `progress` is
  // the search index's progress (null when the node keeps no index), for fresh reads and the
  // app status.
  static Result<std::unique_ptr<Server>> New(
      const config::Config& conf, kvstore::DB& db,
      std::shared_ptr<app::IndexProgress> progress = nullptr);
  static Result<std::unique_ptr<Server>> New(
      const config::Config& conf, kvstore::DB& db, http::ServerOptions options,
      std::shared_ptr<app::IndexProgress> progress = nullptr);
  ~Server();

  // Listens on `address` and serves until Stop. Fails when it cannot listen.
  Status Run(std::string_view address);
  void Stop();

  // The port Run listens on, once it does (0 before).
  uint16_t Port() const;

  // Opens the access log again by its path (after a rotation moved it away).
  Status ReopenLog();

 private:
  Server(std::unique_ptr<Handler> handler, http::ServerOptions options)
      : handler_(std::move(handler)), options_(options) {}

  http::Router r;
  std::shared_ptr<log::LogFile> access_log_;  // set once by New
  const std::unique_ptr<Handler> handler_;
  const http::ServerOptions options_;
  mutable std::mutex mu_;
  std::unique_ptr<http::Server> server_;  // guarded by mu_
  bool stopped_ = false;                  // guarded by mu_
};

}  // namespace norvask::api
