// The gRPC transport: service tendermint.abci.ABCIApplication over insecure HTTP/2. gRPC runs the
// handlers on its own threads, so calls of different connections (and even of one connection)
// overlap; the application guards its own state. A fault raised by the application ends the
// process: the engine treats a failed call as fatal anyway, and a half-done call must not leave
// the application serving on. Every answer is held to the ceiling of abci/bound.h, which the
// engine's client needs: it refuses a message over 4 MiB and stops.

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "abci/bound.h"
#include "abci/listen.h"
#include "abci/transports.h"
#include "tendermint/abci/types.grpc.pb.h"

namespace norvask::abci {
namespace {

// How long Stop lets calls in progress finish before cancelling them.
constexpr auto kShutdownGrace = std::chrono::seconds(3);

class Service final : public pb::ABCIApplication::Service {
 public:
  Service(Application& app, const log::TMLogger& logger, size_t max_response_bytes)
      : app_(app), logger_(logger), max_response_bytes_(max_response_bytes) {}

  grpc::Status Echo(grpc::ServerContext*, const pb::RequestEcho* req,
                    pb::ResponseEcho* resp) override {
    return call("Echo", resp, [&] { resp->set_message(req->message()); });
  }
  grpc::Status Flush(grpc::ServerContext*, const pb::RequestFlush*,
                     pb::ResponseFlush* resp) override {
    return call("Flush", resp, [] {});
  }
  grpc::Status Info(grpc::ServerContext*, const pb::RequestInfo* req,
                    pb::ResponseInfo* resp) override {
    return call("Info", resp, [&] { *resp = app_.Info(*req); });
  }
  grpc::Status SetOption(grpc::ServerContext*, const pb::RequestSetOption* req,
                         pb::ResponseSetOption* resp) override {
    return call("SetOption", resp, [&] { *resp = app_.SetOption(*req); });
  }
  grpc::Status DeliverTx(grpc::ServerContext*, const pb::RequestDeliverTx* req,
                         pb::ResponseDeliverTx* resp) override {
    return call("DeliverTx", resp, [&] { *resp = app_.DeliverTx(*req); });
  }
  grpc::Status CheckTx(grpc::ServerContext*, const pb::RequestCheckTx* req,
                       pb::ResponseCheckTx* resp) override {
    return call("CheckTx", resp, [&] { *resp = app_.CheckTx(*req); });
  }
  grpc::Status Query(grpc::ServerContext*, const pb::RequestQuery* req,
                     pb::ResponseQuery* resp) override {
    return call("Query", resp, [&] { *resp = app_.Query(*req); });
  }
  grpc::Status Commit(grpc::ServerContext*, const pb::RequestCommit*,
                      pb::ResponseCommit* resp) override {
    return call("Commit", resp, [&] { *resp = app_.Commit(); });
  }
  grpc::Status InitChain(grpc::ServerContext*, const pb::RequestInitChain* req,
                         pb::ResponseInitChain* resp) override {
    return call("InitChain", resp, [&] { *resp = app_.InitChain(*req); });
  }
  grpc::Status BeginBlock(grpc::ServerContext*, const pb::RequestBeginBlock* req,
                          pb::ResponseBeginBlock* resp) override {
    return call("BeginBlock", resp, [&] { *resp = app_.BeginBlock(*req); });
  }
  grpc::Status EndBlock(grpc::ServerContext*, const pb::RequestEndBlock* req,
                        pb::ResponseEndBlock* resp) override {
    return call("EndBlock", resp, [&] { *resp = app_.EndBlock(*req); });
  }
  grpc::Status ListSnapshots(grpc::ServerContext*, const pb::RequestListSnapshots* req,
                             pb::ResponseListSnapshots* resp) override {
    return call("ListSnapshots", resp, [&] { *resp = app_.ListSnapshots(*req); });
  }
  grpc::Status OfferSnapshot(grpc::ServerContext*, const pb::RequestOfferSnapshot* req,
                             pb::ResponseOfferSnapshot* resp) override {
    return call("OfferSnapshot", resp, [&] { *resp = app_.OfferSnapshot(*req); });
  }
  grpc::Status LoadSnapshotChunk(grpc::ServerContext*, const pb::RequestLoadSnapshotChunk* req,
                                 pb::ResponseLoadSnapshotChunk* resp) override {
    return call("LoadSnapshotChunk", resp, [&] { *resp = app_.LoadSnapshotChunk(*req); });
  }
  grpc::Status ApplySnapshotChunk(grpc::ServerContext*, const pb::RequestApplySnapshotChunk* req,
                                  pb::ResponseApplySnapshotChunk* resp) override {
    return call("ApplySnapshotChunk", resp, [&] { *resp = app_.ApplySnapshotChunk(*req); });
  }

