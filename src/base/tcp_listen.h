// Opening a listening TCP socket the way Go's net.Listen("tcp", address) does: "host:port" or
// ":port" (every interface, both address families where IPv6 exists), errors worded as Go words
// them ("listen tcp ...").
#pragma once

#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace norvask {

// Opens, binds and starts `acceptor` listening on `address`.
Status ListenTCP(boost::asio::ip::tcp::acceptor& acceptor, std::string_view address);

}  // namespace norvask
