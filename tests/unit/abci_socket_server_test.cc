#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <system_error>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "abci/bound.h"
#include "abci/framing.h"
#include "abci/server.h"
#include "abci/transports.h"
#include "abci_test_util.h"
#include "log/log.h"

namespace norvask::abci {
namespace {

using testing::Client;
using testing::FakeApp;

// A server on a real socket, logging into a file the test can read.
class SocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = ::testing::TempDir() + "abci-socket-" + std::to_string(::getpid()) + ".log";
    log_fd_ = ::open(log_path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0644);
    ASSERT_GE(log_fd_, 0);
    logger_.SetLevel(log::Level::Debug);
    logger_.SetOutputs(log_fd_, false);
  }
  void TearDown() override {
    if (server_) {
      (void)server_->Stop();
      server_.reset();
    }
    ::close(log_fd_);
    std::remove(log_path_.c_str());
  }

  // Starts the socket server on `address`; the address to connect to.
  std::string StartServer(const std::string& address = "tcp://127.0.0.1:0",
                          SocketServerOptions opts = {}) {
    server_ = NewSocketServer(address, app_, std::move(opts));
    server_->SetLogger(log::TMLogger(logger_, log::Fields{{"module", "abci-server"}}));
    auto st = server_->Start();
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return server_->ListenAddress();
  }

  std::string LogText() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  FakeApp app_;
  log::Logger logger_;
  std::string log_path_;
  int log_fd_ = -1;
  std::unique_ptr<Server> server_;
};

class SocketServerOrderTest : public SocketServerTest,
                              public ::testing::WithParamInterface<const char*> {};

// Answers come back one per request, in request order, with each Flush answered in its place,
// whether the requests arrive in one write or a byte at a time.
TEST_P(SocketServerOrderTest, AnswersInRequestOrder) {
  std::string address = GetParam();
  if (address == "unix") address = "unix://" + testing::TempSocketPath("order");
  Client c(StartServer(address));

  c.Send({testing::EchoReq("a"), testing::InfoReq(), testing::CheckTxReq("xyz"),
          testing::FlushReq(), testing::DeliverTxReq("tx1"), testing::FlushReq(),
          testing::QueryReq("q"), testing::CommitReq(), testing::FlushReq()});
  auto rs = c.Receive(9);
  ASSERT_EQ(rs.size(), 9u);
  EXPECT_EQ(rs[0].echo().message(), "a");
  EXPECT_EQ(rs[1].info().data(), "fake");
  EXPECT_EQ(rs[1].info().last_block_height(), 7);
  EXPECT_TRUE(rs[2].has_check_tx());
  EXPECT_EQ(rs[2].check_tx().code(), 3u);
  EXPECT_TRUE(rs[3].has_flush());
  EXPECT_EQ(rs[4].deliver_tx().data(), "tx1");
  EXPECT_TRUE(rs[5].has_flush());
  EXPECT_EQ(rs[6].query().value(), "q");
  EXPECT_EQ(rs[7].commit().data(), "\x01\x02");
  EXPECT_TRUE(rs[8].has_flush());

  const std::string trickle =
      testing::Frames({testing::CheckTxReq(std::string(200, 'p')), testing::EchoReq("b"),
                       testing::FlushReq()});
  for (char ch : trickle) c.SendRaw(std::string_view(&ch, 1));
  rs = c.Receive(3);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].check_tx().code(), 200u);
  EXPECT_EQ(rs[1].echo().message(), "b");
  EXPECT_TRUE(rs[2].has_flush());
}

INSTANTIATE_TEST_SUITE_P(Addresses, SocketServerOrderTest,
                         ::testing::Values("tcp://127.0.0.1:0", "unix"));

TEST_F(SocketServerTest, RequestWithoutVariantGetsExceptionAndConnectionGoesOn) {
  Client c(StartServer());
  c.SendRaw(std::string(1, '\0'));  // zero-length body
  c.Send({testing::FlushReq(), testing::EchoReq("still here"), testing::FlushReq()});
  auto rs = c.Receive(4);
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[0].exception().error(), "Unknown request");
  EXPECT_TRUE(rs[1].has_flush());
  EXPECT_EQ(rs[2].echo().message(), "still here");
  EXPECT_TRUE(rs[3].has_flush());
}

