#include "http/server.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/net.h"
#include "base/tcp_listen.h"

namespace norvask::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// What a closing connection still takes from its peer and for how long, so that the close does
// not reset the connection before the peer has read the answer (a client still sending a refused
// body would otherwise never see the refusal).
constexpr size_t kDrainLimit = 256 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(1);

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return JoinHostPort(a.to_string(), std::to_string(ep.port()));
}

struct serverState {
  serverState(const Router& r, ServerOptions o)
      : router(r), options(o), pool(o.workers == 0 ? 1 : o.workers) {}
  const Router& router;
  const ServerOptions options;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds retry_delay{0};
  asio::thread_pool pool;  // after ioc: destroyed, and joined, first
};

// One client connection: requests are read, handled on the worker pool and answered one after
// the other. Every step after the first runs on the connection's strand.
class session : public std::enable_shared_from_this<session> {
 public:
  session(tcp::socket socket, serverState& state) : stream_(std::move(socket)), state_(state) {
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(peer);
  }

  void Start() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(state_.options.body_limit);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&session::onHeader, shared_from_this()));
  }

  static bool isProtocolError(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
  }

  void onHeader(beast::error_code ec, size_t) {
    if (ec == bhttp::error::end_of_stream) return close();
    if (ec) {
      // A broken or closed connection just ends; a malformed request gets Go's answer.
      if (ec == bhttp::error::header_limit) {
        refuse(bhttp::status::request_header_fields_too_large,
               "431 Request Header Fields Too Large");
      } else if (ec == bhttp::error::body_limit) {  // a declared length over the limit
        refuse(bhttp::status::payload_too_large, "413 Request Entity Too Large");
      } else if (isProtocolError(ec)) {
        refuse(bhttp::status::bad_request, "400 Bad Request");
      }
      return;
    }
    if (auto len = parser_->content_length(); len && *len > state_.options.body_limit) {
      return refuse(bhttp::status::payload_too_large, "413 Request Entity Too Large");
    }
    const auto& msg = parser_->get();
    auto expect = msg.find(bhttp::field::expect);
    if (expect != msg.end() && !parser_->is_done() &&
        EqualFoldASCII(expect->value(), "100-continue")) {
      cont_.emplace(bhttp::status::continue_, msg.version());
      bhttp::async_write(stream_, *cont_,
                         [self = shared_from_this()](beast::error_code wec, size_t) {
                           if (!wec) self->readBody();
                         });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatch();
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&session::onBody, shared_from_this()));
  }

  void onBody(beast::error_code ec, size_t) {
    if (ec == bhttp::error::body_limit) {
      return refuse(bhttp::status::payload_too_large, "413 Request Entity Too Large");
    }
    if (ec) {
      if (isProtocolError(ec)) refuse(bhttp::status::bad_request, "400 Bad Request");
      return;
    }
    dispatch();
  }

  void dispatch() {
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = static_cast<int>(msg.version());
    req.remote_addr = remote_;
    for (const auto& f : msg) req.headers.Add(f.name_string(), f.value());
    req.body = std::move(msg.body());
    req.host = req.headers.Get("Host");

    std::string_view target = req.target;
    if (!target.starts_with('/')) {
      // The absolute form names the host itself; "*" (OPTIONS) is kept as its own path.
      const size_t scheme = target.find("://");
      if (scheme != std::string_view::npos) {
        const std::string_view rest = target.substr(scheme + 3);
        const size_t slash = rest.find('/');
        req.host = std::string(rest.substr(0, slash));
        target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      } else if (target != "*") {
        return refuse(bhttp::status::bad_request, "400 Bad Request");
      }
    }
    const size_t q = target.find('?');
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    if (!UnescapePath(target.substr(0, q), req.path)) {
      return refuse(bhttp::status::bad_request, "400 Bad Request");
    }

    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = msg.method() == bhttp::verb::head;
    parser_.reset();
    asio::post(state_.pool, [self = shared_from_this(), req = std::move(req)]() mutable {
      auto res = std::make_shared<Response>();
      try {
        self->state_.router.Serve(req, *res);
      } catch (...) {
        // The handlers catch their own faults; this is the last line, so the connection still
        // gets an answer.
        *res = Response();
        res->status = 500;
      }
      asio::post(self->stream_.get_executor(), [self, res] { self->write(std::move(*res)); });
    });
  }

  void write(Response r) {
    res_ = {};
    res_.version(version_);
    res_.result(static_cast<unsigned>(r.status));
    for (const Header& h : r.headers.All()) res_.insert(h.name, h.value);
    res_.keep_alive(keep_alive_);
    const bool no_body = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    if (head_ || no_body) {
      if (!no_body) res_.content_length(r.body.size());
    } else {
      res_.body() = std::move(r.body);
      res_.prepare_payload();
    }
    send();
  }

  void refuse(bhttp::status status, std::string_view text) {
    res_ = {status, 11};
    // Go's words for it, which clients of the node may already match on.
    if (status == bhttp::status::payload_too_large) res_.reason("Request Entity Too Large");
    res_.set(bhttp::field::content_type, kPlainContentType);
    res_.set(bhttp::field::connection, "close");
    res_.keep_alive(false);
    res_.body() = text;
    res_.prepare_payload();
    send();
  }

  void send() {
    bhttp::async_write(stream_, res_,
                       beast::bind_front_handler(&session::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, size_t) {
    if (ec) return;
    if (!res_.keep_alive()) return close();
    read();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (!ec && self->drained_ < kDrainLimit) self->drain();
                            });
  }

  beast::tcp_stream stream_;
  serverState& state_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::empty_body>> cont_;
  bhttp::response<bhttp::string_body> res_;
  bool keep_alive_ = true;
  unsigned version_ = 11;  // of the request being answered; the answer uses the same
  bool head_ = false;
  std::array<char, 4096> scratch_;  // what draining reads, thrown away
  size_t drained_ = 0;
};

}  // namespace

