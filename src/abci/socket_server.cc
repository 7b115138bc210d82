// The socket transport. Requests arrive as length-prefixed Request frames; each is answered by a
// Response frame of the matching kind, in order, on the same connection. The engine opens four
// connections and keeps them for its lifetime; each gets a thread that reads, answers and writes.
// Answers to all requests decoded from one read are written together before the next read, so
// every answer is on the wire no later than the ResponseFlush that follows it. Answers are held to
// the same ceiling as over gRPC (abci/bound.h), so that a node answers alike over either transport.
//
// Blocking calls are interrupted by shutdown(2) on the descriptor, which wakes a thread blocked
// in accept or recv; descriptors are closed only under mu_, so Stop never shuts down a descriptor
// number that has been reused.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "abci/bound.h"
#include "abci/framing.h"
#include "abci/listen.h"
#include "abci/transports.h"

namespace norvask::abci {
namespace {

namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;

constexpr size_t kReadChunk = 64 * 1024;

// The calls that only read what is committed (abci/application.h): they run without app_mu,
// beside the consensus connection. A search waits on the cluster for as long as the cluster takes;
// under app_mu it would hold back the next BeginBlock or Commit, and with it the chain.
bool readsCommittedOnly(pb::Request::ValueCase kind) {
  using R = pb::Request;
  switch (kind) {
    case R::kInfo:
    case R::kQuery:
    case R::kListSnapshots:
    case R::kLoadSnapshotChunk:
      return true;
    default:
      return false;
  }
}

// Answers `req` into `resp`. Echo, Flush and requests without a variant are answered by the
// server itself; the calls that read committed state alone go to `app` at once, every other
// call under `app_mu`. Exceptions of the application propagate to the caller.
void handleRequest(Application& app, std::mutex& app_mu, const pb::Request& req,
                   pb::Response& resp) {
  using R = pb::Request;
  switch (req.value_case()) {
    case R::kEcho:
      resp.mutable_echo()->set_message(req.echo().message());
      return;
    case R::kFlush:
      resp.mutable_flush();
      return;
    case R::VALUE_NOT_SET:
      // Also what a variant from a later protocol line decodes to.
      resp.mutable_exception()->set_error("Unknown request");
      return;
    default:
      break;
  }
  std::unique_lock lock(app_mu, std::defer_lock);
  if (!readsCommittedOnly(req.value_case())) lock.lock();
  switch (req.value_case()) {
    case R::kInfo:
      *resp.mutable_info() = app.Info(req.info());
      break;
    case R::kSetOption:
      *resp.mutable_set_option() = app.SetOption(req.set_option());
      break;
    case R::kInitChain:
      *resp.mutable_init_chain() = app.InitChain(req.init_chain());
      break;
    case R::kQuery:
      *resp.mutable_query() = app.Query(req.query());
      break;
    case R::kBeginBlock:
      *resp.mutable_begin_block() = app.BeginBlock(req.begin_block());
      break;
    case R::kCheckTx:
      *resp.mutable_check_tx() = app.CheckTx(req.check_tx());
      break;
    case R::kDeliverTx:
      *resp.mutable_deliver_tx() = app.DeliverTx(req.deliver_tx());
      break;
    case R::kEndBlock:
      *resp.mutable_end_block() = app.EndBlock(req.end_block());
      break;
    case R::kCommit:
      *resp.mutable_commit() = app.Commit();
      break;
    case R::kListSnapshots:
      *resp.mutable_list_snapshots() = app.ListSnapshots(req.list_snapshots());
      break;
    case R::kOfferSnapshot:
      *resp.mutable_offer_snapshot() = app.OfferSnapshot(req.offer_snapshot());
      break;
    case R::kLoadSnapshotChunk:
      *resp.mutable_load_snapshot_chunk() = app.LoadSnapshotChunk(req.load_snapshot_chunk());
      break;
    case R::kApplySnapshotChunk:
      *resp.mutable_apply_snapshot_chunk() = app.ApplySnapshotChunk(req.apply_snapshot_chunk());
      break;
    case R::kEcho:
    case R::kFlush:
    case R::VALUE_NOT_SET:
      break;  // answered above
  }
}

// Thread-safety: see Server. Connection threads share the application: the calls that change
// or check against the chain under app_mu_, the read-only ones (readsCommittedOnly) without it.
class SocketServer final : public Server {
 public:
  SocketServer(std::string address, Application& app, SocketServerOptions opts)
      : address_(std::move(address)),
        app_(app),
        opts_(std::move(opts)),
        logger_(log::GetTMLogger()),
        acceptor_(io_) {
    if (!opts_.start_thread) {
      opts_.start_thread = [](std::function<void()> f) { return std::thread(std::move(f)); };
    }
  }

