#include "metrics/exporter.h"

#include <netdb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace norvask::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A scraper that goes quiet for this long loses its connection; it reconnects on its next scrape.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
// Go's server default for request headers; request bodies are never read by the handler.
constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr uint64_t kBodyLimit = 1 << 20;

// Go's text of a system call failure: the strerror text starting in lower case.
std::string syscallText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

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

  http::response<http::string_body> handle(const http::request<http::string_body>& req) const {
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

// One client connection: requests are read and answered one after the other.
class session : public std::enable_shared_from_this<session> {
 public:
  session(tcp::socket socket, const handlerState& state)
      : stream_(std::move(socket)), state_(state) {}

  void Start() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&session::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, size_t) {
    if (ec == http::error::end_of_stream) return close();
    if (ec) {
      // A malformed request gets Go's answer; a broken or timed-out connection just ends.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::partial_message) {
        res_ = {http::status::bad_request, 11};
        res_.set(http::field::content_type, "text/plain; charset=utf-8");
        res_.keep_alive(false);
        res_.body() = "400 Bad Request";
        res_.prepare_payload();
        write();
      }
      return;
    }
    res_ = state_.handle(parser_->get());
    write();
  }

  void write() {
    http::async_write(stream_, res_,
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
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  const handlerState& state_;
};

Result<uint16_t> lookupPort(const std::string& port) {
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long v = 0;
    auto res = std::from_chars(port.data(), port.data() + port.size(), v);
    if (res.ec != std::errc() || v > 65535) {
      return Fail(fmt::format("address {}: invalid port", port));
    }
    return static_cast<uint16_t>(v);
  }
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> buf{};
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr) {
    return Fail(fmt::format("lookup tcp/{}: unknown port", port));
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// The address to bind for a non-empty host; a name resolves to its first IPv4 address when it
// has one, as Go picks for listening.
Result<asio::ip::address> lookupHost(asio::io_context& ioc, const std::string& host) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, "0", ec);
  if (ec || results.empty()) {
    const bool missing = ec == asio::error::host_not_found ||
                         ec == asio::error::host_not_found_try_again || results.empty();
    return Fail(fmt::format("lookup {}: {}", host,
                            missing ? std::string("no such host") : syscallText(ec)));
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint().address();
  }
  return results.begin()->endpoint().address();
}

}  // namespace

Result<ListenAddress> parseListenAddress(std::string_view a) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("address {}: {}", a, why));
  };
  const size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  ListenAddress out;
  size_t j = 0;
  size_t k = 0;
  if (!a.empty() && a[0] == '[') {
    const size_t end = a.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == a.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(a[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    out.host = std::string(a.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(a.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (a.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (a.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(a.substr(colon + 1));
  return out;
}

struct Exporter::Impl {
  explicit Impl(Registry& registry) : state(registry) {}

  Status listen(std::string_view address) {
    auto fail = [](std::string_view detail) {
      return Fail(fmt::format("listen tcp{}", detail));
    };
    auto parsed = parseListenAddress(address);
    if (!parsed) return fail(": " + parsed.error().Message());
    auto port = lookupPort(parsed->port);
    if (!port) return fail(": " + port.error().Message());

    std::optional<asio::ip::address> host;  // none: every interface
    if (!parsed->host.empty()) {
      auto h = lookupHost(ioc, parsed->host);
      if (!h) return fail(": " + h.error().Message());
      host = *h;
    }
    std::string shown = fmt::format(":{}", *port);
    if (host) {
      shown = host->is_v6() ? fmt::format("[{}]:{}", host->to_string(), *port)
                            : fmt::format("{}:{}", host->to_string(), *port);
    }
    auto step = [&](std::string_view op, const boost::system::error_code& ec) {
      return fail(fmt::format(" {}: {}: {}", shown, op, syscallText(ec)));
    };

    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (host) {
      endpoint = tcp::endpoint(*host, *port);
      acceptor.open(endpoint.protocol(), ec);
    } else {
      // Every interface means both address families, like Go; IPv4 alone where IPv6 is absent.
      endpoint = tcp::endpoint(tcp::v6(), *port);
      acceptor.open(endpoint.protocol(), ec);
      if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
      if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        endpoint = tcp::endpoint(tcp::v4(), *port);
        acceptor.open(endpoint.protocol(), ec);
      }
    }
    if (ec) return step("socket", ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return step("setsockopt", ec);
    acceptor.bind(endpoint, ec);
    if (ec) return step("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return step("listen", ec);
    return {};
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
      std::make_shared<session>(std::move(socket), state)->Start();
      accept();
    });
  }

  handlerState state;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds retry_delay{0};
};

Result<std::unique_ptr<Exporter>> Exporter::Listen(Registry& registry, std::string_view address) {
  auto impl = std::make_unique<Impl>(registry);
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
  impl_->ioc.run();
}

void Exporter::Stop() { impl_->ioc.stop(); }

}  // namespace norvask::metrics
