// ABCI servers: the socket transport (length-prefixed protocol-buffer frames) and the gRPC
// transport, behind one interface.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "abci/application.h"
#include "base/error.h"
#include "log/log.h"

namespace norvask::abci {

// Start, Stop and ListenAddress may be called from different threads. A server starts at most
// once: Start after Start fails with "already started", Stop before Start with "not started",
// a second Stop with "already stopped". Destroying a running server stops it.
class Server {
 public:
  virtual ~Server() = default;
  // Call before Start; until then the server logs through log::GetTMLogger().
  virtual void SetLogger(log::TMLogger logger) = 0;
  // Binds the address and starts serving on the server's own threads; fails when the address
  // cannot be bound ("listen tcp 127.0.0.1:26658: bind: address already in use").
  virtual Status Start() = 0;
  // Stops accepting, closes every connection and waits for the server's threads to end (a call
  // in progress in the application is waited for, not interrupted).
  virtual Status Stop() = 0;
  // After Start, the address actually listened on in protocol://address form, with the port
  // the system chose when the configured port was 0; before Start, the configured address.
  virtual std::string ListenAddress() const = 0;
};

// grpc-go's default receive limit on one message, which the engine's client keeps.
inline constexpr size_t kEngineMaxReceive = size_t{4} << 20;

// What both transports are told besides their address.
struct ServerOptions {
  // The largest answer sent, in bytes on the wire; abci/bound.h says what becomes of a larger
  // one.
  size_t max_response_bytes = kEngineMaxReceive;
};

// `address` is protocol://address ("tcp://127.0.0.1:26658", "unix:///run/app.sock").
// `transport` is "socket" or "grpc"; anything else fails with "unknown server type <transport>".
// The application must outlive the server.
Result<std::unique_ptr<Server>> NewServer(std::string_view address, std::string_view transport,
                                          Application& app, ServerOptions opts = {});

// Largest socket-transport message accepted, in bytes.
inline constexpr size_t kMaxMessageSize = 104857600;

}  // namespace norvask::abci
