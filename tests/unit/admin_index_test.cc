// The store and index commands of norvask-admin: reading the store beside its writer, telling
// the schema of a document record, the bulk body and its outcomes, the version of a run, id
// sampling and the check's output.
#include <map>
#include <memory>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/check_index.h"
#include "admin/cli.h"
#include "admin_test_util.h"
#include "admin/node_access.h"
#include "app/index_journal.h"
#include "admin/reindex.h"
#include "app/index_drift.h"
#include "app/state.h"
#include "es_test_util.h"
#include "json/reader.h"
#include "kvstore/kvstore.h"
#include "test_dir.h"

namespace norvask::admin {
namespace {

using testing::TempDir;

std::string doc(std::string_view schema, std::string_view id) {
  return fmt::format(R"({{"_creator":"alice","_schema_name":"{}","id":"{}"}})", schema, id);
}

SchemaCheck row(std::string schema, int64_t store, std::optional<int64_t> index,
                int64_t storeChecked, int64_t indexChecked, int64_t missing = 0) {
  SchemaCheck c;
  c.Schema = std::move(schema);
  c.StoreCount = store;
  c.IndexCount = index;
  c.StoreIDsChecked = storeChecked;
  c.IndexIDsChecked = indexChecked;
  c.MissingFromIndex = missing;
  return c;
}

// A secondary view sees what the writer had written when it was opened, not what it writes
// afterwards, until it catches up.
TEST(StoreView, SecondaryIsFixedUntilItCatchesUp) {
  TempDir dir;
  auto primary = kvstore::DB::Open(dir / "kv");
  ASSERT_TRUE(primary) << primary.error().Message();
  ASSERT_TRUE((*primary)->Set("_s:book", "{}"));
  auto view = kvstore::DB::OpenSecondary(dir / "kv", dir / "view");
  ASSERT_TRUE(view) << view.error().Message();
  ASSERT_TRUE((*primary)->Set("_s:film", "{}"));

  auto schemas = app::StoredSchemas(**view);
  ASSERT_TRUE(schemas);
  EXPECT_EQ(schemas->size(), 1u);
  ASSERT_TRUE((*view)->CatchUp());
  schemas = app::StoredSchemas(**view);
  ASSERT_TRUE(schemas);
  EXPECT_EQ(schemas->size(), 2u);
  EXPECT_FALSE((*view)->Set("_s:x", "{}")) << "a view must never write";
}

// "_d:_a_b_1" is schema "a" with id "b_1" or schema "a_b" with id "1": the record's own
// "_schema_name" decides. Records naming no schema that their key agrees with are not counted.
TEST(StoredDocuments, SchemaComesFromTheRecord) {
  TempDir dir;
  auto db = kvstore::DB::Open(dir / "kv");
  ASSERT_TRUE(db);
  const std::map<std::string, std::string> records = {
      {"_d:_a_b_1", doc("a_b", "1")},   {"_d:_a_b_2", doc("a", "b_2")},
      {"_d:_a_x", doc("a", "x")},       {"_d:_a_y", doc("zz", "y")},
      {"_d:_a_z", "not json"},          {"_s:a", "{}"},
      {"_d:_a_b", doc("a_b", "")},      // the key has no id for schema a_b
  };
  for (const auto& [k, v] : records) ASSERT_TRUE((*db)->Set(k, v));

  std::vector<std::string> seen;
  ASSERT_TRUE(app::ForEachStoredDocument(**db, [&](const app::StoredDocument& d) {
    seen.push_back(fmt::format("{}/{}", d.Schema, d.ID));
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"/", "a_b/1", "a/b_2", "a/x", "/", "/"}));
  auto counts = app::CountStoredDocuments(**db);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"a", 2}, {"a_b", 1}}));
}

using es::testing::FakeNode;
using es::testing::ReceivedRequest;

std::shared_ptr<es::Client> clientOf(const FakeNode& node) {
  es::Config conf;
  conf.Hosts = {node.HostPort()};
  conf.IsSetGzip = false;
  conf.RetryTimes = 1;
  auto client = es::NewClient(conf);
  EXPECT_TRUE(client->Init());
  return client;
}

const std::string kSchema =
    R"({"type":"record","name":"a","fields":[{"name":"id","type":"string","primary":true,)"
    R"("index":{"type":"keyword"}},{"name":"n","type":"int"}]})";