  ~SocketServer() override {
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
    if (auto st = Listen(acceptor_, net_); !st) return st;
    bound_ = BoundAddress(acceptor_, net_);
    try {
      accept_thread_ = std::thread([this] { acceptLoop(); });
    } catch (const std::system_error& e) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      if (net_.network == "unix") ::unlink(net_.address.c_str());
      return Fail(fmt::format("start ABCI socket server: {}", e.what()));
    }
    life_.Started();
    logger_.Info("Starting ABCI socket server", {"addr", bound_});
    return {};
  }

  Status Stop() override {
    {
      std::lock_guard lock(mu_);
      if (Status s = life_.BeginStop(); !s) return s;
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (auto& [id, c] : conns_) {
        if (!c->closed) ::shutdown(c->socket.native_handle(), SHUT_RDWR);
      }
    }
    accept_thread_.join();
    // The accept loop has ended, so no connection can be added any more.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, c] : conns_) threads.push_back(std::move(c->thread));
    }
    for (auto& t : threads) t.join();
    {
      std::lock_guard lock(mu_);
      conns_.clear();
      finished_.clear();
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // The socket file is ours; leaving it would make the next start fail with "in use".
    if (net_.network == "unix") ::unlink(net_.address.c_str());
    logger_.Info("Stopped ABCI socket server", {"addr", bound_});
    return {};
  }

  std::string ListenAddress() const override {
    std::lock_guard lock(mu_);
    return life_.New() ? address_ : bound_;
  }

 private:
  struct Conn {
    Conn(uint64_t id, Socket socket) : id(id), socket(std::move(socket)) {}
    const uint64_t id;
    Socket socket;        // closed by the connection's own thread, under mu_
    std::thread thread;   // joined by the accept loop once finished, or by Stop
    bool closed = false;  // guarded by mu_
  };

  bool stopping() const {
    std::lock_guard lock(mu_);
    return life_.Stopped();
  }

