// Helpers of the search client tests: a real single-node cluster for the whole test binary, a
// scripted local HTTP peer that records what it receives, and a capture of the process log.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "es/client.h"
#include "log/log.h"

namespace norvask::es::testing {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The content of a gzip body; empty when it is not one.
inline std::string Gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

// A port nothing listens on at the moment of the call.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The cluster the tests run against: NORVASK_TEST_ES_URL when set, otherwise one started for
// this binary in a fresh folder and stopped at the end.
class ClusterEnvironment : public ::testing::Environment {
 public:
  static const std::string& URL() { return url_; }
  // "127.0.0.1:port" of the cluster.
  static std::string HostPort() {
    std::string u = url_;
    if (u.starts_with("http://")) u.erase(0, 7);
    while (u.ends_with('/')) u.pop_back();
    return u;
  }

  void SetUp() override {
    if (const char* env = std::getenv("NORVASK_TEST_ES_URL"); env && *env) {
      url_ = env;
      while (url_.ends_with('/')) url_.pop_back();
      return;
    }
    char tmpl[] = "/tmp/norvask-es-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The cluster runs as an unprivileged user that must reach the folder.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const std::string cmd = script() + " start " + dir_ + "/es " + std::to_string(freePort());
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    std::string out;
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int rc = ::pclose(p);
    ASSERT_EQ(rc, 0) << "could not start the test cluster: " << cmd;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    url_ = out;
  }

  void TearDown() override {
    if (dir_.empty()) return;
    const std::string cmd = script() + " stop " + dir_ + "/es";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  static std::string script() {
    std::filesystem::path root;
    if (const char* src = std::getenv("NORVASK_SOURCE_DIR"); src && *src) {
      root = src;
    } else {
      root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    }
    return (root / "scripts" / "es-run").string();
  }

  static inline std::string url_;
  std::string dir_;
};

// A name no other test uses, valid as an index name.
inline std::string UniqueIndex(std::string_view tag) {
  static std::atomic<int> counter{0};
  return fmt::format("norvask-test-{}-{}-{}-{}", tag, ::getpid(),
                     std::chrono::steady_clock::now().time_since_epoch().count() % 1000000,
                     counter.fetch_add(1));
}

// Settings of a client of the test cluster: no retries worth waiting for, gzip as asked.
inline Config ClusterConfig(bool gzip = true) {
  Config c = DefaultConfig();
  c.Hosts = {ClusterEnvironment::HostPort()};
  c.IsSetGzip = gzip;
  return c;
}

// The process log, sent to a file at `level` for the life of the capture.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug) {
    char tmpl[] = "/tmp/norvask-es-log.XXXXXX";
    const int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    log::Process().SetOutputs(fd, false, path_);
    log::Process().SetLevel(level);
  }
  ~LogCapture() {
    log::Process().SetOutputs(-1, true);
    log::Process().SetLevel(log::Level::Info);
    ::unlink(path_.c_str());
  }
  std::string Text() const { return readFile(path_); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::stringstream ss(Text());
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    return lines;
  }
  // Lines of the given level that contain `part`.
  std::vector<std::string> Find(std::string_view level, std::string_view part) const {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      if (l.find(fmt::format("level={} ", level)) != std::string::npos &&
          l.find(part) != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }

 private:
  std::string path_;
};

// One request as the peer received it.
struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return {};
  }
};

// A local HTTP/1.1 peer on 127.0.0.1. For each request it records the request and calls the
// script: a text is written back as the whole response, nullopt closes the connection without
// an answer. Connections are kept open between requests, as a cluster node keeps them.
class FakeNode {
 public:
  using Script = std::function<std::optional<std::string>(const ReceivedRequest&)>;

  explicit FakeNode(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeNode() {
    stop_.store(true);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_fd_);
  }

  int Port() const { return port_; }
  std::string HostPort() const { return fmt::format("127.0.0.1:{}", port_); }
  int Accepted() const { return accepted_.load(); }
  std::vector<ReceivedRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  // Canned responses.
  static std::string Reply(int status, std::string_view body,
                           std::string_view type = "application/json") {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                       status, type, body.size(), body);
  }

 private:
  void acceptLoop() {
    while (!stop_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      accepted_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads requests off one connection until it closes or the script hangs up.
  void serve(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return hangUp(fd);
        buf.append(chunk, static_cast<size_t>(n));
      }
      ReceivedRequest req;
      std::stringstream head(buf.substr(0, head_end));
      std::string line;
      std::getline(head, line);
      std::stringstream first(line);
      first >> req.method >> req.target;
      size_t length = 0;
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), value);
      }
      if (std::string cl = req.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
      buf.erase(0, head_end + 4);
      while (buf.size() < length) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return hangUp(fd);
        buf.append(chunk, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      std::optional<std::string> answer = script_(req);
      if (!answer) return hangUp(fd);
      if (::write(fd, answer->data(), answer->size()) < 0) return hangUp(fd);
    }
  }

  void hangUp(int fd) {
    ::shutdown(fd, SHUT_RDWR);
  }

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> conns_;             // guarded by mu_; closed at destruction
  std::vector<std::thread> workers_;   // guarded by mu_
  std::vector<ReceivedRequest> requests_;  // guarded by mu_
};

// Per id, whether a bulk insert had the document taken.
inline std::map<std::string, bool> OKByID(const std::map<std::string, BulkOutcome>& r) {
  std::map<std::string, bool> out;
  for (const auto& [id, o] : r) out[id] = o.ok;
  return out;
}

}  // namespace norvask::es::testing