struct Server::Impl {
  Impl(const Router& router, ServerOptions options) : state(router, options) {}

  Status listen(std::string_view address) {
    return ListenTCP(state.acceptor, address);
  }

  void accept() {
    state.acceptor.async_accept(asio::make_strand(state.ioc), [this](beast::error_code ec,
                                                                     tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !state.acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: pause and try again, as Go's server does.
        state.retry_delay = std::min(std::max(state.retry_delay * 2, std::chrono::milliseconds(5)),
                                     std::chrono::milliseconds(1000));
        state.retry.expires_after(state.retry_delay);
        state.retry.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) accept();
        });
        return;
      }
      state.retry_delay = std::chrono::milliseconds(0);
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<session>(std::move(socket), state)->Start();
      accept();
    });
  }

  serverState state;
};

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, const Router& router,
                                               ServerOptions options) {
  auto impl = std::make_unique<Impl>(router, options);
  if (auto st = impl->listen(address); !st) return std::unexpected(st.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
  impl_->state.pool.join();
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  return impl_->state.acceptor.local_endpoint(ec).port();
}

void Server::Serve() {
  asio::post(impl_->state.acceptor.get_executor(), [this] { impl_->accept(); });
  const size_t n = impl_->state.options.io_threads == 0 ? 1 : impl_->state.options.io_threads;
  auto run = [this] {
    for (;;) {
      try {
        impl_->state.ioc.run();
        return;
      } catch (const std::exception&) {
        // A completion handler threw: its connection is gone with it, the others are served on.
      }
    }
  };
  std::vector<std::thread> extra;
  for (size_t i = 1; i < n; ++i) extra.emplace_back(run);
  run();
  for (auto& t : extra) t.join();
}

void Server::Stop() {
  impl_->state.ioc.stop();
  impl_->state.pool.stop();
}

}  // namespace norvask::http
