// The index journal that Commit writes and the indexer that drains it into the search cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/index_journal.h"
#include "app/index_progress.h"
#include "app/indexer.h"
#include "app/tx.h"
#include "es_test_util.h"
#include "metrics/metrics.h"
#include "test_dir.h"

namespace norvask::app {
namespace {

namespace pb = abci::pb;
using es::testing::FakeNode;
using es::testing::ReceivedRequest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class Journal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTxServices();
    ASSERT_TRUE(metrics::Start(metrics::Config{"127.0.0.1:0", "norvask", {}, {}}));
  }
  testing::TempDir dir_;
};

TEST_F(Journal, RecordsKeysAndVersions) {
  JournalBlock b;
  b.height = 12;
  b.time_unix_nanos = 1'700'000'000'123'456'789;
  b.entries.push_back({JournalEntry::Kind::CreateIndex, "a:b", "", "", 0, "{\"m\":\"1:2\"}"});
  b.entries.push_back({JournalEntry::Kind::Document, "a:b", "id\n1", "_d:_a:b_id\n1",
                       DocumentVersion(12, 0), ""});
  auto back = DecodeJournalBlock(12, EncodeJournalBlock(b));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->time_unix_nanos, b.time_unix_nanos);
  ASSERT_EQ(back->entries.size(), 2u);
  EXPECT_EQ(back->entries[0].mapping, b.entries[0].mapping);
  EXPECT_EQ(back->entries[1].key, "_d:_a:b_id\n1");
  EXPECT_EQ(back->entries[1].version, DocumentVersion(12, 0));
  for (std::string_view bad : {"", "1:5", "2:10", "2:101:1", "2:101:11:x1:a"}) {
    EXPECT_FALSE(DecodeJournalBlock(1, bad)) << bad;
  }
  // Key order is height order; versions order blocks first, then positions.
  EXPECT_LT(JournalKey(9), JournalKey(10));
  EXPECT_EQ(JournalHeight(JournalKey(10)), 10);
  EXPECT_EQ(JournalHeight("_ix:1"), std::nullopt);
  EXPECT_LT(DocumentVersion(9, kPositionsPerBlock - 1), DocumentVersion(10, 0));
  EXPECT_LT(LastVersionOf(9), DocumentVersion(10, 0));
  // A block of more documents than positions never reaches into the next block's versions.
  EXPECT_LT(DocumentVersion(9, kPositionsPerBlock + 5), DocumentVersion(10, 0));
  EXPECT_EQ(DocumentVersion(9, 3 * kPositionsPerBlock), LastVersionOf(9));
  EXPECT_LT(DocumentVersion(9, kPositionsPerBlock - 2), DocumentVersion(9, kPositionsPerBlock));
}