// Four connections, as the engine opens, each with its own stream of requests: every connection
// gets its own answers, and the application is never entered by two at once.
TEST_F(SocketServerTest, ConnectionsAreServedSideBySideButCallsOneAtATime) {
  const std::string address = StartServer();
  constexpr int kConns = 4;
  constexpr int kTxs = 50;
  std::vector<std::thread> threads;
  for (int k = 0; k < kConns; ++k) {
    threads.emplace_back([&, k] {
      Client c(address);
      // Distinct tx lengths per connection reveal an answer delivered to the wrong one.
      const std::string tx = "slow" + std::string(k, '.');
      std::vector<pb::Request> reqs;
      for (int i = 0; i < kTxs; ++i) reqs.push_back(testing::CheckTxReq(tx));
      reqs.push_back(testing::FlushReq());
      c.Send(reqs);
      auto rs = c.Receive(reqs.size());
      ASSERT_EQ(rs.size(), reqs.size());
      for (int i = 0; i < kTxs; ++i) EXPECT_EQ(rs[i].check_tx().code(), tx.size()) << "conn " << k;
      EXPECT_TRUE(rs.back().has_flush());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(app_.calls.load(), kConns * kTxs);
  EXPECT_EQ(app_.max_in_flight.load(), 1);
}

// A read-only call that waits in the application (a search on a slow cluster) holds back no other
// connection: a whole block, and a CheckTx, go through and complete while it waits, and it is
// answered in its place once it returns.
TEST_F(SocketServerTest, ReadOnlyCallsNeverHoldBackTheBlock) {
  using V = pb::Response::ValueCase;
  struct Case {
    const char* name;
    pb::Request req;
    V answer;
  } cases[] = {
      {"Query", testing::QueryReq("search"), V::kQuery},
      {"Info", testing::InfoReq(), V::kInfo},
      {"ListSnapshots", testing::ListSnapshotsReq(), V::kListSnapshots},
      {"LoadSnapshotChunk", testing::LoadSnapshotChunkReq(), V::kLoadSnapshotChunk},
  };
  const std::string address = StartServer();
  Client consensus(address);
  Client mempool(address);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client reader(address);
    app_.HoldReads();
    reader.Send({c.req, testing::FlushReq()});
    ASSERT_TRUE(app_.ReadHeld());

    EXPECT_TRUE(consensus.Call(testing::BeginBlockReq()).has_begin_block());
    EXPECT_EQ(consensus.Call(testing::DeliverTxReq("tx")).deliver_tx().data(), "tx");
    EXPECT_TRUE(consensus.Call(testing::EndBlockReq()).has_end_block());
    EXPECT_EQ(consensus.Call(testing::CommitReq()).commit().data(), "\x01\x02");
    EXPECT_EQ(mempool.Call(testing::CheckTxReq("abc")).check_tx().code(), 3u);
    // Still waiting: the block did not wait for it.
    EXPECT_EQ(app_.ReadsHeld(), 1);

    app_.ReleaseReads();
    auto rs = reader.Receive(2);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].value_case(), c.answer);
    EXPECT_TRUE(rs[1].has_flush());
  }
}

// Whatever goes wrong on one connection, be it a fault raised by the application or input that
// cannot be decoded, closes that connection alone: an open connection and new ones keep working,
// and the lock around the application is not left held.
TEST_F(SocketServerTest, FaultClosesOnlyItsConnection) {
  std::string oversize;
  AppendLengthPrefix(oversize, kMaxMessageSize + 1);
  struct Case {
    const char* name;
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"std::exception", testing::Frames({testing::QueryReq("throw")}),
       "recovered from panic: boom"},
      {"panic-level log", testing::Frames({testing::QueryReq("panic")}),
       "recovered from panic: kaboom"},
      {"non-standard exception", testing::Frames({testing::QueryReq("throw-int")}),
       "unknown exception"},
      {"fault in a call made under the lock", testing::Frames({testing::CheckTxReq("throw")}),
       "recovered from panic: boom in CheckTx"},
      {"eleven-byte prefix", std::string(10, '\x80') + '\x00', "longer than 10 bytes"},
      {"negative length", std::string(1, '\x01'), "negative message length"},
      {"length over the cap", oversize, "exceeds the limit"},
      {"undecodable body", std::string("\x02\xff", 2), "malformed request"},
  };
  const std::string address = StartServer();
  Client bystander(address);
  EXPECT_EQ(bystander.Call(testing::EchoReq("hi")).echo().message(), "hi");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Client victim(address);
      // Requests behind the fault are never answered.
      victim.SendRaw(c.bytes + testing::Frames({testing::EchoReq("late"), testing::FlushReq()}));
      EXPECT_TRUE(victim.ClosedByServer());
    }
    EXPECT_EQ(bystander.Call(testing::InfoReq()).info().data(), "fake");
    Client fresh(address);
    EXPECT_EQ(fresh.Call(testing::CheckTxReq("abcd")).check_tx().code(), 4u);

    const std::string log = LogText();
    auto line_start = log.rfind("level=error");
    ASSERT_NE(line_start, std::string::npos);
    EXPECT_NE(log.find(c.logged, line_start), std::string::npos) << log;
  }
}

