#include "http/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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
#include "http/chunked.h"
#include "http/target.h"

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
// Most bytes taken from a connection in one read.
constexpr size_t kReadSize = 64 * 1024;

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return JoinHostPort(a.to_string(), std::to_string(ep.port()));
}

struct serverState {
  serverState(const Router& r, ServerOptions o) : router(r), options(o) {}
  const Router& router;
  const ServerOptions options;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds retry_delay{0};
  std::atomic<size_t> connections{0};     // admitted connections open now
  std::atomic<uint64_t> body_bytes{0};    // reserved by requests in flight

  bool admit() {
    size_t cur = connections.load(std::memory_order_relaxed);
    while (cur < options.max_connections) {
      if (connections.compare_exchange_weak(cur, cur + 1)) return true;
    }
    return false;
  }
  // A body larger than the whole budget is still taken when nothing else is in flight, so that
  // no request the body limit admits can wait for ever.
  bool reserve(uint64_t n) {
    uint64_t cur = body_bytes.load(std::memory_order_relaxed);
    for (;;) {
      if (cur != 0 && (cur + n > options.body_bytes_in_flight || cur + n < cur)) return false;
      if (body_bytes.compare_exchange_weak(cur, cur + n)) return true;
    }
  }
};

// One client connection: requests are read, handled and answered one after the other. Every
// step runs on the connection's strand; a suspended handler resumes there too.
class session : public std::enable_shared_from_this<session> {
 public:
  session(tcp::socket socket, serverState& state)
      : stream_(std::move(socket)), state_(state), timer_(stream_.get_executor()) {
    admitted_ = state_.admit();
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(peer);
  }
  ~session() {
    release();
    if (admitted_) state_.connections.fetch_sub(1);
  }

  void Start() {
    if (!admitted_) {
      return refuse(bhttp::status::service_unavailable, "503 Service Unavailable", true);
    }
    waitRequest();
  }

 private:
  // Deadline of the current phase. When it passes, the pending read or write is cancelled and
  // its handler sees timed_out_.
  void arm(std::chrono::milliseconds d) {
    ++generation_;
    timed_out_ = false;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen = generation_](beast::error_code ec) {
      if (ec || gen != self->generation_) return;
      self->timed_out_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }
  void disarm() {
    ++generation_;
    timer_.cancel();
  }

  void release() {
    if (reserved_ != 0) {
      state_.body_bytes.fetch_sub(reserved_);
      reserved_ = 0;
    }
  }