// Commit journals a block's index work in the block's own write and never calls the cluster,
// which here does not even exist.
TEST_F(Journal, CommitJournalsWithoutTheCluster) {
  auto db = kvstore::NewTMDB(dir_.path()).value();
  config::Config conf = config::Defaults();
  conf.App.IndexMode = "es";
  conf.ES.Hosts = {"127.0.0.1:1"};
  auto app = NewApp(conf, *db).value();
  const std::string schema =
      R"({"type":"record","name":"a","fields":[{"name":"id","type":"string","primary":true,)"
      R"("index":{"type":"keyword"}}]})";
  auto block = [&](const std::vector<std::string>& txs) {
    pb::RequestBeginBlock begin;
    begin.mutable_header()->mutable_time()->set_seconds(1'700'000'000);
    app->BeginBlock(begin);
    for (const auto& tx : txs) {
      pb::RequestDeliverTx req;
      req.set_tx(tx);
      EXPECT_EQ(app->DeliverTx(req).code(), 0u) << tx;
    }
    app->EndBlock({});
    const auto t0 = std::chrono::steady_clock::now();
    app->Commit();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  };
  auto doc = [](std::string_view id) {
    return fmt::format(R"({{"type":"doc","creator":"ann","body":{{"schema_name":"a","doc_data":{{"id":"{}"}}}}}})", id);
  };
  block({fmt::format(R"({{"type":"schema","creator":"ann","body":{{"schema_name":"a","data":{}}}}})",
                     schema)});
  block({doc("x"), doc("y")});
  block({});

  auto first = DecodeJournalBlock(1, db->Get(JournalKey(1)).value().value()).value();
  ASSERT_EQ(first.entries.size(), 1u);
  EXPECT_EQ(first.entries[0].kind, JournalEntry::Kind::CreateIndex);
  EXPECT_EQ(first.time_unix_nanos, 1'700'000'000'000'000'000);
  auto second = DecodeJournalBlock(2, db->Get(JournalKey(2)).value().value()).value();
  ASSERT_EQ(second.entries.size(), 2u);
  EXPECT_EQ(second.entries[1].id, "y");
  EXPECT_EQ(second.entries[1].key, "_d:_a_y");
  EXPECT_EQ(second.entries[1].version, DocumentVersion(2, 1));
  EXPECT_TRUE(db->Get(second.entries[1].key).value().has_value());
  EXPECT_FALSE(db->Get(JournalKey(3)).value().has_value());  // nothing to index
}

std::string docJSON(std::string_view id) {
  return fmt::format(R"({{"_schema_name":"a","id":"{}"}})", id);
}

// Journal records of three blocks drained in one pass: the index before the documents, the
// latest version of a twice-written id, a failing cluster waited out, and a document that makes
// the whole bulk request invalid isolated by halving and refused alone.
TEST_F(Journal, IndexerDrainsInOrderAndIsolatesABadDocument) {
  auto db = kvstore::DB::Open(dir_ / "kv").value();
  auto put = [&](int64_t h, std::vector<JournalEntry> entries) {
    JournalBlock b;
    b.height = h;
    b.time_unix_nanos = 1;
    b.entries = std::move(entries);
    ASSERT_TRUE(db->Set(JournalKey(h), EncodeJournalBlock(b)));
  };
  auto docEntry = [&](std::string id, int64_t version) {
    EXPECT_TRUE(db->Set("_d:_a_" + id, docJSON(id)));
    return JournalEntry{JournalEntry::Kind::Document, "a", id, "_d:_a_" + id, version, ""};
  };
  put(1, {{JournalEntry::Kind::CreateIndex, "a", "", "", 0, R"({"mappings":{}})"},
          docEntry("x", DocumentVersion(1, 0))});
  put(2, {docEntry("y", DocumentVersion(2, 0)), docEntry("x", DocumentVersion(2, 1))});
  put(4, {docEntry("bad", DocumentVersion(4, 0)), docEntry("z", DocumentVersion(4, 1))});

  std::atomic<int> bulks{0};
  FakeNode node([&](const ReceivedRequest& r) -> std::optional<std::string> {
    if (r.method == "PUT") return FakeNode::Reply(200, R"({"acknowledged":true})");
    if (r.target == "/_bulk") {
      if (bulks.fetch_add(1) == 0) return FakeNode::Reply(503, R"({"error":"busy"})");
      if (r.body.find(R"("_id":"bad")") != std::string::npos) {
        return FakeNode::Reply(400, R"({"error":{"type":"action_request_validation_exception","reason":"id is too long"},"status":400})");
      }
      std::string items;
      for (std::string_view id : {"x", "y", "z"}) {
        if (r.body.find(fmt::format(R"("_id":"{}")", id)) == std::string::npos) continue;
        if (!items.empty()) items += ',';
        items += fmt::format(R"({{"index":{{"_index":"a","_id":"{}","status":201}}}})", id);
      }
      return FakeNode::Reply(200, R"({"took":1,"errors":false,"items":[)" + items + "]}");
    }
    return FakeNode::Reply(200, "{}");
  });
  es::Config conf;
  conf.Hosts = {node.HostPort()};
  conf.IsSetGzip = false;
  conf.RetryTimes = 1;
  auto client = es::NewClient(conf);
  ASSERT_TRUE(client->Init());

  IndexProgress progress;
  Indexer indexer(*db, *client, progress, 5, {.first_pause = 10ms, .max_pause = 50ms});
  EXPECT_EQ(progress.Indexed(), 0);  // block 1 waits
  std::promise<bool> visible;
  indexer.Start();
  progress.WaitVisible(5, 10s, [&](bool ok) { visible.set_value(ok); });
  auto seen = visible.get_future();
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(seen.get());
  indexer.Stop();
  EXPECT_EQ(progress.Indexed(), 5);
  EXPECT_EQ(progress.Visible(), 5);

  std::vector<std::string> order;
  std::string indexedX;
  bool badAlone = false, zIndexed = false;
  for (const auto& r : node.Requests()) {
    order.push_back(r.method + " " + r.target);
    if (r.target != "/_bulk") continue;
    if (r.body.find(R"("_id":"x")") != std::string::npos) indexedX = r.body;
    const bool bad = r.body.find(R"("_id":"bad")") != std::string::npos;
    const bool z = r.body.find(R"("_id":"z")") != std::string::npos;
    badAlone |= bad && !z;
    zIndexed |= z && !bad;
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "PUT /a");
  EXPECT_THAT(indexedX, HasSubstr(fmt::format(R"("_id":"x","version":{})", DocumentVersion(2, 1))));
  EXPECT_TRUE(badAlone);
  EXPECT_TRUE(zIndexed);
  EXPECT_THAT(order, ::testing::Contains("POST /a/_refresh"));
  for (int64_t h : {1, 2, 4}) EXPECT_FALSE(db->Get(JournalKey(h)).value().has_value()) << h;
  EXPECT_EQ(db->Get(kIndexedHeightKey).value(), "5");

  // A wait for a height already searchable ends at once; without an indexer every wait does.
  bool now = false;
  progress.WaitVisible(5, 1s, [&](bool ok) { now = ok; });
  EXPECT_TRUE(now);
}

// A document the cluster keeps answering "not now" (or leaves out of its answers) is sent again
// a bounded number of times and then refused, so that the blocks after it are indexed.
TEST_F(Journal, IndexerGivesUpOnADocumentTheClusterNeverTakes) {
  auto db = kvstore::DB::Open(dir_ / "kv").value();
  JournalBlock b;
  b.height = 1;
  for (std::string id : {"busy", "ok", "ghost"}) {
    ASSERT_TRUE(db->Set("_d:_a_" + id, docJSON(id)));
    b.entries.push_back({JournalEntry::Kind::Document, "a", id, "_d:_a_" + id,
                         DocumentVersion(1, static_cast<int64_t>(b.entries.size())), ""});
  }
  ASSERT_TRUE(db->Set(JournalKey(1), EncodeJournalBlock(b)));
  std::atomic<int> busy{0};
  FakeNode node([&](const ReceivedRequest& r) -> std::optional<std::string> {
    std::string items;
    if (r.body.find(R"("_id":"busy")") != std::string::npos) {
      ++busy;
      items += R"({"index":{"_index":"a","_id":"busy","status":429,"error":{"type":"es_rejected_execution_exception","reason":"queue full"}}})";
    }
    if (r.body.find(R"("_id":"ok")") != std::string::npos) {
      if (!items.empty()) items += ',';
      items += R"({"index":{"_index":"a","_id":"ok","status":201}})";
    }
    return FakeNode::Reply(200, R"({"took":1,"errors":true,"items":[)" + items + "]}");
  });
  es::Config conf;
  conf.Hosts = {node.HostPort()};
  conf.IsSetGzip = false;
  auto client = es::NewClient(conf);
  ASSERT_TRUE(client->Init());
  IndexProgress progress;
  Indexer indexer(*db, *client, progress, 1,
                  {.first_pause = 1ms, .max_pause = 2ms, .max_item_attempts = 3});
  indexer.Start();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (progress.Indexed() < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  indexer.Stop();
  EXPECT_EQ(progress.Indexed(), 1);
  EXPECT_EQ(busy.load(), 3);
  EXPECT_FALSE(db->Get(JournalKey(1)).value().has_value());
}

// A wait that the index does not reach in time ends unsuccessfully when its time is up.
TEST(IndexProgressTest, WaitsEndWhenTheirTimeIsUp) {
  IndexProgress p;
  p.SetActive(true);
  p.SetCommitted(3);
  std::vector<std::pair<int, bool>> ended;
  p.WaitVisible(2, 1h, [&](bool ok) { ended.emplace_back(2, ok); });
  p.WaitVisible(3, 10ms, [&](bool ok) { ended.emplace_back(3, ok); });
  EXPECT_TRUE(ended.empty());
  auto next = p.ExpireWaits(IndexProgress::Clock::now() + 1s);
  EXPECT_EQ(ended, (std::vector<std::pair<int, bool>>{{3, false}}));
  ASSERT_TRUE(next.has_value());
  p.SetIndexed(2);
  EXPECT_TRUE(p.RefreshWanted());
  p.SetVisible(2);
  EXPECT_EQ(ended.back(), std::make_pair(2, true));
}

// The lag runs from when this node committed the oldest block still to index, whatever the
// blocks' own times say; commits within a second share one mark.
TEST(IndexProgressTest, LagRunsFromTheNodesOwnCommitTime) {
  constexpr int64_t s = 1'000'000'000;
  IndexProgress p;
  p.SetCommitted(3, 10 * s);  // start-up: blocks 1 to 3
  p.SetCommitted(4, 10 * s + s / 2);
  p.SetCommitted(6, 12 * s);
  EXPECT_DOUBLE_EQ(p.LagSeconds(15 * s), 5.0);
  p.SetIndexed(3);
  EXPECT_DOUBLE_EQ(p.LagSeconds(15 * s), 5.0);  // block 4 shares the mark of 10 s
  p.SetIndexed(4);
  EXPECT_DOUBLE_EQ(p.LagSeconds(15 * s), 3.0);
  EXPECT_DOUBLE_EQ(p.LagSeconds(11 * s), 0.0);  // a clock that went back reads no lag
  p.SetIndexed(6);
  EXPECT_DOUBLE_EQ(p.LagSeconds(15 * s), 0.0);
  p.SetCommitted(7, 20 * s);
  EXPECT_DOUBLE_EQ(p.LagSeconds(21 * s), 1.0);
}

}  // namespace
}  // namespace norvask::app