// The engine opens four connections; more than the limit are closed at once, with a log line,
// and a place freed by a closed connection is taken by the next one.
TEST_F(SocketServerTest, ConnectionsBeyondTheLimitAreRefused) {
  const std::string address =
      StartServer("tcp://127.0.0.1:0", {.max_connections = 2, .start_thread = {},
                                        .max_response_bytes = kEngineMaxReceive});
  auto first = std::make_unique<Client>(address);
  Client second(address);
  EXPECT_EQ(first->Call(testing::EchoReq("1")).echo().message(), "1");
  EXPECT_EQ(second.Call(testing::EchoReq("2")).echo().message(), "2");
  {
    Client third(address);
    EXPECT_TRUE(third.ClosedByServer());
  }
  // The line follows the close.
  for (int i = 0; i < 100 && LogText().find("Refused a new connection") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(LogText().find("Refused a new connection"), std::string::npos) << LogText();
  EXPECT_NE(LogText().find("too many connections (at most 2)"), std::string::npos);

  first.reset();
  // The server notices the close on its own time; a later connection gets the place.
  const std::string hp = address.substr(address.find("://") + 3);
  const boost::asio::ip::tcp::endpoint ep(
      boost::asio::ip::make_address(hp.substr(0, hp.rfind(':'))),
      static_cast<unsigned short>(std::stoi(hp.substr(hp.rfind(':') + 1))));
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket probe(io);
    probe.connect(ep);
    boost::asio::write(probe, boost::asio::buffer(
                                  testing::Frames({testing::EchoReq("n"), testing::FlushReq()})));
    char buf[64];
    boost::system::error_code ec;
    served = probe.read_some(boost::asio::buffer(buf), ec) > 0;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(second.Call(testing::EchoReq("still")).echo().message(), "still");
}

// A thread the system refuses costs one connection, not the node.
TEST_F(SocketServerTest, RefusedThreadIsARefusedConnection) {
  std::atomic<int> starts{0};
  SocketServerOptions opts;
  opts.start_thread = [&](std::function<void()> f) {
    if (starts++ == 0) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(f));
  };
  const std::string address = StartServer("tcp://127.0.0.1:0", std::move(opts));
  {
    Client refused(address);
    EXPECT_TRUE(refused.ClosedByServer());
  }
  Client next(address);
  EXPECT_EQ(next.Call(testing::EchoReq("ok")).echo().message(), "ok");
  // The refusal was logged before the next accept, which has happened.
  EXPECT_NE(LogText().find("cannot start its thread"), std::string::npos) << LogText();
}

