// Listening addresses of the ABCI transports: "tcp://host:port", "unix:///path", or a bare
// "host:port" (taken as TCP), read the way the consensus engine reads them. Errors of Listen read
// like those of Go's net.Listen ("listen tcp 127.0.0.1:26658: bind: address already in use") so
// that operators see the same text whichever side failed. Pure functions apart from Listen.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "base/error.h"

namespace norvask::abci {

struct NetAddress {
  std::string network;  // "tcp", "unix", or whatever preceded "://"
  std::string address;  // "host:port" or a file path
};

// Splits at the first "://"; without one the whole text is a TCP address.
NetAddress SplitProtocol(std::string_view addr);

struct HostPort {
  std::string host;  // without brackets; empty means every interface
  std::string port;
};

// Go's net.SplitHostPort: "h:p", "[v6]:p", ":p".
Result<HostPort> SplitHostPort(std::string_view hostport);
// The inverse: brackets a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

using GenericAcceptor = boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>;

// Opens `acceptor` and makes it listen on `addr` ("tcp" or "unix"). A unix socket file that
// already exists is an address in use, as it is for the engine's own server.
Status Listen(GenericAcceptor& acceptor, const NetAddress& addr);

// The address a listening acceptor is bound to, as "tcp://127.0.0.1:26658" or "unix:///path".
std::string BoundAddress(const GenericAcceptor& acceptor, const NetAddress& addr);

// "127.0.0.1:26658" or "[::1]:26658" of a TCP endpoint; empty for other families.
std::string TCPEndpointText(const boost::asio::generic::stream_protocol::endpoint& ep);

// Go's rendering of an OS error: strerror's text starting in lower case.
std::string OSErrorText(const boost::system::error_code& ec);

}  // namespace norvask::abci
