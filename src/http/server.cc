#include "http/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <malloc.h>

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

asio::ip::address plainAddress(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// What one client address holds: its connections and their bytes.
struct addressShare {
  size_t connections = 0;
  uint64_t held = 0;
};

struct serverState {
  serverState(const Router& r, ServerOptions o)
      : router(r),
        options(o),
        share_bytes(percent(o.memory_budget, o.address_share)),
        share_connections(std::max<size_t>(1, percent(o.max_connections, o.address_share))) {}
  static uint64_t percent(uint64_t v, unsigned p) {
    p = std::clamp(p, 1u, 100u);
    return v / 100 * p + v % 100 * p / 100;
  }
  const Router& router;
  const ServerOptions options;
  const uint64_t share_bytes;
  const size_t share_connections;
  // Before the loop: its handlers, which hold connections, go when the loop does, and a closing
  // connection gives its counts back.
  std::atomic<size_t> connections{0};  // admitted connections open now
  std::mutex mu;
  uint64_t held = 0;  // bytes held for all connections
  uint64_t peak = 0;  // most held since the allocator last gave memory back
  std::unordered_map<std::string, addressShare> addresses;

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds retry_delay{0};

  // A place for one more connection of `address`, or null when the server or the address has
  // its share of connections.
  addressShare* admit(const std::string& address) {
    std::lock_guard lock(mu);
    if (connections.load(std::memory_order_relaxed) >= options.max_connections) return nullptr;
    auto [it, added] = addresses.try_emplace(address);
    if (it->second.connections >= share_connections) return nullptr;
    ++it->second.connections;
    connections.fetch_add(1, std::memory_order_relaxed);
    return &it->second;
  }
  void leave(const std::string& address, addressShare& share, uint64_t mine) {
    std::lock_guard lock(mu);
    held -= mine;
    share.held -= mine;
    connections.fetch_sub(1, std::memory_order_relaxed);
    if (--share.connections == 0) addresses.erase(address);
  }
  // Moves a connection's bytes from `mine` to `to`. Growth beyond the budget or the address's
  // share is refused unless nothing else is held (by anyone, or by the address): every request
  // the size limits admit can then still be served, one at a time.
  // `mine` is the count being moved (updated here, under the lock), `sibling` the connection's
  // other count, if any: together they are what the connection holds.
  bool charge(addressShare& share, uint64_t& mine, uint64_t to, bool may_refuse,
              const uint64_t* sibling = nullptr) {
    std::lock_guard lock(mu);
    const uint64_t whole = mine + (sibling != nullptr ? *sibling : 0);
    const uint64_t total = held - mine + to, own = share.held - mine + to;
    if (may_refuse && to > mine &&
        ((total > options.memory_budget && held != whole) ||
         (own > share_bytes && share.held != whole))) {
      return false;
    }
    mine = to;
    held = total;
    share.held = own;
    peak = std::max(peak, held);
    return true;
  }

  // Once what clients made the server hold has fallen well below its peak, the allocator gives
  // the freed memory back: a flood's leftovers would otherwise stay resident in its arenas.
  asio::steady_timer trim{ioc};
  void trimLater() {
    trim.expires_after(std::chrono::seconds(2));
    trim.async_wait([this](beast::error_code ec) {
      if (ec) return;
      bool give_back = false;
      {
        std::lock_guard lock(mu);
        if (peak >= (uint64_t{32} << 20) && held < peak / 4) {
          give_back = true;
          peak = held;
        }
      }
      if (give_back) malloc_trim(0);
      trimLater();
    });
  }
};

// One client connection: requests are read, handled and answered one after the other. Every
// step runs on the connection's strand; a suspended handler resumes there too.
class session : public std::enable_shared_from_this<session> {
 public:
  session(tcp::socket socket, serverState& state)
      : stream_(std::move(socket)), state_(state), timer_(stream_.get_executor()) {
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      const asio::ip::address a = plainAddress(peer);
      peer_ = a.to_string();
      remote_ = JoinHostPort(peer_, std::to_string(peer.port()));
    }
    share_ = state_.admit(peer_);
  }
  ~session() {
    if (share_ != nullptr) state_.leave(peer_, *share_, charged_ + handler_held_);
  }

  void Start() {
    started_ = std::chrono::steady_clock::now();
    if (share_ == nullptr) {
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

  // What this connection makes the server hold now: the read buffer, the head and body of the
  // request under way and the answer not yet written.
  uint64_t footprint() const {
    uint64_t n = buffer_.capacity() + head_bytes_ + out_.body().size();
    if (parser_) n += parser_->get().body().size();
    if (req_) n += req_->body.size();
    return n;
  }
  // Brings the connection's share of the budget to its footprint plus `more`; false when that
  // growth is refused (never when `may_refuse` is false).
  bool account(uint64_t more = 0, bool may_refuse = false) {
    if (share_ == nullptr) return true;
    return state_.charge(*share_, charged_, footprint() + more, may_refuse, &handler_held_);
  }
  void overBudget() {
    disarm();
    refuse(bhttp::status::service_unavailable,
           "503 Service Unavailable: the server holds too much for its clients now", true);
  }

  // Bytes a handler holds for the answer of the request under way (any thread may call this).
  bool holdForHandler(uint64_t bytes) {
    return share_ == nullptr || state_.charge(*share_, handler_held_, bytes, true, &charged_);
  }
  void releaseHandlerHold() {
    if (share_ != nullptr) state_.charge(*share_, handler_held_, 0, false);
  }

  // Waits for the first byte of the next request under the idle deadline.
  void waitRequest() {
    if (buffer_.size() > 0) return readHead();
    // What a large request or answer made the connection keep goes back before it waits.
    if (buffer_.capacity() > kReadSize) buffer_.shrink_to_fit();
    head_bytes_ = 0;
    account(4096);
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
    started_ = std::chrono::steady_clock::now();
    arm(state_.options.header_timeout);
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(state_.options.body_limit);
    parser_->on_chunk_header(on_chunk_);
    in_body_ = false;
    head_fields_ = 0;
    head_bytes_ = 0;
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
      if (!in_body_) head_bytes_ += used;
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
      // A head grows its room as it grows: most fit the first few KiB.
      room = std::clamp<size_t>(kHeaderLimit - std::min<size_t>(buffer_.size(), kHeaderLimit), 1,
                                std::clamp<size_t>(buffer_.size(), 4096, kReadSize));
    } else if (parser_->chunked()) {
      const uint64_t body = parser_->get().body().size();
      const uint64_t data = chunk_end_ > body ? chunk_end_ - body : 0;
      const size_t cap = ChunkFramingCap(chunkLimits());
      const uint64_t framing = cap + 1 - std::min(buffer_.size(), cap);
      room = static_cast<size_t>(std::min<uint64_t>(data + framing, kReadSize));
    }
    // The bytes about to be read are held by the head or the body once parsed, and the buffer
    // grows to exactly what they need (its own growth would double it): both are counted first.
    const size_t want = buffer_.size() + room;
    const uint64_t grows = want > buffer_.capacity() ? want - buffer_.capacity() : 0;
    if (!account(room + grows, true)) return overBudget();
    if (grows > 0) {
      buffer_.reserve(want);
      account();
    }
    if (in_body_) armBody();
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
    if (in_body_) body_read_ += n;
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
    // A new request is taken only while the budget has room: those under way finish first.
    if (!account(1, true)) return overBudget();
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
    body_start_ = std::chrono::steady_clock::now();
    body_read_ = buffer_.size();
    armBody();
    parser_->eager(true);
    parse();
  }

  // The body's deadline: body_timeout from the end of the head, and sooner when the bytes read
  // so far fall behind min_body_rate once the grace time has passed.
  void armBody() {
    auto deadline = body_start_ + state_.options.body_timeout;
    if (const uint64_t rate = state_.options.min_body_rate; rate > 0) {
      const auto earned = std::chrono::milliseconds(
          std::min<uint64_t>(body_read_, uint64_t{1} << 40) * 1000 / rate);
      deadline = std::min(deadline, body_start_ + state_.options.body_rate_grace + earned);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    arm(std::max(left, std::chrono::milliseconds(0)));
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

    account();
    ctx_ = std::make_unique<Context>(*req_, *res_);
    auto self = shared_from_this();
    ctx_->SetExecutor(
        [ex = stream_.get_executor()](std::function<void()> step) {
          asio::post(ex, std::move(step));
        },
        self);
    ctx_->SetOnComplete([this] { write(); });
    ctx_->SetHold([weak = weak_from_this()](uint64_t bytes) {
      auto self = weak.lock();
      return !self || self->holdForHandler(bytes);
    });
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
    // The request is done with: what it held goes before the answer is sent. The answer is
    // held until written, counted but never refused: it is made already.
    ctx_.reset();
    req_.reset();
    res_.reset();
    releaseHandlerHold();
    account();
    send();
  }

  // Answers by the server itself and closes. `busy` adds "Retry-After": the refusal is for now.
  void refuse(bhttp::status status, std::string_view text, bool busy = false) {
    if (state_.options.refused) {
      Refusal r;
      r.status = static_cast<int>(status);
      r.peer = peer_;
      if (parser_) {  // as far as the head was read
        r.method = parser_->get().method_string();
        r.target = parser_->get().target();
      }
      r.latency = std::chrono::steady_clock::now() - started_;
      r.reason = text;
      state_.options.refused(r);
    }
    // Nothing more of this connection's request is read: what it held goes back at once, not
    // when the connection has drained.
    parser_.reset();
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();
    head_bytes_ = 0;
    account();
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
    out_.body().clear();
    out_.body().shrink_to_fit();
    head_bytes_ = 0;
    account();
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
  addressShare* share_ = nullptr;  // of the peer's address; null when not admitted
  // Bytes of the budget this connection holds, and beside them what its request's handler holds
  // (changed from any thread): both are written under the state's lock only.
  uint64_t charged_ = 0;
  uint64_t handler_held_ = 0;
  uint64_t head_bytes_ = 0;        // of the request under way, until its answer is written
  std::chrono::steady_clock::time_point started_;     // first byte of the request under way
  std::chrono::steady_clock::time_point body_start_;  // end of its head
  uint64_t body_read_ = 0;                            // bytes read since then
  std::string peer_;    // the client's address
  std::string remote_;  // and port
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
  asio::post(impl_->state.ioc, [this] { impl_->state.trimLater(); });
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
