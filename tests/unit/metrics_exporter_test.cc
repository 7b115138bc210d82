#include "metrics/exporter.h"

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "metrics_test_util.h"

namespace norvask::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::HttpClient;
using testing::HttpReply;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

class ExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto vec = std::make_shared<CounterVec>(Opts{"", "", "app_jobs_total", "Jobs."},
                                            std::vector<std::string>{});
    ASSERT_TRUE(registry_.Register(vec));
    vec->WithLabelValues({}).Add(7);
    auto exporter = Exporter::Listen(registry_, "127.0.0.1:0");
    ASSERT_TRUE(exporter) << exporter.error().Message();
    exporter_ = std::move(*exporter);
    server_ = std::thread([this] { exporter_->Serve(); });
  }

  void TearDown() override {
    if (exporter_) exporter_->Stop();
    if (server_.joinable()) server_.join();
  }

  uint16_t port() const { return exporter_->Port(); }

  Registry registry_;
  std::unique_ptr<Exporter> exporter_;
  std::thread server_;
};

TEST_F(ExporterTest, ServesTheExpositionAndCountsScrapesOnOneConnection) {
  HttpClient client(port());
  const HttpReply first = client.Request("/metrics");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(first.keep_alive);
  // The scrape sees itself in flight but is counted only once answered.
  EXPECT_EQ(first.body,
            "# HELP app_jobs_total Jobs.\n"
            "# TYPE app_jobs_total counter\n"
            "app_jobs_total 7\n"
            "# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes being "
            "served.\n"
            "# TYPE promhttp_metric_handler_requests_in_flight gauge\n"
            "promhttp_metric_handler_requests_in_flight 1\n"
            "# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status "
            "code.\n"
            "# TYPE promhttp_metric_handler_requests_total counter\n"
            "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"
            "promhttp_metric_handler_requests_total{code=\"500\"} 0\n"
            "promhttp_metric_handler_requests_total{code=\"503\"} 0\n");

  // Same connection: a query string does not change the path; other paths are not scrapes.
  EXPECT_EQ(client.Request("/nothing").status, 404u);
  const HttpReply second = client.Request("/metrics?x=1");
  EXPECT_EQ(second.status, 200u);
  EXPECT_THAT(second.body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));
  EXPECT_THAT(second.body, HasSubstr("promhttp_metric_handler_requests_in_flight 1\n"));
  EXPECT_EQ(testing::Promtool(second.body).status, 0);
}

TEST_F(ExporterTest, OtherPathsAreNotFound) {
  HttpClient client(port());
  for (const char* target : {"/", "/metrics/", "/metricsx", "/v1/metrics", "/Metrics", "*"}) {
    const HttpReply r = client.Request(target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << target;
  }
  EXPECT_EQ(client.Request("/metrics", http::verb::post).status, 200u);
  EXPECT_EQ(client.Request("http://127.0.0.1/metrics").status, 200u);  // absolute form
}

TEST_F(ExporterTest, HeadAnswersWithoutBody) {
  HttpClient client(port());
  const HttpReply head = client.Request("/metrics", http::verb::head);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_GT(std::stoul(head.content_length), 0u);
  // The connection is still in step: the next answer is whole.
  const HttpReply get = client.Request("/metrics");
  EXPECT_THAT(get.body, HasSubstr("app_jobs_total 7\n"));
}

TEST_F(ExporterTest, ClosesWhenTheClientAsksOrSendsGarbage) {
  {
    HttpClient client(port());
    const HttpReply r = client.Request("/metrics", http::verb::get, 10);  // HTTP/1.0
    EXPECT_EQ(r.status, 200u);
    EXPECT_FALSE(r.keep_alive);
    EXPECT_TRUE(client.AtEOF());
  }
  {
    HttpClient client(port());
    client.WriteRaw("GET /metrics HTTP/1.1\r\nBad Header\r\n\r\n");
    const HttpReply r = client.Read();
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "400 Bad Request");
    EXPECT_TRUE(client.AtEOF());
  }
  // The server is unharmed.
  EXPECT_EQ(HttpClient(port()).Request("/metrics").status, 200u);
}