// Answers over the ceiling are replaced in their place in the stream, so the order and the
// Flush answers stay as the engine expects; each replacement is logged as a warning.
TEST_F(SocketServerTest, AnswersOverTheCeilingAreReplacedInTheirPlace) {
  constexpr size_t kCeiling = 150'000;
  app_.big = 200'000;
  for (uint64_t h : {30, 20, 10}) {
    pb::Snapshot s;
    s.set_height(h);
    s.set_metadata(std::string(60'000, 'm'));
    app_.snapshots.push_back(s);
  }
  SocketServerOptions opts;
  opts.max_response_bytes = kCeiling;
  Client c(StartServer("tcp://127.0.0.1:0", std::move(opts)));

  pb::Request list;
  list.mutable_list_snapshots();
  pb::Request chunk;
  chunk.mutable_load_snapshot_chunk()->set_height(30);
  c.Send({testing::QueryReq("big"), testing::CheckTxReq("big"), list, chunk,
          testing::QueryReq("small"), testing::FlushReq()});
  auto rs = c.Receive(6);
  ASSERT_EQ(rs.size(), 6u);
  for (const pb::Response& r : rs) {
    std::string frame;
    AppendFrame(frame, r);
    EXPECT_LE(frame.size(), kCeiling);
  }
  EXPECT_EQ(rs[0].query().code(), CodeTypeAnswerTooLarge);
  // The size counted is the frame the answer would have taken.
  EXPECT_EQ(rs[0].query().log(),
            "the answer of 200013 bytes passes the limit of 150000 bytes "
            "(abci_max_response_bytes); ask for fewer results");
  EXPECT_TRUE(rs[0].query().value().empty());
  EXPECT_EQ(rs[1].check_tx().code(), CodeTypeAnswerTooLarge);
  EXPECT_TRUE(rs[1].check_tx().data().empty());
  ASSERT_EQ(rs[2].list_snapshots().snapshots_size(), 2);
  EXPECT_EQ(rs[2].list_snapshots().snapshots(0).height(), 30u);
  EXPECT_EQ(rs[2].list_snapshots().snapshots(1).height(), 20u);
  EXPECT_TRUE(rs[3].has_load_snapshot_chunk());
  EXPECT_TRUE(rs[3].load_snapshot_chunk().chunk().empty());
  EXPECT_EQ(rs[4].query().value(), "q");
  EXPECT_EQ(rs[4].query().code(), 0u);
  EXPECT_TRUE(rs[5].has_flush());

  // The connection goes on.
  EXPECT_EQ(c.Call(testing::EchoReq("on")).echo().message(), "on");
  std::vector<std::string> warnings;
  std::istringstream log(LogText());
  for (std::string line; std::getline(log, line);) {
    if (line.find("level=warning") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 4u) << LogText();
  const char* methods[] = {"Query", "CheckTx", "ListSnapshots", "LoadSnapshotChunk"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(warnings[i].find(fmt::format("method={} ", methods[i])), std::string::npos)
        << warnings[i];
    EXPECT_NE(warnings[i].find("limit=150000"), std::string::npos) << warnings[i];
  }
  EXPECT_NE(warnings[2].find("dropped the oldest 1 of 3 snapshots"), std::string::npos)
      << warnings[2];
}

// An answer of the consensus connection over the ceiling ends the process: replacing it would
// make this node's block results differ from its peers'.
TEST(SocketServerDeathTest, ConsensusAnswerOverTheCeilingEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeApp app;
        app.big = 200'000;
        SocketServerOptions opts;
        opts.max_response_bytes = 150'000;
        auto server = NewSocketServer("tcp://127.0.0.1:0", app, std::move(opts));
        (void)server->Start();
        Client c(server->ListenAddress());
        c.Send({testing::DeliverTxReq("big"), testing::FlushReq()});
        (void)c.Receive(2);
      },
      ::testing::ExitedWithCode(2),
      "level=error.*the answer to DeliverTx of 200011 bytes passes the limit of 150000 bytes");
}

TEST_F(SocketServerTest, StopClosesConnectionsAndFreesTheAddress) {
  const std::string path = testing::TempSocketPath("stop");
  const std::string address = StartServer("unix://" + path);
  EXPECT_EQ(address, "unix://" + path);
  Client c(address);
  EXPECT_EQ(c.Call(testing::EchoReq("x")).echo().message(), "x");

  ASSERT_TRUE(server_->Stop().has_value());
  EXPECT_TRUE(c.ClosedByServer());
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "socket file left behind";
  auto again = server_->Stop();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "already stopped");
  auto restart = server_->Start();
  ASSERT_FALSE(restart.has_value());
  EXPECT_EQ(restart.error().Message(), "already stopped");

  // A new server takes over the same path.
  StartServer("unix://" + path);
  Client c2(address);
  EXPECT_EQ(c2.Call(testing::EchoReq("y")).echo().message(), "y");
}

TEST(AbciServer, UnknownServerType) {
  FakeApp app;
  auto s = NewServer("tcp://127.0.0.1:0", "x", app);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "unknown server type x");
  ASSERT_TRUE(NewServer("tcp://127.0.0.1:0", "socket", app).has_value());
  ASSERT_TRUE(NewServer("tcp://127.0.0.1:0", "grpc", app).has_value());
}

