/*
 * Maps a transport name, compared exactly, to the server implementing it; any other name is an
 * error.
 */
#include "abci/server.h"

#include <utility>

#include <fmt/format.h>

#include "abci/transports.h"

namespace norvask::abci {

Result<std::unique_ptr<Server>> NewServer(std::string_view address, std::string_view transport,
                                          Application& app, ServerOptions opts) {
  if (transport == "socket") {
    SocketServerOptions socket;
    // Only this limit carries over; max_connections stays 64 and start_thread stays empty.
    socket.max_response_bytes = opts.max_response_bytes;
    return NewSocketServer(std::string(address), app, std::move(socket));
  }
  if (transport == "grpc") return NewGRPCServer(std::string(address), app, opts);
  return Fail(fmt::format("unknown server type {}", transport));
}

}  // namespace norvask::abci
