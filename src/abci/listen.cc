/*
 * Turns a configured address into a listening acceptor, and an endpoint back into text.
 * SplitProtocol yields the network and address that Listen resolves to one generic endpoint, so
 * TCP and unix sockets share a single open, bind and listen sequence. For a unix path,
 * ClaimUnixPath runs before the acceptor is opened, because a leftover socket file would make bind
 * fail. BoundAddress belongs after a successful Listen, when there is a local endpoint to read.
 */
#include "abci/listen.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

using GenericEndpoint = asio::generic::stream_protocol::endpoint;

Result<GenericEndpoint> tcpEndpoint(const NetAddress& addr) {
  // Like Go, a malformed address or a failed lookup names no address after the network.
  auto fail = [](const Error& e) { return Fail(fmt::format("listen tcp: {}", e.Message())); };
  auto hp = SplitHostPort(addr.address);
  if (!hp) return fail(hp.error());
  auto port = LookupPort(hp->port);
  if (!port) return fail(port.error());
  // An empty host means every interface; IPv4 keeps it working on hosts without IPv6.
  auto host = hp->host.empty() ? Result<std::string>("0.0.0.0") : LookupListenHost(hp->host);
  if (!host) return fail(host.error());
  boost::system::error_code ec;
  // make_address parses numeric addresses only and does no lookup, so names must already be
  // resolved here.
  const asio::ip::address ip = asio::ip::make_address(*host, ec);
  if (ec) return fail(Error(fmt::format("lookup {}: no such host", hp->host)));
  return GenericEndpoint(asio::ip::tcp::endpoint(ip, *port));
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

Status ClaimUnixPath(const std::string& path) {
  struct stat st;
  // lstat does not follow symbolic links, so a link to a socket counts as a non-socket and is
  // never unlinked below.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  sockaddr_un sa{};
  // A path of exactly sizeof sun_path is turned away too, since the copy below includes the
  // terminating NUL.
  if (path.size() >= sizeof sa.sun_path) return {};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, so that a full backlog gives EAGAIN at once instead of holding up the start.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {};
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  // Saved now because close may overwrite errno.
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  // Connected, or a full backlog (EAGAIN): somebody serves there.
  if (rc == 0 || err == EAGAIN) {
    return Fail(fmt::format("listen unix {}: bind: {}", path, OSErrorText(EADDRINUSE)));
  }
  // Nobody listens: the file outlived the process that made it.
  if (err == ECONNREFUSED) ::unlink(path.c_str());
  return {};
}

Status Listen(GenericAcceptor& acceptor, const NetAddress& addr) {
  const bool tcp = addr.network == "tcp";
  if (!tcp && addr.network != "unix") {
    return Fail(fmt::format("listen {} {}: unknown network {}", addr.network, addr.address,
                            addr.network));
  }
  Result<GenericEndpoint> ep = tcp ? tcpEndpoint(addr) : unixEndpoint(addr);
  if (!ep) return std::unexpected(ep.error());
  if (!tcp) {
    if (Status st = ClaimUnixPath(addr.address); !st) return st;
  }

  // Closing on failure lets a later Listen open the same acceptor again; the separate error code
  // keeps the close from replacing the one being reported.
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
  // The size check keeps the copy below within the endpoint's storage.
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
