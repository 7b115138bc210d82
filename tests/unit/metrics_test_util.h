// Helpers shared by the metrics tests: a blocking HTTP client over loopback and a runner for
// `promtool check metrics`.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace norvask::metrics::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpReply {
  unsigned status = 0;
  std::string content_type;
  std::string content_length;
  std::string body;
  bool keep_alive = false;
};

// One connection to 127.0.0.1:<port>; requests go one after the other on it.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  HttpReply Request(std::string target, http::verb verb = http::verb::get, unsigned version = 11) {
    http::request<http::empty_body> req{verb, target, version};
    req.set(http::field::host, "127.0.0.1");
    if (version == 11) req.keep_alive(true);
    http::write(socket_, req);
    return Read(verb == http::verb::head);
  }

  // Writes raw bytes, for requests no well-behaved client would send.
  void WriteRaw(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  HttpReply Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    http::read(socket_, buffer_, parser);
    const auto& res = parser.get();
    HttpReply out;
    out.status = res.result_int();
    out.content_type = std::string(res[http::field::content_type]);
    out.content_length = std::string(res[http::field::content_length]);
    out.body = res.body();
    out.keep_alive = res.keep_alive();
    return out;
  }

  // True when the server has closed the connection.
  bool AtEOF() {
    beast::error_code ec;
    char byte;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof;
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// A port that was free a moment ago on 127.0.0.1.
inline uint16_t FreePort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

struct ToolResult {
  int status = -1;
  std::string output;
};

// Runs `promtool check metrics` with `text` on its standard input.
inline ToolResult Promtool(const std::string& text) {
  std::string path = ::testing::TempDir() + "metrics_exposition_XXXXXX";
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  ToolResult result;
  FILE* p = popen(("promtool check metrics < '" + path + "' 2>&1").c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.output.append(buf, n);
    const int st = pclose(p);
    result.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  unlink(path.c_str());
  return result;
}

}  // namespace norvask::metrics::testing
