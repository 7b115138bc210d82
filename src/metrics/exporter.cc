#include "metrics/exporter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/intrusive/list.hpp>
#include <fmt/format.h>

#include "base/net.h"
#include "base/tcp_listen.h"

namespace norvask::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace intrusive = boost::intrusive;
using tcp = asio::ip::tcp;

namespace {

// A scraper that goes quiet for this long loses its connection; it reconnects on its next scrape.
// An answer the peer does not take within the same time ends its connection too.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
// What the first read of an idle connection takes at most; the head's reader reads on as it
// needs.
constexpr size_t kFirstRead = 4096;
// What a closing connection still takes from its peer and for how long, so that the close does
// not reset the connection before the peer has read the answer (a peer still sending an
// oversized header or a body would otherwise never see it).
constexpr size_t kDrainLimit = 256 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(1);

template <class V>
std::shared_ptr<V> registerOrReuse(Registry& registry, std::shared_ptr<V> vec) {
  if (registry.Register(vec)) return vec;
  // A second exporter on the same registry shares the first one's counts, as Go's handlers do.
  if (auto existing = std::dynamic_pointer_cast<V>(registry.Lookup(vec->Name()))) return existing;
  return vec;
}

// What every connection shares: the registry and the handler's own metrics.
struct handlerState {
  explicit handlerState(Registry& r) : registry(r) {
    auto requests_vec = std::make_shared<CounterVec>(
        Opts{"", "", "promhttp_metric_handler_requests_total",
             "Total number of scrapes by HTTP status code."},
        std::vector<std::string>{"code"});
    // The likely codes exist from the start, so that rates over them need no special case.
    for (std::string_view code : {"200", "500", "503"}) requests_vec->WithLabelValues({code});
    requests = registerOrReuse(registry, requests_vec);
    auto in_flight_vec = std::make_shared<GaugeVec>(
        Opts{"", "", "promhttp_metric_handler_requests_in_flight",
             "Current number of scrapes being served."},
        std::vector<std::string>{});
    in_flight_vec->WithLabelValues({});
    in_flight = registerOrReuse(registry, in_flight_vec);
  }

