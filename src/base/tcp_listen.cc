#include "base/tcp_listen.h"

#include <optional>
#include <string>

#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include "base/net.h"

namespace norvask {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Status ListenTCP(tcp::acceptor& acceptor, std::string_view address) {
  auto fail = [](std::string_view detail) { return Fail(fmt::format("listen tcp{}", detail)); };
  auto parsed = SplitHostPort(address);
  if (!parsed) return fail(": " + parsed.error().Message());
  auto port = LookupPort(parsed->port);
  if (!port) return fail(": " + port.error().Message());

  std::optional<asio::ip::address> host;  // none: every interface
  if (!parsed->host.empty()) {
    auto h = LookupListenHost(parsed->host);
    if (!h) return fail(": " + h.error().Message());
    boost::system::error_code ec;
    host = asio::ip::make_address(*h, ec);
    if (ec) return fail(fmt::format(": lookup {}: no such host", parsed->host));
  }
  const std::string shown = JoinHostPort(host ? host->to_string() : "", std::to_string(*port));
  auto step = [&](std::string_view op, const boost::system::error_code& ec) {
    return fail(fmt::format(" {}: {}: {}", shown, op, OSErrorText(ec)));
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

}  // namespace norvask