// Headers are read up to a limit well below what one header field may hold in the parser (64
// KiB, past which it throws): any size of name, value or header answers 431 and closes that
// connection only.
TEST_F(ExporterTest, OversizedHeadersAnswer431AndTheServerGoesOn) {
  const std::string big(70 * 1024, 'a');
  for (const std::string& request : {
           "GET /metrics HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n",
           "GET /metrics HTTP/1.1\r\n" + big + ": 1\r\n\r\n",
           "GET /metrics HTTP/1.1\r\nX-Small: 1\r\n" + std::string(40 * 1024, 'b') +
               ": 2\r\n\r\n",
           "GET /" + big + " HTTP/1.1\r\n\r\n",
       }) {
    HttpClient client(port());
    client.WriteRaw(request);
    const HttpReply r = client.Read();
    EXPECT_EQ(r.status, 431u) << request.substr(0, 40);
    EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(client.AtEOF());
  }
  EXPECT_EQ(HttpClient(port()).Request("/metrics").status, 200u);
}

// The body of a request is never read, so neither are chunk trailers of any size: the request is
// answered and its connection closed, since what follows on it is not a request.
TEST_F(ExporterTest, RequestBodiesAreNotReadAndEndTheConnection) {
  const std::string trailer(70 * 1024, 't');
  for (const std::string& request : {
           "POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
           "1\r\nx\r\n0\r\nX-Trailer: " + trailer + "\r\n\r\n",
           std::string("POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"),
           std::string("POST /metrics HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n"),
       }) {
    HttpClient client(port());
    client.WriteRaw(request);
    const HttpReply r = client.Read();
    EXPECT_EQ(r.status, 200u) << request.substr(0, 60);
    EXPECT_FALSE(r.keep_alive);
    EXPECT_THAT(r.body, HasSubstr("app_jobs_total 7\n"));
    EXPECT_TRUE(client.AtEOF());
  }
  EXPECT_EQ(HttpClient(port()).Request("/metrics").status, 200u);
}

// An exporter of `registry` serving on its own thread for the life of this object.
class Serving {
 public:
  explicit Serving(Registry& registry, size_t max_connections = kMaxConnections,
                   std::chrono::milliseconds head_timeout = kHeadTimeout) {
    auto exporter = Exporter::Listen(registry, "127.0.0.1:0", max_connections, head_timeout);
    EXPECT_TRUE(exporter) << exporter.error().Message();
    exporter_ = std::move(*exporter);
    thread_ = std::thread([this] { exporter_->Serve(); });
  }
  ~Serving() {
    exporter_->Stop();
    thread_.join();
  }

  uint16_t Port() const { return exporter_->Port(); }

 private:
  std::unique_ptr<Exporter> exporter_;
  std::thread thread_;
};

// A raw connection to 127.0.0.1:<port>, to hold it idle, in the middle of a head, or with an
// answer it does not read. Nothing on it waits more than a few seconds for the server.
class Peer {
 public:
  // `receive_buffer` (bytes) small keeps a large answer from fitting into the socket buffers.
  explicit Peer(uint16_t port, int receive_buffer = 0) : socket_(ioc_) {
    socket_.open(tcp::v4());
    if (receive_buffer > 0) {
      socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  // False once the server has closed the connection.
  bool Send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }

  // Whether the server closes the connection (end of stream or reset) rather than answering on
  // it or leaving it open.
  bool Closed() {
    if (!readable()) return false;
    char byte;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return static_cast<bool>(ec);  // end of stream, or reset
  }

  // Waits for the first bytes of an answer and keeps them for Answer.
  bool AnswerBegins() {
    if (!readable()) return false;
    boost::system::error_code ec;
    buffer_.commit(socket_.read_some(buffer_.prepare(64), ec));
    return !ec;
  }

  // The whole answer, of any size; status 0 when the connection ends first.
  HttpReply Answer() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    HttpReply out;
    if (!ec) {
      out.status = parser.get().result_int();
      out.body = parser.get().body();
    }
    return out;
  }