  void acceptLoop() {
    for (;;) {
      Socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      std::vector<std::thread> finished;
      bool stop = false;
      std::optional<std::string> refused;  // why an accepted connection was closed at once
      {
        std::lock_guard lock(mu_);
        for (uint64_t done : finished_) {
          auto it = conns_.find(done);
          finished.push_back(std::move(it->second->thread));
          conns_.erase(it);
        }
        finished_.clear();
        if (life_.Stopped()) {
          stop = true;
          if (!ec) socket.close(ec);
        } else if (!ec && conns_.size() >= opts_.max_connections) {
          boost::system::error_code ignored;
          socket.close(ignored);
          refused = fmt::format("too many connections (at most {})", opts_.max_connections);
        } else if (!ec) {
          const uint64_t id = next_id_++;
          auto conn = std::make_unique<Conn>(id, std::move(socket));
          Conn& c = *conn;
          conns_.emplace(id, std::move(conn));
          try {
            c.thread = opts_.start_thread([this, &c] { serve(c); });
          } catch (const std::system_error& e) {
            // Out of threads is a refused connection, not the end of the node; the socket
            // closes with its record, under mu_.
            conns_.erase(id);
            refused = fmt::format("cannot start its thread: {}", e.what());
          }
        }
      }
      for (auto& t : finished) t.join();
      if (stop) return;
      if (refused) logger_.Error("Refused a new connection", {"err", *refused});
      if (ec) {
        logger_.Error("Failed to accept connection", {"err", OSErrorText(ec)});
        // Running out of descriptors fails every accept; do not spin on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  // Body of a connection's thread; `c` stays alive until this returns.
  void serve(Conn& c) {
    bool tcp = net_.network == "tcp";
    if (tcp) {
      boost::system::error_code ignored;
      c.socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      boost::system::error_code ec;
      std::string remote = TCPEndpointText(c.socket.remote_endpoint(ec));
      logger_.Info("Accepted a new connection", {"conn", c.id, "remote", remote});
    } else {
      logger_.Info("Accepted a new connection", {"conn", c.id});
    }

    FrameDecoder decoder(kMaxMessageSize);
    std::vector<char> chunk(kReadChunk);
    std::string out;
    for (;;) {
      boost::system::error_code ec;
      size_t n = c.socket.read_some(asio::buffer(chunk), ec);
      if (ec) {
        if (stopping()) {
          logger_.Debug("Connection closed by server stop", {"conn", c.id});
        } else if (ec == asio::error::eof) {
          logger_.Info("Connection was closed by client", {"conn", c.id});
        } else {
          logger_.Error("Connection error", {"conn", c.id, "err", OSErrorText(ec)});
        }
        break;
      }
      decoder.Feed(std::string_view(chunk.data(), n));
      if (!answerFrames(c, decoder, out)) break;
      if (!out.empty()) {
        asio::write(c.socket, asio::buffer(out), ec);
        out.clear();
        if (ec) {
          if (!stopping()) {
            logger_.Error("Connection error",
                          {"conn", c.id, "err", "error writing message: " + OSErrorText(ec)});
          }
          break;
        }
      }
    }

    std::lock_guard lock(mu_);
    boost::system::error_code ignored;
    c.socket.close(ignored);
    c.closed = true;
    finished_.push_back(c.id);
  }

  // Answers every complete frame in `decoder` into `out`. False when the connection must close:
  // undecodable input, or a fault raised by the application (the engine cannot go on with a
  // connection whose request got no answer, and the other connections must not suffer).
  bool answerFrames(const Conn& c, FrameDecoder& decoder, std::string& out) {
    for (;;) {
      auto frame = decoder.Next();
      if (!frame) {
        logger_.Error("Connection error",
                      {"conn", c.id, "err", "error reading message: " + frame.error().Message()});
        return false;
      }
      if (!*frame) return true;
      pb::Request req;
      if (!req.ParseFromArray((*frame)->data(), static_cast<int>((*frame)->size()))) {
        logger_.Error("Connection error",
                      {"conn", c.id, "err", "error reading message: malformed request"});
        return false;
      }
      pb::Response resp;
      std::optional<std::string> fault;
      try {
        handleRequest(app_, app_mu_, req, resp);
      } catch (const log::PanicFault& p) {
        fault = p.message;
      } catch (const std::exception& e) {
        fault = e.what();
      } catch (...) {
        fault = "unknown exception";
      }
      if (fault) {
        logger_.Error("Connection error",
                      {"conn", c.id, "err", "recovered from panic: " + *fault});
        return false;
      }
      Enforce(BoundResponse(resp, opts_.max_response_bytes), logger_);
      AppendFrame(out, resp);
    }
  }

  const std::string address_;
  Application& app_;
  SocketServerOptions opts_;  // set by the constructor, only read afterwards
  log::TMLogger logger_;  // set before Start, only read afterwards
  NetAddress net_;        // set by Start, only read afterwards
  asio::io_context io_;   // owns the sockets' services; every operation is synchronous
  GenericAcceptor acceptor_;
  std::thread accept_thread_;
  // Held around every application call but the read-only ones, across all connections.
  std::mutex app_mu_;

  mutable std::mutex mu_;
  Lifecycle life_;                                    // guarded by mu_
  std::string bound_;                                 // guarded by mu_
  uint64_t next_id_ = 0;                              // guarded by mu_
  std::map<uint64_t, std::unique_ptr<Conn>> conns_;   // guarded by mu_
  std::vector<uint64_t> finished_;  // connections whose threads end; guarded by mu_
};

}  // namespace

std::unique_ptr<Server> NewSocketServer(std::string address, Application& app,
                                        SocketServerOptions opts) {
  return std::make_unique<SocketServer>(std::move(address), app, std::move(opts));
}

}  // namespace norvask::abci