  http::response<http::string_body> handle(const http::request<http::empty_body>& req) const {
    std::string_view target = req.target();
    if (!target.starts_with('/')) {  // absolute form: http://host/path
      const size_t scheme = target.find("://");
      const size_t slash =
          scheme == std::string_view::npos ? std::string_view::npos : target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    target = target.substr(0, target.find('?'));

    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    if (target == "/metrics") {
      Gauge& gauge = in_flight->WithLabelValues({});
      gauge.Inc();
      res.set(http::field::content_type, kTextContentType);
      res.body() = TextExposition(registry.Gather());
      gauge.Dec();
      requests->WithLabelValues({"200"}).Inc();
    } else {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set("X-Content-Type-Options", "nosniff");
      res.body() = "404 page not found\n";
    }
    if (req.method() == http::verb::head) {
      res.content_length(res.body().size());
      res.body().clear();
    } else {
      res.prepare_payload();
    }
    return res;
  }

  Registry& registry;
  std::shared_ptr<CounterVec> requests;
  std::shared_ptr<GaugeVec> in_flight;
};

struct connectionBook;

// One client connection: requests are read and answered one after the other. A session holds
// one place of the exporter's `connectionBook` from its start until it ends or is evicted.
//
// While it waits (idle, reading a head, or draining before its close) it is linked into the
// book's waiting list, at the back from the moment it starts waiting; while it answers it is
// not, so a connection writing an answer is never evicted.
class session : public std::enable_shared_from_this<session>,
                public intrusive::list_base_hook<intrusive::link_mode<intrusive::auto_unlink>> {
 public:
  session(tcp::socket socket, const handlerState& state, connectionBook& book);
  ~session() { release(); }

  void Start() { wait(); }

  // Closes the connection at once and gives its place back. What is still pending on it ends
  // with an error, and nothing more is done on it.
  void Evict() {
    evicted_ = true;
    unlink();
    release();
    stream_.close();
  }

 private:
  void release();
  void startWaiting();

  // Waits for the first byte of the next request, under the idle timeout.
  void wait() {
    startWaiting();
    if (buffer_.size() > 0) return readHead();  // a pipelined request has begun already
    stream_.expires_after(kIdleTimeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            beast::bind_front_handler(&session::onFirstBytes, shared_from_this()));
  }

  void onFirstBytes(beast::error_code ec, size_t n) {
    if (evicted_) return;
    if (ec == asio::error::eof) return close();
    if (ec) return;  // timed out or broken: the connection just ends
    buffer_.commit(n);
    readHead();
  }

  // Reads the rest of the head, which must be whole within the head timeout of its first byte
  // however the peer spreads it out.
  void readHead();

  void onRead(beast::error_code ec, size_t) {
    if (evicted_) return;
    unlink();  // answering, if anything
    if (ec == http::error::end_of_stream) return close();
    if (ec) {
      // A malformed request gets Go's answer; a broken or timed-out connection just ends.
      if (ec == http::error::header_limit) {
        refuse(http::status::request_header_fields_too_large,
               "431 Request Header Fields Too Large");
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::partial_message) {
        refuse(http::status::bad_request, "400 Bad Request");
      }
      return;
    }
    res_ = state_.handle(parser_->get());
    // The body, if any, is never read: the connection cannot carry another request.
    if (!parser_->is_done()) res_.keep_alive(false);
    write();
  }

  void refuse(http::status status, std::string_view text) {
    res_ = {status, 11};
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.set(http::field::connection, "close");
    res_.keep_alive(false);
    res_.body() = text;
    res_.prepare_payload();
    write();
  }

  void write() {
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, res_,
                      beast::bind_front_handler(&session::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, size_t) {
    if (evicted_ || ec) return;
    if (!res_.keep_alive()) return close();
    wait();
  }

  // Ends the connection once the peer has had time to read the answer. Draining counts as
  // waiting: a newcomer may cut it short.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTime);
    startWaiting();
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](
                                                        beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (!self->evicted_ && !ec && self->drained_ < kDrainLimit) self->drain();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> res_;
  const handlerState& state_;
  connectionBook& book_;
  bool holds_place_ = true;
  bool evicted_ = false;
  std::array<char, 4096> scratch_;  // what draining reads, thrown away
  size_t drained_ = 0;
};

// The exporter's connections: how many there are, and the ones that may be evicted, the one
// that has waited longest first. Touched only on the serving thread.
struct connectionBook {
  connectionBook(size_t max_connections, std::chrono::milliseconds head_timeout)
      : max_connections(max_connections), head_timeout(head_timeout) {}

  // Whether a newcomer may be admitted, after evicting the connection that has waited longest
  // if every place is taken. Only when every connection is writing an answer is there none.
  bool makeRoom() {
    if (open < max_connections) return true;
    if (waiting.empty()) return false;
    waiting.front().Evict();
    return open < max_connections;
  }

  const size_t max_connections;
  const std::chrono::milliseconds head_timeout;
  size_t open = 0;
  intrusive::list<session, intrusive::constant_time_size<false>> waiting;
};

session::session(tcp::socket socket, const handlerState& state, connectionBook& book)
    : stream_(std::move(socket)), state_(state), book_(book) {
  ++book_.open;
}

void session::release() {
  if (!holds_place_) return;
  holds_place_ = false;
  --book_.open;
}

void session::startWaiting() {
  unlink();
  book_.waiting.push_back(*this);
}

void session::readHead() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // Bodies are never read, so a declared length of any size is no error.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  stream_.expires_after(book_.head_timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&session::onRead, shared_from_this()));
}

}  // namespace

struct Exporter::Impl {
  Impl(Registry& registry, size_t max_connections, std::chrono::milliseconds head_timeout)
      : state(registry), book(max_connections, head_timeout) {}

  Status listen(std::string_view address) {
    return ListenTCP(acceptor, address);
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        retry_delay = std::min(std::max(retry_delay * 2, std::chrono::milliseconds(5)),
                               std::chrono::milliseconds(1000));
        retry.expires_after(retry_delay);
        retry.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) accept();
        });
        return;
      }
      retry_delay = std::chrono::milliseconds(0);
      if (book.makeRoom()) {
        std::make_shared<session>(std::move(socket), state, book)->Start();
      }  // else every place is answering a request: the newcomer's socket closes here
      accept();
    });
  }

  // Sessions refer to these two: they outlive the io_context, whose end ends the sessions.
  handlerState state;
  connectionBook book;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds retry_delay{0};
};

Result<std::unique_ptr<Exporter>> Exporter::Listen(Registry& registry, std::string_view address,
                                                   size_t max_connections,
                                                   std::chrono::milliseconds head_timeout) {
  auto impl = std::make_unique<Impl>(registry, max_connections, head_timeout);
  if (auto st = impl->listen(address); !st) return std::unexpected(st.error());
  return std::unique_ptr<Exporter>(new Exporter(std::move(impl)));
}

Exporter::Exporter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Exporter::~Exporter() = default;

uint16_t Exporter::Port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Exporter::Serve() {
  impl_->accept();
  for (;;) {
    try {
      impl_->ioc.run();
      return;
    } catch (const std::exception&) {
      // A handler threw: its connection is gone with it, every other one is served on. Asio
      // lets run() resume after an exception left it.
    }
  }
}

void Exporter::Stop() { impl_->ioc.stop(); }

}  // namespace norvask::metrics
