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
#include "base/net.h"

namespace norvask::abci {

struct NetAddress {
  std::string network;  // "tcp", "unix", or whatever preceded "://"
  std::string address;  // "host:port" or a file path
};

// Splits at the first "://"; without one the whole text is a TCP address.
NetAddress SplitProtocol(std::string_view addr);

using GenericAcceptor = boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>;

// Opens `acceptor` and makes it listen on `addr` ("tcp" or "unix"). A port outside 0-65535 is
// refused ("listen tcp: address 99999: invalid port"). A unix socket file left behind by a
// process that died (connecting to it is refused) is removed and the bind retried; any other
// file at the path, or a socket somebody listens on, is an address in use and left alone.
Status Listen(GenericAcceptor& acceptor, const NetAddress& addr);

// Why nobody may listen on the unix socket path `path` now, if that is so: a socket that answers
// is in use ("listen unix <path>: bind: address already in use"). A stale socket file is removed;
// a missing file, or a file that is not a socket, is left for the bind to judge.
Status ClaimUnixPath(const std::string& path);

// The address a listening acceptor is bound to, as "tcp://127.0.0.1:26658" or "unix:///path".
std::string BoundAddress(const GenericAcceptor& acceptor, const NetAddress& addr);

// "127.0.0.1:26658" or "[::1]:26658" of a TCP endpoint; empty for other families.
std::string TCPEndpointText(const boost::asio::generic::stream_protocol::endpoint& ep);

}  // namespace norvask::abci