TEST(AbciServer, StopBeforeStartFails) {
  FakeApp app;
  for (const char* transport : {"socket", "grpc"}) {
    auto s = NewServer("tcp://127.0.0.1:0", transport, app);
    ASSERT_TRUE(s.has_value());
    auto st = (*s)->Stop();
    ASSERT_FALSE(st.has_value()) << transport;
    EXPECT_EQ(st.error().Message(), "not started") << transport;
  }
}

// Start fails, saying what failed, when the address cannot be listened on; for both transports.
TEST(AbciServer, StartFailuresNameTheCause) {
  FakeApp app;
  auto holder = NewServer("tcp://127.0.0.1:0", "socket", app);
  ASSERT_TRUE(holder.has_value());
  (*holder)->SetLogger(log::TMLogger(log::Console()));
  ASSERT_TRUE((*holder)->Start().has_value());
  const std::string taken = (*holder)->ListenAddress();
  const std::string taken_hp = taken.substr(6);  // after "tcp://"

  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {taken, "listen tcp " + taken_hp + ": bind: address already in use"},
      {taken_hp, "listen tcp " + taken_hp + ": bind: address already in use"},
      {"tcp://127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      // A resolver would take these modulo 65536 and listen on another port without a word.
      {"tcp://127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:65537", "listen tcp: address 65537: invalid port"},
      {"tcp://::1:80", "too many colons in address"},
      {"udp://127.0.0.1:0", "listen udp 127.0.0.1:0: unknown network udp"},
      {"unix:///nonexistent-dir/x.sock",
       "listen unix /nonexistent-dir/x.sock: bind: no such file or directory"},
  };
  for (const char* transport : {"socket", "grpc"}) {
    for (const auto& c : cases) {
      auto s = NewServer(c.address, transport, app);
      ASSERT_TRUE(s.has_value());
      auto st = (*s)->Start();
      ASSERT_FALSE(st.has_value()) << transport << " " << c.address;
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos)
          << transport << " " << c.address << ": " << st.error().Message();
    }
  }
  EXPECT_TRUE((*holder)->Stop().has_value());
}

// A unix socket file whose server died (connecting is refused) is taken over at start, by both
// transports; a socket somebody serves on, or a file that is no socket, is left alone and the
// start fails.
TEST(AbciServer, UnixPathsLeftBehindOrInUse) {
  FakeApp app;
  log::Logger quiet;
  quiet.SetLevel(log::Level::Panic);
  for (const char* transport : {"socket", "grpc"}) {
    SCOPED_TRACE(transport);
    // Left behind: bound, never listened on, closed without removing the file.
    const std::string stale = testing::TempSocketPath("stale");
    {
      boost::asio::io_context io;
      boost::asio::local::stream_protocol::socket s(io);
      s.open();
      s.bind(boost::asio::local::stream_protocol::endpoint(stale));
    }
    struct stat st;
    ASSERT_EQ(::lstat(stale.c_str(), &st), 0);
    auto taker = NewServer("unix://" + stale, transport, app);
    ASSERT_TRUE(taker.has_value());
    (*taker)->SetLogger(log::TMLogger(quiet));
    auto started = (*taker)->Start();
    ASSERT_TRUE(started.has_value()) << started.error().Message();

    // In use: the server just started holds the path.
    auto intruder = NewServer("unix://" + stale, transport, app);
    ASSERT_TRUE(intruder.has_value());
    (*intruder)->SetLogger(log::TMLogger(quiet));
    auto refused = (*intruder)->Start();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(),
              "listen unix " + stale + ": bind: address already in use");
    ASSERT_EQ(::lstat(stale.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    if (std::string(transport) == "socket") {
      testing::Client c("unix://" + stale);
      EXPECT_EQ(c.Call(testing::EchoReq("mine")).echo().message(), "mine");
    }
    EXPECT_TRUE((*taker)->Stop().has_value());

    // Not a socket: somebody's file, never removed.
    const std::string plain = testing::TempSocketPath("plain");
    std::ofstream(plain) << "keep me";
    auto s = NewServer("unix://" + plain, transport, app);
    ASSERT_TRUE(s.has_value());
    (*s)->SetLogger(log::TMLogger(quiet));
    auto st2 = (*s)->Start();
    ASSERT_FALSE(st2.has_value());
    EXPECT_NE(st2.error().Message().find("address already in use"), std::string::npos)
        << st2.error().Message();
    std::ifstream in(plain);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
    std::remove(plain.c_str());
  }
}

}  // namespace
}  // namespace norvask::abci