 private:
  // Fills `resp` by `f`, then holds it to the ceiling. Never a gRPC error: the engine would stop
  // on one.
  template <class M, class F>
  grpc::Status call(std::string_view method, M* resp, F&& f) {
    try {
      f();
    } catch (const log::PanicFault& p) {
      die(method, p.message);
    } catch (const std::exception& e) {
      die(method, e.what());
    } catch (...) {
      die(method, "unknown exception");
    }
    Enforce(Bound(*resp, max_response_bytes_, Wire::kBare), logger_);
    return grpc::Status::OK;
  }

  [[noreturn]] void die(std::string_view method, std::string_view why) {
    logger_.Error("ABCI call raised a fault, exiting",
                  {"method", method, "err", fmt::format("recovered from panic: {}", why)});
    std::_Exit(2);
  }

  Application& app_;
  const log::TMLogger& logger_;
  const size_t max_response_bytes_;
};

// Why `addr` could not be listened on, found by binding it ourselves: gRPC reports only that the
// port could not be added.
Error explainListenFailure(const NetAddress& addr) {
  boost::asio::io_context io;
  GenericAcceptor probe(io);
  if (auto st = Listen(probe, addr); !st) return st.error();
  boost::system::error_code ignored;
  probe.close(ignored);
  if (addr.network == "unix") ::unlink(addr.address.c_str());
  return Error(fmt::format("listen {} {}: gRPC server could not bind", addr.network, addr.address));
}

// Thread-safety: see Server.
class GRPCServer final : public Server {
 public:
  GRPCServer(std::string address, Application& app, const ServerOptions& opts)
      : address_(std::move(address)),
        logger_(log::GetTMLogger()),
        service_(app, logger_, opts.max_response_bytes) {}

  ~GRPCServer() override {
    bool running;
    {
      std::lock_guard lock(mu_);
      running = life_.Running();
    }
    if (running) (void)Stop();
  }

  void SetLogger(log::TMLogger logger) override { logger_ = std::move(logger); }

  Status Start() override {
    std::lock_guard lock(mu_);
    if (Status s = life_.CheckStart(); !s) return s;
    net_ = SplitProtocol(address_);
    std::string target;
    HostPort hp;
    if (net_.network == "unix") {
      // gRPC replaces whatever socket file is at the path, even one another server listens on,
      // and our Stop would later unlink that server's file.
      if (Status st = ClaimUnixPath(net_.address); !st) return st;
      target = "unix:" + net_.address;
    } else if (net_.network == "tcp") {
      auto split = SplitHostPort(net_.address);
      if (!split) return Fail(fmt::format("listen tcp: {}", split.error().Message()));
      hp = std::move(*split);
      // gRPC would take a port past 65535 modulo 65536, as the system resolver does.
      auto port = LookupPort(hp.port);
      if (!port) return Fail(fmt::format("listen tcp: {}", port.error().Message()));
      hp.port = std::to_string(*port);
      if (hp.host.empty()) hp.host = "0.0.0.0";
      target = JoinHostPort(hp.host, hp.port);
    } else {
      return Fail(fmt::format("listen {} {}: unknown network {}", net_.network, net_.address,
                              net_.network));
    }

    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort(target, grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    // gRPC sets SO_REUSEPORT by default, which would let a second node bind the same port.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // Requests as large as the socket transport accepts (a DeliverTx can carry a whole block).
    builder.SetMaxReceiveMessageSize(static_cast<int>(kMaxMessageSize));
    server_ = builder.BuildAndStart();
    if (!server_ || (net_.network == "tcp" && port == 0)) {
      if (server_) server_->Shutdown();
      server_.reset();
      return std::unexpected(explainListenFailure(net_));
    }
    bound_ = net_.network == "tcp"
                 ? fmt::format("tcp://{}", JoinHostPort(hp.host, std::to_string(port)))
                 : fmt::format("unix://{}", net_.address);
    life_.Started();
    logger_.Info("Starting ABCI gRPC server", {"addr", bound_});
    return {};
  }

  Status Stop() override {
    std::unique_ptr<grpc::Server> server;
    {
      std::lock_guard lock(mu_);
      if (Status s = life_.BeginStop(); !s) return s;
      server = std::move(server_);
    }
    server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
    server->Wait();
    if (net_.network == "unix") ::unlink(net_.address.c_str());
    logger_.Info("Stopped ABCI gRPC server", {"addr", bound_});
    return {};
  }

  std::string ListenAddress() const override {
    std::lock_guard lock(mu_);
    return life_.New() ? address_ : bound_;
  }

 private:
  const std::string address_;
  log::TMLogger logger_;  // set before Start, only read afterwards
  Service service_;       // must outlive server_
  NetAddress net_;        // set by Start, only read afterwards

  mutable std::mutex mu_;
  Lifecycle life_;                        // guarded by mu_
  std::string bound_;                     // guarded by mu_
  std::unique_ptr<grpc::Server> server_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Server> NewGRPCServer(std::string address, Application& app,
                                      ServerOptions opts) {
  return std::make_unique<GRPCServer>(std::move(address), app, opts);
}

}  // namespace norvask::abci
