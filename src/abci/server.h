// ABCI servers: the socket transport (length-prefixed protocol-buffer frames) and the gRPC
// transport, behind one interface.
#pragma once

#include <memory>
#include <string_view>

#include "abci/application.h"
#include "base/error.h"
#include "log/log.h"

namespace norvask::abci {

class Server {
 public:
  virtual ~Server() = default;
  virtual void SetLogger(log::TMLogger logger) = 0;
  // Binds the address and starts serving on the server's own threads; fails when the address
  // cannot be bound.
  virtual Status Start() = 0;
  // Stops accepting and closes every connection.
  virtual Status Stop() = 0;
};

// `address` is protocol://address ("tcp://127.0.0.1:26658", "unix:///run/app.sock").
// `transport` is "socket" or "grpc"; anything else fails with "unknown server type <transport>".
// The application must outlive the server.
Result<std::unique_ptr<Server>> NewServer(std::string_view address, std::string_view transport,
                                          Application& app);

// Largest socket-transport message accepted, in bytes.
inline constexpr size_t kMaxMessageSize = 104857600;

}  // namespace norvask::abci