// Schema "a" with `docs` documents (ids 0, 1, ...), schema "b" without any, and a chain state
// whose last update was at second 1,700,000,000 and 9 ns.
std::unique_ptr<kvstore::DB> storeWith(const TempDir& dir, int docs) {
  auto db = kvstore::DB::Open(dir / "kv");
  EXPECT_TRUE(db);
  EXPECT_TRUE((*db)->Set("_s:a", kSchema));
  EXPECT_TRUE((*db)->Set("_s:b", kSchema));
  for (int i = 0; i < docs; ++i) {
    EXPECT_TRUE((*db)->Set(fmt::format("_d:_a_{}", i), doc("a", std::to_string(i))));
  }
  app::State state;
  state.Height = 9;
  state.SchemaState["a"].LastUpdateTime.unix_sec = 1'700'000'000;
  state.SchemaState["a"].LastUpdateTime.nsec = 9;
  EXPECT_TRUE((*db)->Set(app::kStateKey, *app::EncodeState(state)));
  return std::move(*db);
}

// Per schema: documents in the store minus documents in the index; a missing index counts as
// empty, and a schema the cluster cannot answer for is left out and reported.
TEST(IndexLag, StoreMinusIndexPerSchema) {
  TempDir dir;
  auto db = storeWith(dir, 3);
  ASSERT_TRUE(db->Set("_s:c", kSchema));
  FakeNode node([](const ReceivedRequest& r) -> std::optional<std::string> {
    if (r.target == "/a/_count") return FakeNode::Reply(200, R"({"count":1})");
    if (r.target == "/b/_count") {
      return FakeNode::Reply(404, R"({"error":{"type":"index_not_found_exception"}})");
    }
    return FakeNode::Reply(500, R"({"error":{"type":"x","reason":"broken"}})");
  });
  auto client = clientOf(node);
  std::map<std::string, int64_t> lag;
  app::IndexLagMonitor monitor(*db, *client, std::chrono::seconds(60),
                               [&](const std::string& s, int64_t v) { lag[s] = v; });
  EXPECT_FALSE(monitor.CheckOnce());
  EXPECT_EQ(lag, (std::map<std::string, int64_t>{{"a", 2}, {"b", 0}}));
}

// A missing index is created with the schema's mapping; every document goes in with the
// version of the view's last commit; a version conflict is up to date, another refusal fails
// the run.
TEST(Reindex, AgainstAScriptedCluster) {
  TempDir dir;
  auto db = storeWith(dir, 3);
  FakeNode node([](const ReceivedRequest& r) -> std::optional<std::string> {
    if (r.method == "HEAD") return FakeNode::Reply(r.target == "/a" ? 404 : 200, "");
    if (r.method == "PUT") return FakeNode::Reply(200, R"({"acknowledged":true,"index":"a"})");
    return FakeNode::Reply(200, R"({"took":1,"errors":true,"items":[)"
        R"({"index":{"_index":"a","_id":"0","status":201}},)"
        R"({"index":{"_index":"a","_id":"1","status":409,)"
        R"("error":{"type":"version_conflict_engine_exception"}}},)"
        R"({"index":{"_index":"a","_id":"2","status":400,)"
        R"("error":{"type":"mapper_parsing_exception","reason":"bad"}}}]})");
  });
  auto client = clientOf(node);
  std::ostringstream progress;
  auto result = Reindex(*db, *client, {.Schemas = {}, .Batch = 10}, progress);
  ASSERT_TRUE(result) << result.error().Message();
  const SchemaReindex& a = result->Schemas.at("a");
  EXPECT_EQ(std::tie(a.Documents, a.Indexed, a.UpToDate, a.Refused, a.IndexCreated),
            std::make_tuple(int64_t{3}, int64_t{1}, int64_t{1}, int64_t{1}, true));
  EXPECT_FALSE(result->Schemas.at("b").IndexCreated);
  EXPECT_TRUE(result->Failed());
  EXPECT_EQ(result->Refusals, (std::vector<std::string>{"a/2: mapper_parsing_exception: bad"}));

  std::vector<std::string> puts, bulks;
  for (const auto& r : node.Requests()) {
    if (r.method == "PUT") puts.push_back(r.target + " " + r.body);
    if (r.target == "/_bulk") bulks.push_back(r.body);
  }
  EXPECT_EQ(puts, (std::vector<std::string>{
                      R"(/a {"mappings":{"properties":{"id":{"type":"keyword"}}}})"}));
  ASSERT_EQ(bulks.size(), 1u);
  EXPECT_EQ(bulks[0], BuildReindexBulkBody("a", {{"0", doc("a", "0")}, {"1", doc("a", "1")},
                                                 {"2", doc("a", "2")}},
                                           app::LastVersionOf(9)));
  EXPECT_NE(progress.str().find("documents 3/3 (100.0%)"), std::string::npos) << progress.str();
}

