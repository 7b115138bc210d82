#include "httpclient/origin_client.h"

#include <fmt/format.h>
#include <strings.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <utility>
#include <vector>

#include "base/net.h"
#include "http/chunked.h"
#include "httpclient/internal.h"

namespace norvask::httpclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// An idle connection older than this is closed rather than reused: the peer has likely given
// up on it (Go's server closes idle connections after its own idle time-out).
constexpr auto kMaxIdleTime = std::chrono::seconds(30);
// Largest head of an answer read (status line and headers).
constexpr uint32_t kAnswerHeadLimit = 1 << 20;
// A chunk-size line or trailer section of an answer: no engine sends extensions or trailers of
// any size, so anything beyond a little is a broken or hostile peer.
constexpr http::ChunkLimits kAnswerChunks{.line = 4096, .trailer = 64 * 1024};
// Most bytes taken from a connection in one read.
constexpr size_t kReadSize = 64 * 1024;
// Most interim (1xx) answers read before the final one, as Go's client allows.
constexpr int kMostInterim = 5;

// An authority taken apart: the host as written ("[::1]" keeps its brackets out) and the port,
// "80" when none is written.
struct authority {
  std::string host;
  std::string port;
};

std::optional<authority> splitAuthority(std::string_view a) {
  if (a.empty() || a.find('@') != std::string_view::npos) return std::nullopt;
  authority out;
  std::string_view port;
  if (a.front() == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(a.substr(1, close - 1));
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = a.rfind(':');
    out.host = std::string(a.substr(0, colon));
    if (colon != std::string_view::npos) port = a.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  out.port = port.empty() ? "80" : std::string(port);
  return out;
}

// Whether `s` is written as RFC 3986 has a URI reference: only its unreserved and reserved
// characters and complete percent-escapes. Spaces, control characters and bytes beyond ASCII,
// which would break or smuggle into a request line, never are.
bool uriReference(std::string_view s) {
  auto hex = [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) continue;
    if (ch == '%') {
      if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (std::string_view("-._~:/?#[]@!$&'()*+,;=").find(ch) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Go's text for a system error: "connection refused".
std::string errnoText(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

struct connection {
  explicit connection(asio::io_context& loop) : stream(asio::make_strand(loop)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};
};

}  // namespace

struct OriginClient::Impl {
  Impl(asio::io_context& l, std::string o, authority a, size_t m)
      : loop(l), origin(std::move(o)), dial(std::move(a)), max_idle(m) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(dial.host, ec);
    if (!ec) literal = tcp::endpoint(address, static_cast<uint16_t>(std::stoul(dial.port)));
  }

  std::unique_ptr<connection> take() {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    while (!idle.empty()) {
      std::unique_ptr<connection> c = std::move(idle.back());
      idle.pop_back();
      if (now - c->idle_since < kMaxIdleTime) return c;
    }
    return nullptr;
  }

  void put(std::unique_ptr<connection> c) {
    c->idle_since = Clock::now();
    std::lock_guard lock(mu);
    if (stopped || idle.size() >= max_idle) return;
    // The oldest go first when the newest are taken: they are the likeliest to be closed.
    idle.push_back(std::move(c));
  }

  bool isStopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  // The target on this origin that a redirect's Location names, or nullopt when it leaves the
  // origin or is not a URI reference (empty, or with spaces, control characters or other bytes
  // no URI holds). `current` is the target the redirect answered.
  std::optional<std::string> redirectTarget(std::string_view location,
                                            std::string_view current) const {
    if (location.empty() || !uriReference(location)) return std::nullopt;
    if (const size_t hash = location.find('#'); hash != std::string_view::npos) {
      location = location.substr(0, hash);
    }
    std::string_view rest;
    if (startsWithFold(location, "http://")) {
      rest = location.substr(7);
    } else if (location.starts_with("//")) {
      rest = location.substr(2);
    } else if (location.find("://") != std::string_view::npos &&
               location.find("://") < location.find_first_of("/?")) {
      return std::nullopt;  // another scheme
    } else if (location.starts_with("/")) {
      return std::string(location);
    } else {
      std::string_view base = current.substr(0, current.find('?'));
      if (location.empty() || location.front() == '?') return std::string(base) + std::string(location);
      return std::string(base.substr(0, base.rfind('/') + 1)) + std::string(location);
    }
    const size_t end = rest.find_first_of("/?");
    auto a = splitAuthority(rest.substr(0, end));
    if (!a || a->port != dial.port || strcasecmp(a->host.c_str(), dial.host.c_str()) != 0) {
      return std::nullopt;
    }
    if (end == std::string_view::npos) return std::string("/");
    std::string target(rest.substr(end));
    if (target.front() == '?') target.insert(0, "/");
    return target;
  }

  asio::io_context& loop;
  const std::string origin;  // "http://" and the authority as configured
  const authority dial;
  const size_t max_idle;
  std::optional<tcp::endpoint> literal;  // when the host is an address

  std::mutex mu;
  std::vector<std::unique_ptr<connection>> idle;  // guarded by mu
  bool stopped = false;                           // guarded by mu
};

namespace {

// One request and its redirects, from the first connection to the callback.
class exchange : public std::enable_shared_from_this<exchange> {
 public:
  exchange(std::shared_ptr<OriginClient::Impl> client, AsyncRequest req,
           AsyncClient::Callback done)
      : client_(std::move(client)), req_(std::move(req)), done_(std::move(done)) {
    const auto now = Clock::now();
    if (req_.timeout.count() > 0) deadline_ = now + req_.delay + req_.timeout;
    std::string_view target = std::string_view(req_.url).substr(client_->origin.size());
    target_ = target.empty() ? "/" : target.front() == '?' ? "/" + std::string(target)
                                                           : std::string(target);
    sends_body_ = req_.method == "POST" || req_.method == "PUT" || !req_.body.empty();
    out_.version(11);
    out_.set(bhttp::field::host, std::string_view(client_->origin).substr(7));
    for (const std::string& line : req_.headers) {
      const size_t sep = line.find_first_of(":;");
      if (sep == std::string::npos || sep == 0) continue;
      std::string_view value;
      if (line[sep] == ':') {
        value = std::string_view(line).substr(sep + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
          value.remove_prefix(1);
        }
      }
      out_.insert(std::string_view(line).substr(0, sep), value);
    }
    out_.body() = std::move(req_.body);
    prepare();
  }

  void Start() {
    if (req_.delay.count() > 0) {
      auto timer = std::make_shared<asio::steady_timer>(client_->loop, req_.delay);
      timer->async_wait([self = shared_from_this(), timer](beast::error_code) { self->send(); });
      return;
    }
    send();
  }

 private:
  void prepare() {
    out_.method_string(req_.method);
    out_.target(target_);
    if (sends_body_) {
      out_.content_length(out_.body().size());
    } else {
      out_.erase(bhttp::field::content_length);
    }
  }

  void arm() {
    if (deadline_) {
      conn_->stream.expires_at(*deadline_);
    } else {
      conn_->stream.expires_never();
    }
  }

  void send() {
    if (client_->isStopped()) return fail("client stopped");
    taken_ = 0;
    interim_ = 0;
    conn_ = client_->take();
    reused_ = conn_ != nullptr;
    if (reused_) return write();
    dial();
  }

  void dial() {
    conn_ = std::make_unique<connection>(client_->loop);
    arm();
    auto self = shared_from_this();
    if (client_->literal) {
      return conn_->stream.async_connect(*client_->literal, [self](beast::error_code ec) {
        self->connected(ec, *self->client_->literal);
      });
    }
    auto resolver = std::make_shared<tcp::resolver>(conn_->stream.get_executor());
    resolver->async_resolve(
        client_->dial.host, client_->dial.port,
        [self, resolver](beast::error_code ec, tcp::resolver::results_type found) {
          if (ec) {
            return self->fail(fmt::format("dial tcp: lookup {}: {}", self->client_->dial.host,
                                          errnoText(ec)));
          }
          self->conn_->stream.async_connect(
              found, [self](beast::error_code ec2, const tcp::endpoint& at) {
                self->connected(ec2, at);
              });
        });
  }

  void connected(beast::error_code ec, const tcp::endpoint& at) {
    if (ec) {
      if (ec == beast::error::timeout) return timedOut();
      return fail(fmt::format("dial tcp {}: connect: {}",
                              JoinHostPort(at.address().to_string(), std::to_string(at.port())),
                              errnoText(ec)));
    }
    beast::error_code ignored;
    conn_->stream.socket().set_option(tcp::no_delay(true), ignored);
    write();
  }

  void write() {
    arm();
    bhttp::async_write(conn_->stream, out_,
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         self->written(ec);
                       });
  }

  void written(beast::error_code ec) {
    if (ec) {
      if (ec == beast::error::timeout) return timedOut();
      if (retry()) return;
      return fail("write: " + errnoText(ec));
    }
    sent_ = true;
    startAnswer();
    parse();
  }

  // A parser for the next answer on the connection: the final one, or one after an interim 1xx.
  void startAnswer() {
    parser_.emplace();
    parser_->header_limit(kAnswerHeadLimit);
    if (req_.max_answer != 0) {
      parser_->body_limit(static_cast<uint64_t>(req_.max_answer));
    } else {
      parser_->body_limit(boost::none);
    }
    if (req_.method == "HEAD") parser_->skip(true);
    parser_->on_chunk_header(on_chunk_);
    in_body_ = false;
    chunk_end_ = 0;
    after_data_ = false;
  }

  std::string_view held() const {
    return {static_cast<const char*>(conn_->buffer.data().data()), conn_->buffer.size()};
  }

  // Feeds the parser what the connection holds, as far as it may take it. Beast's own read loop
  // is not used: it would buffer an unending chunk-size line or trailer past any cap.
  void parse() {
    for (;;) {
      size_t feed = conn_->buffer.size();
      if (in_body_ && parser_->chunked()) {
        const uint64_t body = parser_->get().body().size();
        if (chunk_end_ > body) {
          feed = static_cast<size_t>(std::min<uint64_t>(chunk_end_ - body, feed));
        } else {
          const http::ChunkScan scan = http::ScanChunkFraming(held(), after_data_, kAnswerChunks);
          if (scan.step == http::ChunkStep::kLineTooLong) {
            return tooLarge(
                fmt::format("chunk-size line longer than {} bytes", kAnswerChunks.line));
          }
          if (scan.step == http::ChunkStep::kTrailerTooLarge) {
            return tooLarge(fmt::format("trailer larger than {} bytes", kAnswerChunks.trailer));
          }
          if (scan.step == http::ChunkStep::kWait) return readMore();
          feed = scan.feed;
        }
      }
      beast::error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(asio::const_buffer(conn_->buffer.data().data(), feed), ec);
      } catch (const std::length_error&) {
        return tooLarge("header field longer than 65533 bytes");
      }
      conn_->buffer.consume(used);
      taken_ += used;
      if (req_.max_answer != 0 && taken_ > req_.max_answer) return overCap();
      if (ec == bhttp::error::need_more) return readMore();
      if (ec) return answered(ec);
      if (parser_->is_done()) return answered({});
      if (!in_body_ && parser_->is_header_done()) {
        // A tunnel follows a 2xx answer to CONNECT: it has no body, and its connection is done.
        if (req_.method == "CONNECT" && parser_->get().result_int() / 100 == 2) {
          return answered({});
        }
        in_body_ = true;
        parser_->eager(true);
        continue;
      }
      if (used == 0 || conn_->buffer.size() == 0) return readMore();
    }
  }

  // Reads no more than the cap leaves, and in a chunked body no more than the rest of the current
  // chunk's data and the framing that may follow it.
  void readMore() {
    const size_t held_now = conn_->buffer.size();
    if (req_.max_answer != 0 && taken_ + held_now > req_.max_answer) return overCap();
    // The room grows with the answer: a call still waiting for its first byte holds little.
    uint64_t room = std::clamp<uint64_t>(taken_ + held_now, 4096, kReadSize);
    if (req_.max_answer != 0) {
      room = std::min<uint64_t>(room, req_.max_answer + 1 - taken_ - held_now);
    }
    if (in_body_ && parser_->chunked()) {
      const uint64_t body = parser_->get().body().size();
      const uint64_t data = chunk_end_ > body ? chunk_end_ - body : 0;
      const size_t cap = http::ChunkFramingCap(kAnswerChunks);
      room = std::min<uint64_t>(room, data + cap + 1 - std::min(held_now, cap));
    }
    if (req_.hold && !req_.hold(taken_ + held_now + room)) {
      held_back_ = true;
      return fail("no room to hold more of the answer now");
    }
    conn_->stream.async_read_some(
        conn_->buffer.prepare(static_cast<size_t>(room)),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(beast::error_code ec, size_t n) {
    conn_->buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser_->got_some()) return answered(bhttp::error::end_of_stream);
      beast::error_code end;
      parser_->put_eof(end);
      return answered(end);
    }
    if (ec) return answered(ec);
    parse();
  }

  void overCap() { tooLarge(fmt::format("answer larger than {} bytes", req_.max_answer)); }

  void tooLarge(std::string_view why) {
    too_large_ = true;
    fail(why);
  }

  // A reused connection that failed before any byte of an answer: the peer closed it while it
  // sat idle. Sent once more, on a new connection.
  bool retry() {
    if (!reused_ || retried_ || taken_ > 0 || (parser_ && parser_->got_some())) return false;
    retried_ = true;
    reused_ = false;
    parser_.reset();
    dial();
    return true;
  }

  void answered(beast::error_code ec) {
    if (ec) {
      if (ec == beast::error::timeout) return timedOut();
      if (ec == bhttp::error::body_limit) return overCap();
      const bool eof = ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                       ec == bhttp::error::partial_message;
      if ((eof || ec == asio::error::connection_reset) && retry()) return;
      if (eof) return fail(parser_->got_some() ? "unexpected EOF" : "EOF");
      return fail("read: " + errnoText(ec));
    }
    const int status = static_cast<int>(parser_->get().result_int());
    if (status >= 100 && status < 200 && status != 101) {
      // An interim answer (100 Continue, 103 Early Hints): the final one follows it.
      if (++interim_ > kMostInterim) return fail("too many 1xx informational answers");
      startAnswer();
      return parse();
    }
    bhttp::response<bhttp::string_body> res = parser_->release();
    parser_.reset();
    // After a 101 the peer speaks another protocol, after a 2xx to CONNECT it relays bytes: the
    // connection can carry no other request.
    const bool switched = status == 101 || (req_.method == "CONNECT" && status / 100 == 2);
    if (!switched && res.keep_alive() && conn_->buffer.size() == 0) {
      client_->put(std::move(conn_));
    } else {
      conn_.reset();
    }
    if (req_.follow_same_origin && internal::IsRedirect(status) &&
        redirects_ < HttpClient::kMaxRedirects) {
      const auto location = res.find(bhttp::field::location);
      std::optional<std::string> next;
      if (location != res.end()) next = client_->redirectTarget(location->value(), target_);
      if (next) {
        ++redirects_;
        target_ = std::move(*next);
        if ((status == 301 || status == 302 || status == 303) && req_.method != "GET" &&
            req_.method != "HEAD") {
          req_.method = "GET";
          out_.body().clear();
          sends_body_ = false;
        }
        prepare();
        return send();
      }
    }
    AsyncOutcome outcome{HttpResponse{status, std::move(res.body()), {}}};
    outcome.sent = true;
    deliver(std::move(outcome));
  }

  void timedOut() {
    timed_out_ = true;
    fail(req_.timeout.count() > 0 ? std::string(HttpClient::kTimeoutText) : "i/o timeout");
  }

  void fail(std::string_view why) {
    conn_.reset();
    AsyncOutcome outcome{Fail(fmt::format("{} {}{}: {}", req_.method,
                                          RedactURL(client_->origin), target_, why))};
    outcome.timed_out = timed_out_;
    outcome.too_large = too_large_;
    outcome.held_back = held_back_;
    outcome.sent = sent_;
    deliver(std::move(outcome));
  }

  void deliver(AsyncOutcome outcome) {
    auto done = std::move(done_);
    if (!done) return;
    try {
      done(std::move(outcome));
    } catch (...) {
      // A callback that throws loses its own answer, never the loop's thread.
    }
  }

  std::shared_ptr<OriginClient::Impl> client_;
  AsyncRequest req_;
  AsyncClient::Callback done_;
  std::optional<Clock::time_point> deadline_;
  std::string target_;
  bool sends_body_ = false;
  bhttp::request<bhttp::string_body> out_;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser_;
  bool in_body_ = false;     // the answer's head is done
  uint64_t chunk_end_ = 0;   // body length once the current chunk's data is all read
  bool after_data_ = false;  // a chunk with data came: a CRLF precedes the next line
  bool held_back_ = false;
  uint64_t taken_ = 0;       // bytes of the answer the parser took, interim answers included
  int interim_ = 0;          // interim 1xx answers read before the final one
  // Held by the parser by reference, hence a member.
  std::function<void(uint64_t, beast::string_view, beast::error_code&)> on_chunk_ =
      [this](uint64_t size, beast::string_view, beast::error_code&) {
        if (size == 0) return;
        chunk_end_ = parser_->get().body().size() + size;
        after_data_ = true;
      };
  std::unique_ptr<connection> conn_;
  bool reused_ = false;
  bool retried_ = false;
  bool sent_ = false;
  bool timed_out_ = false;
  bool too_large_ = false;
  int redirects_ = 0;
};

}  // namespace

std::unique_ptr<OriginClient> OriginClient::New(asio::io_context& loop, std::string_view base,
                                                size_t max_idle) {
  if (!base.starts_with("http://")) return nullptr;
  std::string_view rest = base.substr(7);
  const std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  auto a = splitAuthority(auth);
  if (!a) return nullptr;
  std::string origin = "http://" + std::string(auth);
  return std::unique_ptr<OriginClient>(new OriginClient(
      std::make_shared<Impl>(loop, std::move(origin), std::move(*a), max_idle)));
}

OriginClient::OriginClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

OriginClient::~OriginClient() { Stop(); }

bool OriginClient::Serves(std::string_view url) const {
  const std::string& o = impl_->origin;
  return url.starts_with(o) && (url.size() == o.size() || url[o.size()] == '/' ||
                                url[o.size()] == '?');
}

void OriginClient::Do(AsyncRequest req, AsyncClient::Callback done) {
  std::make_shared<exchange>(impl_, std::move(req), std::move(done))->Start();
}

void OriginClient::Stop() {
  std::vector<std::unique_ptr<connection>> closing;
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
  closing.swap(impl_->idle);
}

size_t OriginClient::Idle() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

}  // namespace norvask::httpclient
