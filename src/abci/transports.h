// The two transports behind NewServer.
#pragma once

#include <memory>
#include <string>

#include "abci/application.h"
#include "abci/server.h"

namespace norvask::abci {

// Length-prefixed Request/Response frames; one thread per connection, every application call of
// every connection made under one lock, as the engine's own socket server does.
std::unique_ptr<Server> NewSocketServer(std::string address, Application& app);

// The ABCIApplication gRPC service; calls of different connections run concurrently.
std::unique_ptr<Server> NewGRPCServer(std::string address, Application& app);

}  // namespace norvask::abci
