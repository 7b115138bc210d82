// Helpers of the HTTP server and API tests: a capture of the process log, requests through a
// Context without a network, and a served router on a free loopback port.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/http.h"
#include "http/server.h"
#include "httpclient/http_client.h"
#include "log/log.h"
#include "log_capture.h"

namespace norvask::testing {

// One request through a handler chain, as the router would run it.
struct Exchange {
  http::Request req;
  http::Response res;
  std::unique_ptr<http::Context> ctx;

  explicit Exchange(std::string method = "GET", std::string target = "/", std::string body = "") {
    req.method = std::move(method);
    req.target = target;
    const size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.body = std::move(body);
    req.remote_addr = "127.0.0.1:40000";
    req.host = "node.test";
    ctx = std::make_unique<http::Context>(req, res);
  }
  // Runs the chain and waits until the request completes, also when a handler answers later.
  void Run(http::HandlersChain chain) { http::RunToCompletion(*ctx, std::move(chain)); }
  void Serve(http::HandlerFunc handler) { Run({std::move(handler)}); }
};

// A router served on 127.0.0.1 with a port of its own, stopped when this goes.
class Served {
 public:
  explicit Served(const http::Router& router, http::ServerOptions options = {}) {
    auto s = http::Server::Listen("127.0.0.1:0", router, options);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    if (!s) return;
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~Served() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t Port() const { return server_ ? server_->Port() : 0; }
  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// A request through libcurl, keeping the answer's head lines.
inline httpclient::HttpResponse Fetch(std::string method, std::string url,
                                      std::vector<std::string> headers = {},
                                      std::string_view body = {}) {
  static httpclient::HttpClient client;
  httpclient::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = body;
  req.keep_headers = true;
  req.timeout = std::chrono::seconds(30);
  auto r = client.Do(req);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : httpclient::HttpResponse{};
}

// The value of header `name` in a head as libcurl keeps it; empty when absent.
inline std::string HeaderValue(const std::string& head, std::string_view name) {
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (http::EqualFoldASCII(std::string_view(line).substr(0, colon), name)) {
      return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return "";
}

}  // namespace norvask::testing

namespace norvask::testing {

// A stand-in for the consensus engine's RPC: JSON-RPC posts to "/" are answered by `rpc`
// (method, params JSON text) -> result or error JSON text; every request is recorded.
class FakeEngine {
 public:
  struct Seen {
    std::string method, target, body;
    http::Headers headers;
  };
  // Answers the "result" member, or a whole body when it starts with "!" (then sent as is).
  std::function<std::string(const std::string& rpc_method)> answer = [](const std::string&) {
    return std::string("{}");
  };
  std::function<void(http::Context&)> other;  // any other path

  FakeEngine() {
    router_.Handle("POST", "/", [this](http::Context& c) {
      record(c);
      std::string method;
      const size_t at = c.request.body.find("\"method\":\"");
      if (at != std::string::npos) {
        method = c.request.body.substr(at + 10, c.request.body.find('"', at + 10) - at - 10);
      }
      std::string out = answer(method);
      if (!out.starts_with("!")) {
        const size_t id_at = c.request.body.find("\"id\":");
        const std::string id =
            c.request.body.substr(id_at + 5, c.request.body.find(',', id_at) - id_at - 5);
        out = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + out + "}";
      } else {
        out = out.substr(1);
      }
      c.Data(200, http::kJSONContentType, out);
    });
    for (const char* m : {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"}) {
      router_.Handle(m, "/:name", [this](http::Context& c) {
        record(c);
        if (other) other(c);
      });
    }
    served_ = std::make_unique<Served>(router_);
  }
  // The server goes first: its threads record into the members below.
  ~FakeEngine() { served_.reset(); }

  std::string Address() const { return "tcp://127.0.0.1:" + std::to_string(served_->Port()); }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void record(http::Context& c) {
    std::lock_guard lock(mu_);
    seen_.push_back({c.request.method, c.request.target, c.request.body, c.request.headers});
  }
  http::Router router_;
  std::unique_ptr<Served> served_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A loopback address on which nothing listens.
inline std::string ClosedAddress() {
  http::Router r;
  auto s = http::Server::Listen("127.0.0.1:0", r);
  return "tcp://127.0.0.1:" + std::to_string((*s)->Port());
}

}  // namespace norvask::testing