 private:
  bool readable() {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

constexpr std::string_view kScrape = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class ExporterCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto vec = std::make_shared<CounterVec>(Opts{"", "", "app_jobs_total", "Jobs."},
                                            std::vector<std::string>{});
    ASSERT_TRUE(registry_.Register(vec));
    vec->WithLabelValues({}).Add(7);
  }

  Registry registry_;
};

// With every place held by a connection that is idle or still sending its head, a newcomer's
// scrape is answered: the connection that has waited longest without a request being answered
// is closed, the others are served on. Waiting is counted from a connection's last answer, not
// from its start.
TEST_F(ExporterCapTest, ANewcomerTakesThePlaceOfTheConnectionWaitingLongest) {
  constexpr size_t kCap = 4;
  const struct {
    const char* name;
    size_t head_bytes;   // of kScrape each held connection has sent, one byte at a time
    bool first_served;   // the first held connection has just had a request answered
    size_t closed;       // the held connection closed for the newcomer
  } cases[] = {
      {"idle", 0, false, 0},
      {"trickling a head", 12, false, 0},
      {"the oldest just served", 0, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serving server(registry_, kCap);
    std::vector<std::unique_ptr<Peer>> held;
    for (size_t i = 0; i < kCap; ++i) held.push_back(std::make_unique<Peer>(server.Port()));
    if (c.first_served) {
      ASSERT_TRUE(held[0]->Send(kScrape));
      ASSERT_EQ(held[0]->Answer().status, 200u);
    }
    for (size_t b = 0; b < c.head_bytes; ++b) {
      for (auto& peer : held) ASSERT_TRUE(peer->Send(kScrape.substr(b, 1)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    const HttpReply scrape = HttpClient(server.Port()).Request("/metrics");
    EXPECT_EQ(scrape.status, 200u);
    EXPECT_THAT(scrape.body, HasSubstr("app_jobs_total 7\n"));

    for (size_t i = 0; i < kCap; ++i) {
      if (i == c.closed) {
        EXPECT_TRUE(held[i]->Closed()) << i;
      } else {
        held[i]->Send(kScrape.substr(c.head_bytes));
        EXPECT_EQ(held[i]->Answer().status, 200u) << i;
      }
    }
  }
}

// A connection writing an answer keeps its place however long its peer leaves the answer
// unread: an idle connection is closed in its stead though it came later, and with every place
// writing, the newcomer is the one turned away. A connection that has ended leaves its place.
TEST_F(ExporterCapTest, AWritingConnectionKeepsItsPlaceAndAnEndedOneLeavesIt) {
  // An exposition well beyond what the socket buffers of both ends hold.
  const size_t big = 16 << 20;
  auto vec = std::make_shared<CounterVec>(Opts{"", "", "app_big_total", std::string(big, 'h')},
                                          std::vector<std::string>{});
  ASSERT_TRUE(registry_.Register(vec));
  vec->WithLabelValues({});
  Serving server(registry_, 2);
  const auto stalled = [&] {
    auto peer = std::make_unique<Peer>(server.Port(), 4096);
    EXPECT_TRUE(peer->Send(kScrape));
    EXPECT_TRUE(peer->AnswerBegins());
    return peer;
  };

  // More connections than places come and go first; the server sees them end meanwhile.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(HttpClient(server.Port()).Request("/nothing").status, 404u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto first = stalled();
  Peer idle(server.Port());
  EXPECT_EQ(HttpClient(server.Port()).Request("/nothing").status, 404u);
  EXPECT_TRUE(idle.Closed());

  auto second = stalled();  // takes the place of the newcomer, which has closed or is idle
  EXPECT_TRUE(Peer(server.Port()).Closed());

  for (Peer* writer : {first.get(), second.get()}) {
    const HttpReply r = writer->Answer();
    EXPECT_EQ(r.status, 200u);
    EXPECT_GT(r.body.size(), big);
  }
}

// A head must be whole within the head timeout of its first byte: a peer that sends it byte by
// byte is cut off however steadily it sends, while the wait before a first byte counts only
// against the idle timeout.
TEST_F(ExporterCapTest, AHeadMustBeWholeWithinTheTimeoutOfItsFirstByte) {
  Serving server(registry_, kMaxConnections, std::chrono::milliseconds(300));
  Peer trickling(server.Port());
  Peer idle(server.Port());
  // At one byte every 50 ms the head would take about 2 s.
  for (size_t b = 0; b < kScrape.size() && trickling.Send(kScrape.substr(b, 1)); ++b) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(trickling.Closed());
  ASSERT_TRUE(idle.Send(kScrape));
  EXPECT_EQ(idle.Answer().status, 200u);
}

TEST(ExporterListenTest, AllInterfacesIncludeLoopback) {
  Registry registry;
  auto exporter = Exporter::Listen(registry, ":0");
  ASSERT_TRUE(exporter) << exporter.error().Message();
  std::thread server([&] { (*exporter)->Serve(); });
  const HttpReply r = HttpClient((*exporter)->Port()).Request("/metrics");
  (*exporter)->Stop();
  server.join();
  EXPECT_EQ(r.status, 200u);
  EXPECT_THAT(r.body, HasSubstr("promhttp_metric_handler_requests_in_flight 1\n"));
}

TEST(ExporterListenTest, SharesHandlerCountsOnOneRegistry) {
  Registry registry;
  auto a = Exporter::Listen(registry, "127.0.0.1:0");
  auto b = Exporter::Listen(registry, "127.0.0.1:0");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  std::thread sa([&] { (*a)->Serve(); });
  std::thread sb([&] { (*b)->Serve(); });
  (void)HttpClient((*a)->Port()).Request("/metrics");
  const HttpReply r = HttpClient((*b)->Port()).Request("/metrics");
  (*a)->Stop();
  (*b)->Stop();
  sa.join();
  sb.join();
  EXPECT_THAT(r.body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));
}

TEST(ExporterListenTest, FailuresReadAsGoListenErrors) {
  asio::io_context ioc;
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = taken.local_endpoint().port();
  const std::string busy = "127.0.0.1:" + std::to_string(port);
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:65536", "listen tcp: address 65536: invalid port"},
      {"127.0.0.1:no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
      {busy, "listen tcp " + busy + ": bind: address already in use"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  Registry registry;
  for (const auto& c : cases) {
    auto exporter = Exporter::Listen(registry, c.address);
    ASSERT_FALSE(exporter) << c.address;
    EXPECT_EQ(exporter.error().Message(), c.error);
  }
}

// The process exporter cannot carry on without its port: it ends the process with status 2.
TEST(ServerPrometheusDeathTest, ExitsWithStatusTwoWhenItCannotListen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  asio::io_context ioc;
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  // The death test runs this body again in a new process, which holds a port of its own.
  EXPECT_EXIT(serverPrometheus(Config{busy, "norvask", {}, {}}), ::testing::ExitedWithCode(2),
              "^failed to start prometheus: listen tcp 127\\.0\\.0\\.1:[0-9]+: bind: address "
              "already in use\n$");
  EXPECT_EXIT(serverPrometheus(Config{"localhost", "norvask", {}, {}}),
              ::testing::ExitedWithCode(2),
              "^failed to start prometheus: listen tcp: address localhost: missing port in "
              "address\n$");
}

// With no address the exporter takes the default port on every interface. Holding that port
// (or finding it held already) makes the attempt fail with the default address in the message.
TEST(ServerPrometheusDeathTest, EmptyAddressMeansTheDefaultPort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  asio::io_context ioc;
  tcp::acceptor holder(ioc);
  boost::system::error_code ec;
  holder.open(tcp::v4(), ec);
  if (!ec) holder.bind(tcp::endpoint(asio::ip::address_v4::any(), 26661), ec);
  if (!ec) holder.listen(asio::socket_base::max_listen_connections, ec);
  EXPECT_EXIT(serverPrometheus(Config{"", "norvask", {}, {}}), ::testing::ExitedWithCode(2),
              "^failed to start prometheus: listen tcp :26661: bind: address already in use\n$");
}

}  // namespace
}  // namespace norvask::metrics
