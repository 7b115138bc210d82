/*
 * Drives the RPC client against a fake engine whose answer callback maps a method name to a reply
 * body, then checks both the decoded result and the request body that was recorded. The callback
 * is set before the call it serves, and may be replaced between calls. Byte fields arrive as hex
 * or base64 depending on the reply, so the tests compare decoded bytes, not text. Each call takes
 * its own timeout, with 0ms standing for no deadline.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "http_test_util.h"
#include "tmrpc/client.h"

namespace norvask::tmrpc {
namespace {

using ::testing::EndsWith;
using testing::FakeEngine;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// ASSERT macros return void and can't be used in a function with a result, so a failed New is
// recorded by EXPECT and yields a null client.
std::unique_ptr<Client> clientFor(const std::string& address) {
  auto c = Client::New(address, "/websocket");
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : nullptr;
}

TEST(ClientTest, AddressForms) {
  struct Case {
    std::string remote, url, error;
  } cases[] = {
      {"tcp://127.0.0.1:26657", "http://127.0.0.1:26657", ""},
      {"http://0.0.0.0:26657", "http://0.0.0.0:26657", ""},
      {"https://node:443", "https://node:443", ""},
      {"localhost:26657", "http://localhost:26657", ""},
      {"unix:///tmp/rpc.sock", "", "invalid remote unix:///tmp/rpc.sock: unsupported scheme unix"},
      {"http://", "", "invalid remote http://: no host"},
  };
  for (const Case& c : cases) {
    auto got = Client::New(c.remote, "/websocket");
    EXPECT_EQ(got ? (*got)->URL() : got.error().Message(), c.error.empty() ? c.url : c.error);
  }
}

TEST(ClientTest, BroadcastSyncSendsBase64AndReadsHexHash) {
  FakeEngine engine;
  engine.answer = [](const std::string&) {
    return R"({"code":7,"data":"0102","log":"refused <x>","codespace":"","hash":"0AFF10"})";
  };
  auto client = clientFor(engine.Address());
  auto r = client->BroadcastTxSync("{\"a\":1}", 5s);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Code, 7u);
  // The length is passed explicitly because these are raw bytes: the hex text "0102" becomes two
  // bytes, not four characters.
  EXPECT_EQ(r->Data, std::string("\x01\x02", 2));
  EXPECT_EQ(r->Log, "refused <x>");
  EXPECT_EQ(r->Hash, std::string("\x0A\xFF\x10", 3));
  // Bytes print as upper-case hex again, and the empty codespace leaves two spaces in a row before
  // the hash.
  EXPECT_EQ(FormatResult(&*r), "&{7 0102 refused <x>  0AFF10}");
  const auto seen = engine.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The seven bytes {"a":1} travel as base64, which gives eyJhIjoxfQ== with two padding signs.
  EXPECT_THAT(seen[0].body,
              HasSubstr(R"("method":"broadcast_tx_sync","params":{"tx":"eyJhIjoxfQ=="}})"));
  EXPECT_THAT(seen[0].body, StartsWith(R"({"jsonrpc":"2.0","id":)"));
}

TEST(ClientTest, CommitQueryAndInfoResults) {
  FakeEngine engine;
  engine.answer = [](const std::string& method) -> std::string {
    if (method == "broadcast_tx_commit") {
      // A successful check_tx has no "code" at all; 64-bit integers are quoted.
      return R"({"check_tx":{"gas_wanted":"1","events":[]},)"
             R"("deliver_tx":{"code":3,"data":"AQI=","log":"l","gas_used":"9"},)"
             R"("hash":"ABCD","height":"12"})";
    }
    if (method == "abci_query") {
      return R"({"response":{"code":500,"log":"","value":"eyJ4Ijp0cnVlfQ==","height":"4"}})";
    }
    return R"({"response":{"data":"{\"height\":3}","version":"1","last_block_height":"3"}})";
  };
  auto client = clientFor(engine.Address());
  auto commit = client->BroadcastTxCommit("tx", 5s);
  ASSERT_TRUE(commit.has_value()) << commit.error().Message();
  // The reply leaves this code out, so the value has to come from the default of zero.
  EXPECT_EQ(commit->CheckTx.Code, 0u);
  EXPECT_EQ(commit->CheckTx.GasWanted, 1);
  EXPECT_EQ(commit->DeliverTx.Code, 3u);
  // Here the data is base64, unlike the hex of the sync reply: "AQI=" decodes to the bytes 1 and
  // 2. The hash beside it is still hex.
  EXPECT_EQ(commit->DeliverTx.Data, std::string("\x01\x02", 2));
  EXPECT_EQ(commit->DeliverTx.GasUsed, 9);
  EXPECT_EQ(commit->Hash, std::string("\xAB\xCD", 2));
  EXPECT_EQ(commit->Height, 12);

  auto query = client->ABCIQuery("", "{<}", 0, false, 5s);
  ASSERT_TRUE(query.has_value()) << query.error().Message();
  EXPECT_EQ(query->Response.Code, 500u);
  EXPECT_EQ(query->Response.Value, R"({"x":true})");
  EXPECT_EQ(query->Response.Height, 4);
  // Empty strings leave only their separating spaces, and the value prints as decimal bytes: 123
  // 34 120 is the start of {"x":true}.
  EXPECT_EQ(FormatResult(&*query),
            "&{{500   0 [] [123 34 120 34 58 116 114 117 101 125] <nil> 4 }}");
  EXPECT_EQ(FormatResult(static_cast<const ResultABCIQuery*>(nullptr)), "<nil>");
  // The query data goes out as upper-case hex, so "{<}" is 7B3C7D, and the height is quoted like
  // other 64-bit integers.
  EXPECT_THAT(engine.Requests().back().body,
              HasSubstr(R"("params":{"path":"","data":"7B3C7D","height":"0","prove":false})"));

  auto info = client->ABCIInfo(0ms);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Response.Data, R"({"height":3})");
  EXPECT_EQ(info->Response.LastBlockHeight, 3);
}

TEST(ClientTest, FailuresReadAsTheEngineClientWordsThem) {
  FakeEngine engine;
  auto client = clientFor(engine.Address());
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"(!{"jsonrpc":"2.0","id":-1,"error":{"code":-32603,"message":"Internal error","data":"tx already exists in cache"}})",
       "RPC error -32603 - Internal error: tx already exists in cache"},
      {R"(!{"jsonrpc":"2.0","id":-1,"error":{"code":-32600,"message":"Invalid Request"}})",
       "RPC error -32600 - Invalid Request"},
      {"!404 page not found", "error unmarshalling: "},
      {R"({"code":"x"})",
       "error unmarshalling result: ResultBroadcastTx.code is not a uint32 number"},
      {R"({"hash":"XYZ"})", "error unmarshalling result: ResultBroadcastTx.hash is not hex text"},
  };
  for (const Case& c : cases) {
    // The callback holds c by reference, so it is good for this pass only and is replaced in the
    // next. The call after the loop goes to another address and never reaches it.
    engine.answer = [&](const std::string&) { return c.body; };
    auto r = client->BroadcastTxSync("t", 5s);
    ASSERT_FALSE(r.has_value()) << c.body;
    // Only the start is compared, since the parser's own wording may follow "error unmarshalling:
    // ".
    EXPECT_THAT(r.error().Message(), StartsWith(c.error)) << c.body;
  }

  const std::string closed = testing::ClosedAddress();
  auto down = clientFor(closed)->BroadcastTxSync("t", 5s);
  ASSERT_FALSE(down.has_value());
  EXPECT_THAT(down.error().Message(),
              StartsWith("post failed: Post \"http://" + closed.substr(6) + "\": "));
}

TEST(ClientTest, EachCallHasItsOwnDeadline) {
  FakeEngine engine;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  engine.answer = [released](const std::string& method) {
    // Holds the reply far beyond the 200ms deadline of the caller. The 20s cap ends the wait even
    // if the release never comes.
    if (method == "broadcast_tx_sync") released.wait_for(20s);
    return std::string("{}");
  };
  auto client = clientFor(engine.Address());
  auto slow = client->BroadcastTxSync("t", 200ms);
  ASSERT_FALSE(slow.has_value());
  EXPECT_THAT(slow.error().Message(), EndsWith(": context deadline exceeded"));
  // Another call, with no deadline, is not limited by that one's.
  EXPECT_TRUE(client->ABCIInfo(0ms).has_value());
  // Comes after the second call, so that call is made without the held reply being released first.
  // Setting it frees a handler still waiting, instead of letting it run out its 20s.
  release.set_value();
}

}  // namespace
}  // namespace norvask::tmrpc
