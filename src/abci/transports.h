// The two transports behind NewServer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "abci/application.h"
#include "abci/server.h"
#include "base/error.h"

namespace norvask::abci {

// The order both transports keep: new, then running, then stopped for good. Not thread-safe by
// itself: its owner guards it with the owner's own mutex.
class Lifecycle {
 public:
  // Why Start may not run now, if it may not.
  Status CheckStart() const {
    if (state_ == State::kRunning) return Fail("already started");
    if (state_ == State::kStopped) return Fail("already stopped");
    return {};
  }
  void Started() { state_ = State::kRunning; }
  // Moves a running server to stopped; otherwise says why Stop may not run.
  Status BeginStop() {
    if (state_ == State::kNew) return Fail("not started");
    if (state_ == State::kStopped) return Fail("already stopped");
    state_ = State::kStopped;
    return {};
  }
  bool New() const { return state_ == State::kNew; }
  bool Running() const { return state_ == State::kRunning; }
  bool Stopped() const { return state_ == State::kStopped; }

 private:
  enum class State { kNew, kRunning, kStopped };
  State state_ = State::kNew;
};

struct SocketServerOptions {
  // Connections served at once; further ones are closed as soon as they are accepted. The
  // engine opens four and keeps them.
  size_t max_connections = 64;
  // Starts the thread of a connection; it may throw std::system_error as std::thread does when
  // the system refuses a thread. Empty: std::thread.
  std::function<std::thread(std::function<void()>)> start_thread;
  // The largest frame sent, prefix included; see abci/bound.h.
  size_t max_response_bytes = kEngineMaxReceive;
};

// Length-prefixed Request/Response frames; one thread per connection. The application's calls
// of every connection are made under one lock, as the engine's own socket server does, except
// those that only read committed state (Info, Query, ListSnapshots, LoadSnapshotChunk): a
// search that waits on the cluster must not hold back the consensus connection.
std::unique_ptr<Server> NewSocketServer(std::string address, Application& app,
                                        SocketServerOptions opts = {});

// The ABCIApplication gRPC service; calls of different connections run concurrently.
std::unique_ptr<Server> NewGRPCServer(std::string address, Application& app,
                                      ServerOptions opts = {});

}  // namespace norvask::abci