// A cluster that stops answering bulk requests ends the run after the first batch has failed
// on every attempt, instead of failing every further batch the same way.
TEST(Reindex, StopsWhenTheClusterIsOutOfReach) {
  TempDir dir;
  auto db = storeWith(dir, 5);
  FakeNode node([](const ReceivedRequest& r) -> std::optional<std::string> {
    if (r.method == "HEAD") return FakeNode::Reply(200, "");
    return std::nullopt;
  });
  auto client = clientOf(node);
  std::ostringstream progress;
  auto result = Reindex(*db, *client, {.Schemas = {"a"}, .Batch = 1}, progress);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find("stopped after"), std::string::npos)
      << result.error().Message();
  int bulks = 0;
  for (const auto& r : node.Requests()) bulks += r.target == "/_bulk";
  // The failed batch's attempts, and at most the one batch sent while it was being retried.
  EXPECT_LE(bulks, 6);
}

TEST(Reindex, BulkBodyCarriesOneExternalVersion) {
  const std::string body =
      BuildReindexBulkBody("book", {{"1", R"({"a":1})"}, {"q\"2", "{\"a\":\n2}"}}, 42);
  EXPECT_EQ(body,
            "{\"index\":{\"_index\":\"book\",\"_id\":\"1\",\"version\":42,"
            "\"version_type\":\"external_gte\"}}\n"
            "{\"a\":1}\n"
            "{\"index\":{\"_index\":\"book\",\"_id\":\"q\\\"2\",\"version\":42,"
            "\"version_type\":\"external_gte\"}}\n"
            "{\"a\": 2}\n");
  EXPECT_EQ(BuildReindexBulkBody("book", {}, 42), "");
}

TEST(Reindex, BulkItemFates) {
  const struct {
    int status;
    std::optional<std::string> errorType;
    es::ItemFate want;
  } cases[] = {
      {201, std::nullopt, es::ItemFate::Indexed},
      {200, std::nullopt, es::ItemFate::Indexed},
      {409, "version_conflict_engine_exception", es::ItemFate::UpToDate},
      {400, "mapper_parsing_exception", es::ItemFate::Refused},
      {429, "es_rejected_execution_exception", es::ItemFate::Retry},
      {503, std::nullopt, es::ItemFate::Retry},
  };
  for (const auto& c : cases) {
    es::BulkItemResult item;
    item.Status = c.status;
    if (c.errorType) {
      item.Error.emplace();
      item.Error->Type = *c.errorType;
    }
    EXPECT_EQ(es::ClassifyBulkItem(item), c.want) << c.status;
  }
}

