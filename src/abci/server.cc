#include "abci/server.h"

#include <fmt/format.h>

#include "abci/transports.h"

namespace norvask::abci {

Result<std::unique_ptr<Server>> NewServer(std::string_view address, std::string_view transport,
                                          Application& app) {
  if (transport == "socket") return NewSocketServer(std::string(address), app);
  if (transport == "grpc") return NewGRPCServer(std::string(address), app);
  return Fail(fmt::format("unknown server type {}", transport));
}

}  // namespace norvask::abci
