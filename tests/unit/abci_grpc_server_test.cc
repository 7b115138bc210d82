/*
 * Runs the gRPC transport end to end: a real server around a FakeApp, called through real client
 * channels. A test starts the server with StartGRPC, reads the bound address back from
 * ListenAddress and dials it with Dial, once per connection it wants to imitate. The tests cover
 * plain round trips, calls that overlap inside the application, answers over the size ceiling, and
 * faults that must end the process. The application is declared before the server in each test, so
 * the server is destroyed first.
 */
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "abci/bound.h"
#include "abci/server.h"
#include "abci_test_util.h"
#include "tendermint/abci/types.grpc.pb.h"

namespace norvask::abci {
namespace {

using testing::FakeApp;

// gRPC's form of a listening address of ours.
std::string Target(const std::string& address) {
  if (address.starts_with("unix://")) return "unix:" + address.substr(7);
  return address.substr(address.find("://") + 3);
}

// A client connection of its own: the engine dials each of its four connections separately.
std::unique_ptr<pb::ABCIApplication::Stub> Dial(const std::string& address) {
  grpc::ChannelArguments args;
  // Channels to the same target with the same arguments otherwise share a connection from gRPC's
  // global pool, and two stubs would not count as two connections.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return pb::ABCIApplication::NewStub(
      grpc::CreateCustomChannel(Target(address), grpc::InsecureChannelCredentials(), args));
}

std::unique_ptr<Server> StartGRPC(FakeApp& app, const std::string& address,
                                  ServerOptions opts = {}) {
  auto s = NewServer(address, "grpc", app, opts);
  EXPECT_TRUE(s.has_value());
  // Callers test for null when the server could not be made. A failed Start is recorded as a test
  // failure, but the server is still returned.
  if (!s) return nullptr;
  auto st = (*s)->Start();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  // The unique_ptr lives inside the result object, so it has to be moved out explicitly; it cannot
  // be copied.
  return std::move(*s);
}

class GRPCServerTest : public ::testing::TestWithParam<const char*> {};

TEST_P(GRPCServerTest, RoundTrip) {
  std::string address = GetParam();
  // The parameter "unix" stands for a socket path made at run time. For TCP, port 0 lets the
  // system pick a free port, which is why the client dials ListenAddress and not the parameter.
  if (address == "unix") address = "unix://" + testing::TempSocketPath("grpc");
  FakeApp app;
  auto server = StartGRPC(app, address);
  ASSERT_NE(server, nullptr);
  auto stub = Dial(server->ListenAddress());

  {
    // A ClientContext serves a single call and must not be reused, hence a block with its own
    // context for each call.
    grpc::ClientContext ctx;
    pb::RequestEcho req;
    req.set_message("hello");
    pb::ResponseEcho resp;
    ASSERT_TRUE(stub->Echo(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.message(), "hello");
  }
  {
    grpc::ClientContext ctx;
    pb::ResponseFlush resp;
    EXPECT_TRUE(stub->Flush(&ctx, pb::RequestFlush(), &resp).ok());
  }
  {
    grpc::ClientContext ctx;
    pb::RequestInfo req;
    req.set_version("0.34.24");
    pb::ResponseInfo resp;
    ASSERT_TRUE(stub->Info(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.data(), "fake");
    EXPECT_EQ(resp.last_block_height(), 7);
  }
  {
    grpc::ClientContext ctx;
    pb::RequestDeliverTx req;
    req.set_tx("tx-bytes");
    pb::ResponseDeliverTx resp;
    ASSERT_TRUE(stub->DeliverTx(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.data(), "tx-bytes");
  }
  {
    grpc::ClientContext ctx;
    pb::ResponseCommit resp;
    ASSERT_TRUE(stub->Commit(&ctx, pb::RequestCommit(), &resp).ok());
    EXPECT_EQ(resp.data(), "\x01\x02");
  }
  EXPECT_TRUE(server->Stop().has_value());
}

INSTANTIATE_TEST_SUITE_P(Addresses, GRPCServerTest, ::testing::Values("tcp://127.0.0.1:0", "unix"));

// No lock of the transport's own: two connections are inside the application at once.
TEST(GRPCServer, CallsOfDifferentConnectionsOverlap) {
  FakeApp app;
  auto server = StartGRPC(app, "tcp://127.0.0.1:0");
  ASSERT_NE(server, nullptr);
  std::string logs[2];
  std::thread callers[2];
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own log, read after the joins, so no lock is needed. A failed ASSERT leaves just the lambda;
    // the log then stays empty and the checks below fail.
    callers[i] = std::thread([&, i] {
      auto stub = Dial(server->ListenAddress());
      grpc::ClientContext ctx;
      pb::RequestCheckTx req;
      req.set_tx("meet");
      pb::ResponseCheckTx resp;
      ASSERT_TRUE(stub->CheckTx(&ctx, req, &resp).ok());
      logs[i] = resp.log();
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(logs[0], "met");
  EXPECT_EQ(logs[1], "met");
  EXPECT_EQ(app.max_in_flight.load(), 2);
}

// A search that waits on a slow cluster holds back nothing: the consensus connection's block goes
// through and completes meanwhile, and the search is answered once it returns.
TEST(GRPCServer, AWaitingQueryNeverHoldsBackTheBlock) {
  FakeApp app;
  auto server = StartGRPC(app, "tcp://127.0.0.1:0");
  ASSERT_NE(server, nullptr);
  const std::string address = server->ListenAddress();
  // If the block were held up behind the search, its calls would fail after 20 seconds instead of
  // hanging the test.
  auto deadline = [](grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  };
  app.HoldReads();
  grpc::Status searched;
  pb::ResponseQuery answer;
  std::thread reader([&] {
    auto stub = Dial(address);
    grpc::ClientContext ctx;
    deadline(ctx);
    pb::RequestQuery req;
    req.set_data("search");
    searched = stub->Query(&ctx, req, &answer);
  });
  // Cleans up when an ASSERT leaves the test early: destroying a thread that is still joinable
  // would terminate the process. The reads are released first, or the join would wait on a query
  // that is still held. It is declared after the thread, so it is destroyed before it.
  struct joinReader {
    FakeApp& app;
    std::thread& t;
    ~joinReader() {
      app.ReleaseReads();
      if (t.joinable()) t.join();
    }
  } join{app, reader};
  // The block may start once the query is known to be held; before that it could pass simply by
  // being earlier.
  ASSERT_TRUE(app.ReadHeld());

  auto consensus = Dial(address);
  {
    grpc::ClientContext ctx;
    deadline(ctx);
    pb::ResponseBeginBlock resp;
    EXPECT_TRUE(consensus->BeginBlock(&ctx, pb::RequestBeginBlock(), &resp).ok());
  }
  {
    grpc::ClientContext ctx;
    deadline(ctx);
    pb::RequestDeliverTx req;
    req.set_tx("tx");
    pb::ResponseDeliverTx resp;
    EXPECT_TRUE(consensus->DeliverTx(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.data(), "tx");
  }
  {
    grpc::ClientContext ctx;
    deadline(ctx);
    pb::ResponseEndBlock resp;
    EXPECT_TRUE(consensus->EndBlock(&ctx, pb::RequestEndBlock(), &resp).ok());
  }
  {
    grpc::ClientContext ctx;
    deadline(ctx);
    pb::ResponseCommit resp;
    EXPECT_TRUE(consensus->Commit(&ctx, pb::RequestCommit(), &resp).ok());
    EXPECT_EQ(resp.data(), "\x01\x02");
  }
  // Still waiting: the block did not wait for it.
  EXPECT_EQ(app.ReadsHeld(), 1);

  app.ReleaseReads();
  // The reader thread writes the status and the answer, so they may be read only after the join.
  reader.join();
  EXPECT_TRUE(searched.ok()) << searched.error_message();
  EXPECT_EQ(answer.value(), "search");
}

// The engine cannot recover from a failed call either, so a fault in the application ends the
// process instead of leaving it serving with half-applied state.
TEST(GRPCServerDeathTest, FaultInHandlerEndsTheProcess) {
  // The threadsafe style runs the test binary afresh for the child. A plain fork would carry over
  // just the calling thread, which does not go well with gRPC's own threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* path : {"throw", "panic"}) {
    // Server and client both live in the child process. Were the fault turned into an error status
    // instead, the statement would run to its end and the expected exit with code 2 would be
    // missing.
    EXPECT_EXIT(
        {
          FakeApp app;
          auto server = StartGRPC(app, "tcp://127.0.0.1:0");
          auto stub = Dial(server->ListenAddress());
          grpc::ClientContext ctx;
          pb::RequestQuery req;
          req.set_path(path);
          pb::ResponseQuery resp;
          (void)stub->Query(&ctx, req, &resp);
        },
        ::testing::ExitedWithCode(2), "level=error.*recovered from panic: (boom|kaboom)")
        << path;
  }
}

pb::Snapshot Snap(uint64_t height, size_t metadata) {
  pb::Snapshot s;
  s.set_height(height);
  s.set_format(1);
  s.set_chunks(1);
  s.set_metadata(std::string(metadata, 'm'));
  return s;
}

// The test's client, like the engine's, refuses a message over 4 MiB; an answer over the
// server's ceiling reaches it as its replacement, never as a failed call.
TEST(GRPCServer, AnswersOverTheCeilingAreReplacedNotRefused) {
  FakeApp app;
  app.big = 5'000'000;
  app.snapshots = {Snap(30, 1'500'000), Snap(20, 1'500'000), Snap(10, 1'500'000)};
  // A snapshot with 1,500,000 bytes of metadata takes 1,500,014 as a list entry. Two make
  // 3,000,028 and fit in 4 MiB, three make 4,500,042 and do not; under the lower ceiling not even
  // one fits, so the list is empty.
  struct {
    size_t ceiling;
    std::vector<uint64_t> snapshots;  // the heights listed
  } cases[] = {
      {kEngineMaxReceive, {30, 20}},
      {1'114'112, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ceiling);
    auto server = StartGRPC(app, "tcp://127.0.0.1:0", {.max_response_bytes = c.ceiling});
    ASSERT_NE(server, nullptr);
    auto stub = Dial(server->ListenAddress());
    const std::string limit = fmt::format("passes the limit of {} bytes", c.ceiling);
    {
      grpc::ClientContext ctx;
      pb::RequestQuery req;
      req.set_path("big");
      pb::ResponseQuery resp;
      // The call itself must succeed: the refusal travels in the code and log of the answer, not
      // in the gRPC status.
      const grpc::Status st = stub->Query(&ctx, req, &resp);
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(resp.code(), CodeTypeAnswerTooLarge);
      EXPECT_THAT(resp.log(), ::testing::HasSubstr(limit));
      EXPECT_THAT(resp.log(), ::testing::EndsWith("; ask for fewer results"));
      EXPECT_TRUE(resp.value().empty());
      EXPECT_EQ(resp.height(), 5);
    }
    {
      grpc::ClientContext ctx;
      pb::RequestCheckTx req;
      req.set_tx("big");
      pb::ResponseCheckTx resp;
      ASSERT_TRUE(stub->CheckTx(&ctx, req, &resp).ok());
      EXPECT_EQ(resp.code(), CodeTypeAnswerTooLarge);
      EXPECT_THAT(resp.log(), ::testing::HasSubstr(limit));
      EXPECT_TRUE(resp.data().empty());
    }
    {
      grpc::ClientContext ctx;
      pb::ResponseListSnapshots resp;
      ASSERT_TRUE(stub->ListSnapshots(&ctx, pb::RequestListSnapshots(), &resp).ok());
      std::vector<uint64_t> heights;
      for (const pb::Snapshot& s : resp.snapshots()) heights.push_back(s.height());
      EXPECT_EQ(heights, c.snapshots);
      EXPECT_LE(resp.ByteSizeLong(), c.ceiling);
    }
    {
      grpc::ClientContext ctx;
      pb::ResponseLoadSnapshotChunk resp;
      ASSERT_TRUE(stub->LoadSnapshotChunk(&ctx, pb::RequestLoadSnapshotChunk(), &resp).ok());
      EXPECT_TRUE(resp.chunk().empty());
    }
    {
      // Smaller answers are untouched.
      grpc::ClientContext ctx;
      pb::RequestQuery req;
      req.set_data("small");
      pb::ResponseQuery resp;
      ASSERT_TRUE(stub->Query(&ctx, req, &resp).ok());
      EXPECT_EQ(resp.code(), 0u);
      EXPECT_EQ(resp.value(), "small");
    }
    EXPECT_TRUE(server->Stop().has_value());
  }
}

// An answer of the consensus connection cannot be replaced without this node disagreeing with
// its peers: it ends the process, naming the call and the sizes.
TEST(GRPCServerDeathTest, ConsensusAnswerOverTheCeilingEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The server runs with default options, so the limit is 4194304. The size is 5,000,000 bytes of
  // data plus one byte of tag and four of length.
  EXPECT_EXIT(
      {
        FakeApp app;
        app.big = 5'000'000;
        auto server = StartGRPC(app, "tcp://127.0.0.1:0");
        auto stub = Dial(server->ListenAddress());
        grpc::ClientContext ctx;
        pb::RequestDeliverTx req;
        req.set_tx("big");
        pb::ResponseDeliverTx resp;
        (void)stub->DeliverTx(&ctx, req, &resp);
      },
      ::testing::ExitedWithCode(2),
      "level=error.*the answer to DeliverTx of 5000005 bytes passes the limit of 4194304 bytes.*"
      "method=DeliverTx");
}

}  // namespace
}  // namespace norvask::abci