  // Waits for the first byte of the next request under the idle deadline.
  void waitRequest() {
    if (buffer_.size() > 0) return readHead();
    arm(state_.options.idle_timeout);
    stream_.socket().async_read_some(
        buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
          if (ec) {
            if (self->timed_out_) return self->closeNow();
            return self->disarm();  // the peer went away: its deadline must not keep it
          }
          self->buffer_.commit(n);
          self->readHead();
        });
  }

  void readHead() {
    arm(state_.options.header_timeout);
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(state_.options.body_limit);
    parser_->on_chunk_header(on_chunk_);
    in_body_ = false;
    head_fields_ = 0;
    chunk_end_ = 0;
    after_data_ = false;
    parse();
  }

  // Feeds the parser what the buffer holds, as far as it may take it, then reads more when it
  // needs more. Beast's own read loop is not used: it would buffer an unending chunk-size line or
  // trailer, and a field too long for its header map throws out of it.
  void parse() {
    for (;;) {
      size_t feed = buffer_.size();
      if (in_body_ && parser_->chunked()) {
        const uint64_t body = parser_->get().body().size();
        if (chunk_end_ > body) {
          feed = static_cast<size_t>(std::min<uint64_t>(chunk_end_ - body, feed));
        } else {
          const ChunkScan scan = ScanChunkFraming(held(), after_data_, chunkLimits());
          if (scan.step == ChunkStep::kLineTooLong) {
            return badRequest("400 Bad Request: chunk-size line too long");
          }
          if (scan.step == ChunkStep::kTrailerTooLarge) {
            return badRequest("400 Bad Request: trailer too large");
          }
          if (scan.step == ChunkStep::kWait) return readMore();
          feed = scan.feed;
        }
      }
      beast::error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(asio::const_buffer(buffer_.data().data(), feed), ec);
      } catch (const std::length_error&) {
        return headerTooLarge("a header field longer than 65533 bytes");
      }
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) return readMore();
      if (ec) return onParseError(ec);
      if (!in_body_ && parser_->is_header_done()) {
        in_body_ = true;
        return onHeader();
      }
      if (parser_->is_done()) return dispatch();
      if (used == 0 || buffer_.size() == 0) return readMore();
    }
  }

  std::string_view held() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  ChunkLimits chunkLimits() const {
    return {.line = state_.options.chunk_line_limit, .trailer = state_.options.trailer_limit};
  }

  // Reads no more than the parser may be made to hold: the head up to its limit; in a chunked
  // body the rest of the current chunk's data and at most the framing that may follow it.
  void readMore() {
    size_t room = kReadSize;
    if (!in_body_) {
      room = std::clamp<size_t>(kHeaderLimit - std::min<size_t>(buffer_.size(), kHeaderLimit), 1,
                                kReadSize);
    } else if (parser_->chunked()) {
      const uint64_t body = parser_->get().body().size();
      const uint64_t data = chunk_end_ > body ? chunk_end_ - body : 0;
      const size_t cap = ChunkFramingCap(chunkLimits());
      const uint64_t framing = cap + 1 - std::min(buffer_.size(), cap);
      room = static_cast<size_t>(std::min<uint64_t>(data + framing, kReadSize));
    }
    stream_.socket().async_read_some(
        buffer_.prepare(room),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(beast::error_code ec, size_t n) {
    if (timed_out_) return refuse(bhttp::status::request_timeout, "408 Request Timeout");
    if (ec == asio::error::eof && !parser_->got_some()) return close();
    if (ec) {
      // A connection that ends goes at once, with what it holds: no timer may keep it.
      return disarm();
    }
    buffer_.commit(n);
    parse();
  }

  void onParseError(const beast::error_code& ec) {
    disarm();
    if (ec == bhttp::error::header_limit) {
      headerTooLarge(fmt::format("a head longer than {} bytes", kHeaderLimit));
    } else if (ec == bhttp::error::body_limit) {
      // A declared length, or a chunked body, over the limit.
      refuse(bhttp::status::payload_too_large, "413 Request Entity Too Large");
    } else if (isProtocolError(ec)) {
      refuse(bhttp::status::bad_request, "400 Bad Request");
    }
  }

  void badRequest(std::string_view text) {
    disarm();
    refuse(bhttp::status::bad_request, text);
  }

  void headerTooLarge(std::string_view what) {
    disarm();
    if (state_.options.log) {
      state_.options.log(fmt::format("http: request from {} refused with 431: {}", remote_, what));
    }
    refuse(bhttp::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
  }

  static bool isProtocolError(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
  }

  void onHeader() {
    const auto& msg = parser_->get();
    // Without chunked as its last coding a request has no length a reader could agree on
    // (RFC 9112 section 6.3): reading on would take its body for the next request.
    if (msg.find(bhttp::field::transfer_encoding) != msg.end() && !parser_->chunked()) {
      return badRequest("400 Bad Request: unsupported transfer encoding");
    }
    const size_t hosts = msg.count(bhttp::field::host);
    if (hosts > 1) return badRequest("400 Bad Request: too many Host headers");
    if (hosts == 0 && msg.version() >= 11) {
      return badRequest("400 Bad Request: missing required Host header");
    }
    head_fields_ = static_cast<size_t>(std::distance(msg.begin(), msg.end()));
    const auto len = parser_->content_length();
    if (len && *len > state_.options.body_limit) {
      return refuse(bhttp::status::payload_too_large, "413 Request Entity Too Large");
    }
    const uint64_t need = len ? *len : (parser_->chunked() ? state_.options.body_limit : 0);
    if (need > 0) {
      if (!state_.reserve(need)) {
        return refuse(bhttp::status::service_unavailable,
                      "503 Service Unavailable: too many request bodies in flight", true);
      }
      reserved_ = need;
    }
    auto expect = msg.find(bhttp::field::expect);
    if (expect != msg.end() && !parser_->is_done() &&
        EqualFoldASCII(expect->value(), "100-continue")) {
      cont_.emplace(bhttp::status::continue_, msg.version());
      arm(state_.options.body_timeout);
      bhttp::async_write(stream_, *cont_,
                         [self = shared_from_this()](beast::error_code wec, size_t) {
                           if (wec) return self->disarm();
                           self->readBody();
                         });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatch();
    arm(state_.options.body_timeout);
    parser_->eager(true);
    parse();
  }

  void dispatch() {
    disarm();
    auto& msg = parser_->get();
    req_ = std::make_unique<Request>();
    res_ = std::make_unique<Response>();
    Request& req = *req_;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = static_cast<int>(msg.version());
    req.remote_addr = remote_;
    // The parser adds a chunked body's trailer fields after the head's: only the head's are
    // headers.
    size_t left = head_fields_;
    for (auto f = msg.begin(); f != msg.end() && left > 0; ++f, --left) {
      req.headers.Add(f->name_string(), f->value());
    }
    req.body = std::move(msg.body());
    req.host = req.headers.Get("Host");

    auto target = ParseRequestTarget(req.target);
    if (!target) return refuse(bhttp::status::bad_request, "400 Bad Request");
    req.path = std::move(target->path);
    req.raw_query = std::move(target->raw_query);
    if (!target->host.empty()) req.host = std::move(target->host);

    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = msg.method() == bhttp::verb::head;
    parser_.reset();

    ctx_ = std::make_unique<Context>(*req_, *res_);
    auto self = shared_from_this();
    ctx_->SetExecutor(
        [ex = stream_.get_executor()](std::function<void()> step) {
          asio::post(ex, std::move(step));
        },
        self);
    ctx_->SetOnComplete([this] { write(); });
    state_.router.Serve(*ctx_);
  }

  void write() {
    Response& r = *res_;
    out_ = {};
    out_.version(version_);
    out_.result(static_cast<unsigned>(r.status));
    for (const Header& h : r.headers.All()) out_.insert(h.name, h.value);
    out_.keep_alive(keep_alive_);
    const bool no_body = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    if (head_ || no_body) {
      if (!no_body) out_.content_length(r.body.size());
    } else {
      out_.body() = std::move(r.body);
      out_.prepare_payload();
    }
    // The request is done with: what it held goes before the answer is sent.
    ctx_.reset();
    req_.reset();
    res_.reset();
    send();
  }

  // Answers by the server itself and closes. `busy` adds "Retry-After": the refusal is for now.
  void refuse(bhttp::status status, std::string_view text, bool busy = false) {
    out_ = {status, 11};
    // Go's words for it, which clients of the node may already match on.
    if (status == bhttp::status::payload_too_large) out_.reason("Request Entity Too Large");
    out_.set(bhttp::field::content_type, kPlainContentType);
    if (busy) out_.set(bhttp::field::retry_after, "1");
    out_.set(bhttp::field::connection, "close");
    out_.keep_alive(false);
    out_.body() = text;
    out_.prepare_payload();
    send();
  }

  void send() {
    arm(state_.options.body_timeout);
    bhttp::async_write(stream_, out_,
                       beast::bind_front_handler(&session::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, size_t) {
    disarm();
    release();
    out_.body().clear();
    out_.body().shrink_to_fit();
    if (ec) return;
    if (!out_.keep_alive()) return close();
    waitRequest();
  }

  void close() {
    disarm();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTime);
    drain();
  }

  void closeNow() {
    disarm();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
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
  asio::steady_timer timer_;
  uint64_t generation_ = 0;
  bool timed_out_ = false;
  bool admitted_ = false;
  uint64_t reserved_ = 0;  // bytes of state_.body_bytes this connection holds
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool in_body_ = false;     // the head of the request being read is done
  size_t head_fields_ = 0;   // fields of the head; the parser's later ones are trailers
  uint64_t chunk_end_ = 0;   // body length once the current chunk's data is all read
  bool after_data_ = false;  // a chunk with data came: a CRLF precedes the next line
  // Held by the parser by reference, hence a member.
  std::function<void(uint64_t, beast::string_view, beast::error_code&)> on_chunk_ =
      [this](uint64_t size, beast::string_view, beast::error_code&) {
        if (size == 0) return;
        chunk_end_ = parser_->get().body().size() + size;
        after_data_ = true;
      };
  std::optional<bhttp::response<bhttp::empty_body>> cont_;
  std::unique_ptr<Request> req_;
  std::unique_ptr<Response> res_;
  std::unique_ptr<Context> ctx_;
  bhttp::response<bhttp::string_body> out_;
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

Server::~Server() { Stop(); }

boost::asio::io_context& Server::EventLoop() { return impl_->state.ioc; }

size_t Server::Connections() const { return impl_->state.connections.load(); }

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

void Server::Stop() { impl_->state.ioc.stop(); }

}  // namespace norvask::http
