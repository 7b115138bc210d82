#include "abci/listen.h"

#include <cctype>
#include <cstring>
#include <exception>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <fmt/format.h>

namespace norvask::abci {

namespace asio = boost::asio;

NetAddress SplitProtocol(std::string_view addr) {
  if (auto i = addr.find("://"); i != std::string_view::npos) {
    return {std::string(addr.substr(0, i)), std::string(addr.substr(i + 3))};
  }
  return {"tcp", std::string(addr)};
}

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("address {}: {}", hp, why));
  };
  std::string_view host;
  std::string_view rest;
  if (hp.starts_with('[')) {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    host = hp.substr(1, close - 1);
    rest = hp.substr(close + 1);
    if (rest.empty()) return fail("missing port in address");
    if (rest[0] != ':') return fail("unexpected ']' in address");
    rest.remove_prefix(1);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = hp.substr(0, colon);
    rest = hp.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (rest.find(':') != std::string_view::npos) return fail("too many colons in address");
  return HostPort{std::string(host), std::string(rest)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string OSErrorText(const boost::system::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

namespace {

using GenericEndpoint = asio::generic::stream_protocol::endpoint;

Result<GenericEndpoint> tcpEndpoint(GenericAcceptor& acceptor, const NetAddress& addr) {
  auto hp = SplitHostPort(addr.address);
  if (!hp) return Fail(fmt::format("listen tcp {}: {}", addr.address, hp.error().Message()));
  asio::ip::tcp::resolver resolver(acceptor.get_executor());
  boost::system::error_code ec;
  // An empty host means every interface; IPv4 keeps it working on hosts without IPv6.
  auto results = resolver.resolve(hp->host.empty() ? "0.0.0.0" : hp->host, hp->port,
                                  asio::ip::tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Fail(fmt::format("listen tcp {}: lookup {}: {}", addr.address, hp->host,
                            ec ? OSErrorText(ec) : "no such host"));
  }
  // Like Go, prefer IPv4 when a name has both kinds of address ("localhost").
  asio::ip::tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      chosen = r.endpoint();
      break;
    }
  }
  return GenericEndpoint(chosen);
}

Result<GenericEndpoint> unixEndpoint(const NetAddress& addr) {
  try {
    return GenericEndpoint(asio::local::stream_protocol::endpoint(addr.address));
  } catch (const std::exception&) {
    // Asio refuses paths longer than sun_path; the kernel would say EINVAL at bind.
    return Fail(fmt::format("listen unix {}: bind: invalid argument", addr.address));
  }
}

}  // namespace

Status Listen(GenericAcceptor& acceptor, const NetAddress& addr) {
  const bool tcp = addr.network == "tcp";
  if (!tcp && addr.network != "unix") {
    return Fail(fmt::format("listen {} {}: unknown network {}", addr.network, addr.address,
                            addr.network));
  }
  Result<GenericEndpoint> ep = tcp ? tcpEndpoint(acceptor, addr) : unixEndpoint(addr);
  if (!ep) return std::unexpected(ep.error());

  auto fail = [&](std::string_view stage, const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Fail(fmt::format("listen {} {}: {}: {}", addr.network, addr.address, stage,
                            OSErrorText(ec)));
  };
  boost::system::error_code ec;
  if (acceptor.open(ep->protocol(), ec); ec) return fail("socket", ec);
  if (tcp) {
    // A restarted node must be able to bind while old connections linger in TIME_WAIT.
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) {
      return fail("setsockopt", ec);
    }
  }
  if (acceptor.bind(*ep, ec); ec) return fail("bind", ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail("listen", ec);
  }
  return {};
}

std::string TCPEndpointText(const asio::generic::stream_protocol::endpoint& generic) {
  const int family = generic.protocol().family();
  asio::ip::tcp::endpoint ep;
  if ((family != AF_INET && family != AF_INET6) || generic.size() > ep.capacity()) return "";
  std::memcpy(ep.data(), generic.data(), generic.size());
  ep.resize(generic.size());
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

std::string BoundAddress(const GenericAcceptor& acceptor, const NetAddress& addr) {
  if (addr.network != "tcp") return fmt::format("{}://{}", addr.network, addr.address);
  boost::system::error_code ec;
  GenericEndpoint local = acceptor.local_endpoint(ec);
  std::string text = ec ? "" : TCPEndpointText(local);
  return fmt::format("tcp://{}", text.empty() ? addr.address : text);
}

}  // namespace norvask::abci