// The version is the last of the view's height: above every copy the node indexed from the
// blocks the view holds, below every later block's, and above every wall-clock version.
TEST(Reindex, SnapshotVersionIsTheViewsLastHeight) {
  app::State state;
  state.Height = 7;
  const int64_t v = SnapshotVersion(state);
  EXPECT_EQ(v, app::LastVersionOf(7));
  EXPECT_GT(v, app::DocumentVersion(7, app::kPositionsPerBlock - 2));
  EXPECT_LT(v, app::DocumentVersion(8, 0));
  // Nanoseconds since 1970 in the year 2100.
  EXPECT_GT(SnapshotVersion(app::State{}), int64_t{4'102'444'800} * 1'000'000'000);
}

TEST(Reindex, ProgressLine) {
  using std::chrono::seconds;
  EXPECT_EQ(ProgressLine(250, 1000, seconds(5)),
            "documents 250/1000 (25.0%), 50 docs/s, 15s left");
  EXPECT_EQ(ProgressLine(100, 10000, seconds(1)),
            "documents 100/10000 (1.0%), 100 docs/s, 1m39s left");
  EXPECT_EQ(ProgressLine(7, 7, seconds(1)), "documents 7/7 (100.0%), 7 docs/s, done");
  EXPECT_EQ(ProgressLine(0, 5, seconds(0)),
            "documents 0/5 (0.0%), 0 docs/s, time left unknown");
}

TEST(IDSampleTest, KeepsEverythingUpToTheLimit) {
  IDSample s(3, 1);
  for (std::string id : {"a", "b", "c"}) s.Add(id);
  EXPECT_TRUE(s.Complete());
  EXPECT_EQ(s.IDs(), (std::vector<std::string>{"a", "b", "c"}));
  s.Add("d");
  EXPECT_FALSE(s.Complete());
  EXPECT_EQ(s.Seen(), 4u);
  EXPECT_EQ(s.IDs().size(), 3u);
}

// Every id has the same chance, wherever it comes in the stream: 10 ids, 5 kept, 4000 runs,
// so each is kept about 2000 times.
TEST(IDSampleTest, IsUniform) {
  std::map<std::string, int> kept;
  for (uint64_t run = 0; run < 4000; ++run) {
    IDSample s(5, run);
    for (int i = 0; i < 10; ++i) s.Add(std::to_string(i));
    for (const auto& id : s.IDs()) ++kept[id];
  }
  ASSERT_EQ(kept.size(), 10u);
  for (const auto& [id, n] : kept) EXPECT_NEAR(n, 2000, 150) << id;
}

TEST(CheckIndexOutput, InSync) {
  const SchemaCheck ok = row("a", 2, 2, 2, 2);
  EXPECT_TRUE(ok.InSync());
  SchemaCheck noIndex = ok;
  noIndex.IndexCount.reset();
  EXPECT_FALSE(noIndex.InSync());
  SchemaCheck missing = ok;
  missing.MissingFromIndex = 1;
  EXPECT_FALSE(missing.InSync());
  SchemaCheck extra = ok;
  extra.ExtraInIndex = 1;
  EXPECT_FALSE(extra.InSync());
  // A sample that found nothing does not hide counts that differ.
  SchemaCheck sampled = ok;
  sampled.Sampled = true;
  EXPECT_TRUE(sampled.InSync());
  sampled.IndexCount = 3;
  EXPECT_FALSE(sampled.InSync());
}

TEST(CheckIndexOutput, TableAndJSONSayTheSame) {
  std::vector<SchemaCheck> checks = {
      row("book", 120, 100, 120, 100, 20),
      row("film", 3, std::nullopt, 3, 0, 3),
      row("x", 200000, 200000, 100000, 100000),
  };
  checks[0].MissingExamples = {"b1", "b2"};
  checks[2].Sampled = true;
  EXPECT_EQ(FormatCheckTable(checks),
            "SCHEMA   STORE   INDEX  MISSING  EXTRA      IDS CHECKED  STATUS\n"
            "book       120     100       20      0              220  differs\n"
            "film         3       -        3      0                3  no index\n"
            "x       200000  200000        0      0  200000 (sample)  ok\n");

  json::Parser parser;
  auto doc = parser.Parse(FormatCheckJSON(checks));
  ASSERT_TRUE(doc);
  EXPECT_FALSE((*doc)["in_sync"].get_bool().value());
  auto book = (*doc)["schemas"].at(0);
  EXPECT_EQ(book["schema"].get_string().value(), "book");
  EXPECT_EQ(book["missing_from_index"].get_int64().value(), 20);
  EXPECT_EQ(book["missing_examples"].at(1).get_string().value(), "b2");
  EXPECT_FALSE((*doc)["schemas"].at(1)["index_exists"].get_bool().value());
  EXPECT_TRUE((*doc)["schemas"].at(2)["in_sync"].get_bool().value());
  EXPECT_TRUE((*doc)["schemas"].at(2)["sampled"].get_bool().value());
}

TEST(NodeAccessTest, SelectSchemas) {
  const std::vector<std::string> stored = {"a", "b", "c"};
  EXPECT_EQ(*SelectSchemas(stored, {}), stored);
  EXPECT_EQ(*SelectSchemas(stored, {"c", "a", "c"}), (std::vector<std::string>{"a", "c"}));
  auto unknown = SelectSchemas(stored, {"a", "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "schema nope is not in the store");
}

using testutil::Outcome;
using testutil::run;

// Repeated, optional and flag options, and the errors a wrong command line gets before anything
// is opened.
TEST(IndexCommandLine, Options) {
  EXPECT_NE(run({"reindex", "--help"}).out.find(
                "Usage: norvask-admin reindex --config FILE [--schema NAME]... [--batch N]"),
            std::string::npos);
  EXPECT_NE(run({"check-index", "--help"}).out.find(
                "Usage: norvask-admin check-index --config FILE [--schema NAME]... [--json]"),
            std::string::npos);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"reindex"}, kExitUsage, "--config is required"},
      {{"reindex", "--config", "c", "--batch", "0"}, kExitUsage, "--batch \"0\" is not a number"},
      {{"reindex", "--config", "c", "--batch", "1", "--batch", "2"}, kExitUsage,
       "--batch given more than once"},
      {{"check-index", "--config", "c", "--json=yes"}, kExitUsage, "--json takes no value"},
      {{"check-index", "--config", "/nonexistent/c.toml", "--schema", "a", "--schema", "b",
        "--json"},
       kExitFailure, "config file not exist"},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace norvask::admin
