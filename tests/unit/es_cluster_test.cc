// The search cluster client against a real single-node cluster: index creation, bulk outcomes
// (with and without gzip), index names in paths, housekeeping, the node's root document, the
// decoded answers of real searches, and the searches themselves (keyword and faceted, bool,
// multi-search, by id, a missing index).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "es/client.h"
#include "es/search.h"
#include "es_test_util.h"
#include "json/reader.h"

namespace norvask::es {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ClusterConfig;
using testing::ClusterEnvironment;
using testing::LogCapture;
using testing::UniqueIndex;

::testing::Environment* const kCluster =
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

// Callers get the client even when Init fails. Google Test's ASSERT macros need a void function,
// so here the failure is recorded with EXPECT and the test runs on to its next check.
std::shared_ptr<Client> clusterClient(bool gzip = true) {
  auto client = NewClient(ClusterConfig(gzip));
  EXPECT_TRUE(client->Init());
  return client;
}

// A request outside the operations under test, for setting up and checking.
ESResponse send(const Client& client, std::string method, std::string path,
                std::string_view body = {},
                std::string_view type = "application/json") {
  ESRequest req;
  req.Method = std::move(method);
  req.Path = std::move(path);
  req.Body = body;
  req.ContentType = type;
  // Goes through the client's own lower-level connection and so bypasses the typed operations. An
  // HTTP error status still counts as a result here: the missing-index search below reads a 404
  // from the returned response. Callers that need success check StatusCode themselves.
  auto resp = client.GetClient().value()->PerformRequest(req);
  EXPECT_TRUE(resp) << resp.error().Message();
  // After a transport failure the caller gets an empty response, so its own checks fail instead of
  // a missing value being read.
  return resp ? *resp : ESResponse{};
}

// Wall-clock time since the epoch, because the bulk test compares it with stored document
// versions. The cast is needed as the tick length of system_clock differs between standard
// libraries.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The stored version and source of a document.
struct Stored {
  int64_t version = 0;
  std::string source;
};
// Reads by id, which Elasticsearch serves in real time, so a document just written is found
// without a refresh. The source comes from the search decoder and the version from a separate
// parse of the same body.
Stored getDoc(const Client& client, const std::string& index, const std::string& id) {
  const ESResponse resp = send(client, "GET", IndexPath(index, "/_doc/" + PathEscape(id)));
  EXPECT_EQ(resp.StatusCode, 200) << resp.Body;
  // A document answer has the shape of one search hit, so it is wrapped in a search envelope to
  // reuse the decoder: {"_id":"a",...} becomes {"hits":{"hits":[{"_id":"a",...}]}}.
  auto hit = DecodeSearchResult(R"({"hits":{"hits":[)" + resp.Body + "]}}");
  EXPECT_TRUE(hit && hit->Hits && hit->Hits->Hits.size() == 1);
  json::Parser parser;
  auto root = parser.Parse(resp.Body);
  Stored out;
  int64_t version = 0;
  // Version stays 0 if the body does not parse or has no integer _version. That value would fail
  // the comparison with the clock in the bulk test.
  if (root && (*root)["_version"].get(version) == simdjson::SUCCESS) out.version = version;
  if (hit && hit->Hits && !hit->Hits->Hits.empty()) out.source = hit->Hits->Hits[0].Source;
  return out;
}

// Each type serves a kind of query below: text is analyzed for matching and highlighting, keyword
// stays whole for term filters and facets, and long gives numeric sorting and ranges. The two raw
// literals join into one string.
constexpr std::string_view kMapping =
    R"({"mappings":{"properties":{"title":{"type":"text"},"tag":{"type":"keyword"},)"
    R"("n":{"type":"long"}}}})";

TEST(ClusterIndex, CreateWithMappingThenRefuseTheSecondCreation) {
  auto client = clusterClient();
  const std::string name = UniqueIndex("create");

  auto missing = client->CheckIndexExists(name);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(*missing);

  auto created = client->CreateIndex(name, kMapping);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(*created);
  EXPECT_TRUE(client->CheckIndexExists(name).value());
  // Reads the mapping back from the cluster to show that the body reached it, since a created
  // index alone would not prove that.
  const ESResponse mapping = send(*client, "GET", IndexPath(name, "/_mapping"));
  EXPECT_THAT(mapping.Body, HasSubstr(R"("tag":{"type":"keyword"})"));
  EXPECT_THAT(mapping.Body, HasSubstr(R"("n":{"type":"long"})"));

  // Capture starts after the first creation, so the single error line counted below belongs to the
  // second one.
  LogCapture logs;
  auto again = client->CreateIndex(name, kMapping);
  ASSERT_FALSE(again);
  // The expected text stops at the slash because Elasticsearch puts the index's generated unique
  // id there, which differs on every run.
  EXPECT_THAT(again.error().Message(),
              HasSubstr("es: HTTP 400 Bad Request: index [" + name + "/"));
  EXPECT_THAT(again.error().Message(), HasSubstr("[type=resource_already_exists_exception]"));
  // The log line must carry the very message the caller receives, and be written once.
  EXPECT_EQ(logs.Find("error", "_norvask_esDriver_CreateIndex_out||index=" + name +
                                   "||err=" + again.error().Message())
                .size(),
            1u);

  // A mapping the cluster cannot take fails the same way.
  auto refused = client->CreateIndex(UniqueIndex("geo"),
                                     R"({"mappings":{"properties":{"g":{"type":"geo_shape"}}}})");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("mapper_parsing_exception"));
}

TEST(ClusterIndex, NamesWithPathCharactersStayOneSegment) {
  auto client = clusterClient();
  LogCapture logs;
  // Unescaped, each name would change the request: a slash adds a path segment, a question mark
  // starts the query, a hash starts a fragment and a comma lists two indices.
  for (const std::string& name : std::vector<std::string>{"a/_doc", "x?y", "h#1", "a,b"}) {
    auto created = client->CreateIndex(name, "{}");
    ASSERT_FALSE(created) << name;
    // The cluster judged the whole name, not a shorter one or another endpoint.
    EXPECT_THAT(created.error().Message(), HasSubstr("Invalid index name [" + name + "]"));
    // For the existence check an illegal name is a plain no, not an error.
    auto exists = client->CheckIndexExists(name);
    ASSERT_TRUE(exists) << exists.error().Message();
    EXPECT_FALSE(*exists);
  }
}

// The parameter is the gzip switch of the client. Compression must not change any outcome, so both
// settings run the same body.
class ClusterBulk : public ::testing::TestWithParam<bool> {};

// The call as a whole succeeds while two of its four documents fail for different reasons: "bad"
// does not fit the mapping (400) and "late" is older than the stored version (409).
TEST_P(ClusterBulk, EachDocumentIsReportedOnItsOwn) {
  auto client = clusterClient(/*gzip=*/GetParam());
  const std::string name = UniqueIndex("bulk");
  ASSERT_TRUE(client->CreateIndex(name, kMapping).value());

  // A stored version far in the future: any write of "late" now is older.
  const std::string future =
      R"({"index":{"_index":")" + name +
      R"(","_id":"late","version":9000000000000000000,"version_type":"external_gte"}})"
      "\n{\"n\":1}\n";
  // Sent raw because the test has to choose the version itself. Read as nanoseconds since 1970,
  // 9000000000000000000 falls in the year 2255, yet it is below the signed 64-bit limit of about
  // 9.22e18. The bulk format needs the newline after the last line.
  ASSERT_EQ(send(*client, "POST", "/_bulk", future, "application/x-ndjson").StatusCode, 200);

  // Uneven spacing and an escape that a parse and rewrite would normalize. In the raw literal the
  // escape stays six characters, so the comparison with the stored source below checks the exact
  // bytes.
  const std::string doc_a = R"({"title" : "first",  "n": 1, "s":"caf\u00e9"})";
  LogCapture logs;
  // The two clock readings enclose the insert. A stored version between them shows that it was
  // taken from the clock, in nanoseconds, during the call.
  const int64_t before = nowNanos();
  auto r = client->InsertBatchDocument(name, {{"a", doc_a},
                                              {"b", R"({"title":"second","n":2})"},
                                              {"bad", R"({"n":"not a number"})"},
                                              {"late", R"({"n":3})"}});
  const int64_t after = nowNanos();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(norvask::es::testing::OKByID(*r), (std::map<std::string, bool>{
                    {"a", true}, {"b", true}, {"bad", false}, {"late", false}}));
  // A rejected document shows up as a status and an error type while err stays nil, because the
  // request itself went through.
  EXPECT_EQ(logs.Find("debug", "||Id=bad||Status=400||Result=||err=<nil>||errType="
                               "mapper_parsing_exception")
                .size(),
            1u);
  EXPECT_EQ(logs.Find("debug", "||Id=late||Status=409||Result=||err=<nil>||errType="
                               "version_conflict_engine_exception")
                .size(),
            1u);

  const Stored a = getDoc(*client, name, "a");
  EXPECT_EQ(a.source, doc_a);
  EXPECT_GE(a.version, before);
  EXPECT_LE(a.version, after);
  // The conflict left the seeded document in place; {"n":3} was not stored.
  EXPECT_EQ(getDoc(*client, name, "late").source, R"({"n":1})");

  // A later write of the same id replaces the document.
  auto again = client->InsertBatchDocument(name, {{"a", R"({"title":"third"})"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(norvask::es::testing::OKByID(*again), (std::map<std::string, bool>{{"a", true}}));
  const Stored a2 = getDoc(*client, name, "a");
  EXPECT_EQ(a2.source, R"({"title":"third"})");
  // The second write is accepted because its clock-based version is higher. An older one would be
  // refused, as "late" was.
  EXPECT_GT(a2.version, a.version);
}

// Bool() yields false and true, and the lambda turns them into the readable test name endings
// "plain" and "gzip". Google Test needs these endings to be unique.
INSTANTIATE_TEST_SUITE_P(Gzip, ClusterBulk, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "gzip" : "plain"; });

TEST(ClusterHousekeeping, RefreshFlushAndForceMergeTakeEffect) {
  auto client = clusterClient();
  const std::string name = UniqueIndex("house");
  // No periodic refresh: only an explicit one makes writes visible.
  ASSERT_TRUE(client
                  ->CreateIndex(name, R"({"settings":{"refresh_interval":"-1"},)"
                                      R"("mappings":{"properties":{"n":{"type":"long"}}}})")
                  .value());
  // Counts through the search side, which sees refreshed documents only. An unreadable answer
  // gives -1, which cannot be mistaken for an empty index.
  auto count = [&] {
    const ESResponse r = send(*client, "GET", IndexPath(name, "/_count"));
    json::Parser parser;
    int64_t n = -1;
    auto root = parser.Parse(r.Body);
    if (root && (*root)["count"].get(n) != simdjson::SUCCESS) n = -1;
    return n;
  };
  // The h=segment parameter limits the listing to one column, so the quoted key occurs once per
  // segment and counting it counts the segments. Values such as "_0" do not match.
  auto segments = [&] {
    // One object per segment: [{"segment":"_0"},...]
    const ESResponse r = send(*client, "GET", "/_cat/segments/" + PathEscape(name) + "?h=segment");
    size_t n = 0;
    for (size_t at = r.Body.find("\"segment\""); at != std::string::npos;
         at = r.Body.find("\"segment\"", at + 1)) {
      ++n;
    }
    return n;
  };

  ASSERT_TRUE(client->InsertBatchDocument(name, {{"1", R"({"n":1})"}}));
  // The insert has succeeded, but without a refresh the document is still invisible to searches.
  EXPECT_EQ(count(), 0);
  client->Refresh(name);
  EXPECT_EQ(count(), 1);
  // Each refresh writes the pending documents to a new segment. Two rounds of insert and refresh
  // therefore leave two segments, which gives the merge something to join.
  ASSERT_TRUE(client->InsertBatchDocument(name, {{"2", R"({"n":2})"}}));
  client->Refresh(name);
  EXPECT_EQ(segments(), 2u);
  client->ForceMerge(name);
  // This refresh moves searches over to the merged segment, so the listing no longer holds the two
  // old ones.
  client->Refresh(name);
  EXPECT_EQ(segments(), 1u);

  client->Flush(name);
  const ESResponse stats = send(*client, "GET", IndexPath(name, "/_stats/flush"));
  // The pattern accepts any flush total that starts with a non-zero digit, as the exact number is
  // up to the cluster.
  EXPECT_THAT(stats.Body, ::testing::ContainsRegex(R"("flush":\{"total":[1-9])"));
}

TEST(ClusterPing, ReturnsTheRootDocumentOfTheNode) {
  auto client = clusterClient();
  // The same node is addressed without and with a scheme; a bare host and port must end up as
  // plain HTTP.
  for (const std::string& host :
       {ClusterEnvironment::HostPort(), "http://" + ClusterEnvironment::HostPort()}) {
    auto r = client->Ping(host);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->StatusCode, 200);
    // Tied to the release of the node under test, so it has to change together with that node.
    EXPECT_EQ(r->Info.Version.Number, "7.17.29");
    EXPECT_FALSE(r->Info.Name.empty());
    EXPECT_FALSE(r->Info.ClusterName.empty());
    EXPECT_EQ(r->Info.TagLine, "You Know, for Search");
  }
  // A given scheme is kept: plain HTTP spoken as TLS fails.
  EXPECT_FALSE(client->Ping("https://" + ClusterEnvironment::HostPort()));
}

TEST(ClusterSearch, RealAnswersDecode) {
  auto client = clusterClient();
  const std::string name = UniqueIndex("search");
  ASSERT_TRUE(client->CreateIndex(name, kMapping).value());
  // Odd spacing, escapes and number forms: the source must come back as these very bytes.
  const Documents docs = {
      {"d1", R"({"title":"the solar wind","tag":"space","n":5})"},
      {"d2", R"({ "title" : "solar  flares\u0021",  "tag":"sun", "n":7, "f":1.50e1 })"},
      {"d3", R"({"title":"lunar","tag":"space","n":5})"},
  };
  ASSERT_TRUE(client->InsertBatchDocument(name, docs));
  client->Refresh(name);

  // Sent raw to get a genuine answer body for the decoder, apart from the client's search methods
  // that are tested further down.
  const ESResponse keyword = send(*client, "POST", IndexPath(name, "/_search"), R"({
      "query":{"multi_match":{"query":"solar","fields":["title"]}},
      "highlight":{"pre_tags":["<span>"],"post_tags":["</span>"],"fields":{"*":{}}},
      "aggregations":{"tag":{"terms":{"field":"tag","size":5}},
                      "n":{"terms":{"field":"n","size":5}}}})");
  ASSERT_EQ(keyword.StatusCode, 200) << keyword.Body;
  auto r = DecodeSearchResult(keyword.Body);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->TimedOut);
  EXPECT_GE(r->TookInMillis, 0);
  ASSERT_TRUE(r->Shards);
  EXPECT_EQ(r->Shards->Total, 1);
  EXPECT_EQ(r->Shards->Successful, 1);
  EXPECT_EQ(r->Shards->Failed, 0);
  ASSERT_TRUE(r->Hits && r->Hits->Total);
  // "solar" occurs in the titles of d1 and d2 but not in "lunar", so two of the three documents
  // match.
  EXPECT_EQ(r->Hits->Total->Value, 2);
  EXPECT_EQ(r->Hits->Total->Relation, "eq");
  EXPECT_TRUE(r->Hits->MaxScore.has_value());
  ASSERT_EQ(r->Hits->Hits.size(), 2u);
  for (const SearchHit& hit : r->Hits->Hits) {
    SCOPED_TRACE(hit.Id);
    EXPECT_EQ(hit.Index, name);
    // The order by score is not part of this check, so each hit is compared with its original by
    // id.
    EXPECT_EQ(hit.Source, docs.at(hit.Id));
    EXPECT_TRUE(hit.Score.has_value());
    ASSERT_TRUE(hit.HighlightFields);
    ASSERT_EQ(hit.HighlightFields->count("title"), 1u);
    EXPECT_THAT(hit.HighlightFields->at("title")[0], HasSubstr("<span>solar</span>"));
  }
  EXPECT_FALSE(r->Error);
  ASSERT_EQ(r->Aggregations.count("tag"), 1u);
  const Aggregation& tag = r->Aggregations.at("tag");
  EXPECT_EQ(tag.SumOtherDocCount, 0);
  ASSERT_EQ(tag.Buckets.size(), 2u);
  // Keys are kept as JSON text: a string key keeps its quotes and a number reads "5". Both buckets
  // count one document, and Elasticsearch orders such ties by key, so "space" precedes "sun". The
  // count for "space" is 1 because d3, which has the same tag, does not match the query.
  EXPECT_EQ(tag.Buckets[0].Key, R"("space")");
  EXPECT_EQ(tag.Buckets[0].DocCount, 1);
  EXPECT_EQ(tag.Buckets[1].Key, R"("sun")");
  EXPECT_THAT(tag.Raw, ::testing::StartsWith("{"));
  const Aggregation& n = r->Aggregations.at("n");
  ASSERT_EQ(n.Buckets.size(), 2u);
  EXPECT_EQ(n.Buckets[0].Key, "5");
  EXPECT_EQ(n.Buckets[1].Key, "7");

  // Sorted by a field: scores are null, hits have no highlight, sort values are kept.
  const ESResponse sorted = send(*client, "POST", IndexPath(name, "/_search"),
                                 R"({"sort":[{"n":{"order":"desc"}}],"size":1})");
  auto s = DecodeSearchResult(sorted.Body);
  ASSERT_TRUE(s) << s.error().Message();
  // The total covers all three documents although size lets one hit through. Descending by n, that
  // hit is d2 with 7.
  EXPECT_EQ(s->TotalHitsValue(), 3);
  EXPECT_FALSE(s->Hits->MaxScore);
  ASSERT_EQ(s->Hits->Hits.size(), 1u);
  EXPECT_EQ(s->Hits->Hits[0].Id, "d2");
  EXPECT_FALSE(s->Hits->Hits[0].Score);
  EXPECT_FALSE(s->Hits->Hits[0].HighlightFields);
  // Sort values stay as the raw JSON array, whatever their types.
  EXPECT_EQ(s->Hits->Hits[0].Sort, "[7]");
  EXPECT_TRUE(s->Aggregations.empty());

  // A missing index: the error object and status of the answer.
  const std::string missing = name + "-missing";
  const ESResponse gone = send(*client, "POST", IndexPath(missing, "/_search"), "{}");
  EXPECT_EQ(gone.StatusCode, 404);
  auto g = DecodeSearchResult(gone.Body);
  // An error answer decodes successfully. A caller therefore has to look at Error and not just at
  // whether decoding worked.
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Status, 404);
  ASSERT_TRUE(g->Error);
  EXPECT_EQ(g->Error->Type, "index_not_found_exception");
  EXPECT_EQ(g->Error->Reason, "no such index [" + missing + "]");
  EXPECT_EQ(g->Error->ResourceId, missing);
  EXPECT_EQ(g->Error->Index, missing);
  ASSERT_EQ(g->Error->RootCause.size(), 1u);
  EXPECT_EQ(g->Error->RootCause[0].Type, "index_not_found_exception");
  // Hits is absent in an error answer, so it must be checked before it is read.
  EXPECT_FALSE(g->Hits);

  // A multi-search answers per search, failures included.
  const std::string msearch = R"({"index":")" + name + R"("})" + "\n" +
                              R"({"query":{"match_all":{}},"size":0})" + "\n" +
                              R"({"index":")" + missing + R"("})" + "\n{}\n";
  // The body alternates a header line naming the index with a line holding the query. Answers come
  // back in the same order, so the missing index is response 1.
  const ESResponse multi = send(*client, "GET", "/_msearch", msearch, "application/x-ndjson");
  auto m = DecodeMultiSearchResult(multi.Body);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->Responses.size(), 2u);
  EXPECT_EQ(m->Responses[0].TotalHitsValue(), 3);
  EXPECT_EQ(m->Responses[0].Status, 200);
  // The first search asks for size 0: its total is 3 but it brings no hits.
  EXPECT_TRUE(m->Responses[0].Hits->Hits.empty());
  ASSERT_TRUE(m->Responses[1].Error);
  EXPECT_EQ(m->Responses[1].Error->Type, "index_not_found_exception");
  EXPECT_EQ(m->Responses[1].Status, 404);
}

// ---- searches --------------------------------------------------------------------------------

// An index of the given documents, searchable at once.
std::string searchIndex(const Client& client, std::string_view tag, const Documents& docs) {
  const std::string name = UniqueIndex(tag);
  EXPECT_TRUE(client.CreateIndex(name, kMapping).value());
  EXPECT_TRUE(client.InsertBatchDocument(name, docs));
  // Has to come after the insert and before any query, since written documents are invisible to
  // searches until a refresh.
  client.Refresh(name);
  return name;
}

// Three titles contain "solar" and d4 does not. d4 shares its tag with d1, so a facet that counted
// non-matching documents would show 2 for "space". The values of n are distinct, which fixes the
// sort order, and 12 separates numeric order from text order.
const Documents kArticles = {
    {"d1", R"({"title":"the solar wind","tag":"space","n":5})"},
    {"d2", R"({"title":"solar flares","tag":"sun","n":7})"},
    {"d3", R"({"title":"solar panels","tag":"home","n":12})"},
    {"d4", R"({"title":"lunar","tag":"space","n":1})"},
};

// The value is JSON text, so a string is passed with its quotes, in the same form as the key of a
// facet bucket.
Filter termFilter(std::string field, std::string value) {
  Filter f;
  f.Type = "term";
  f.Field = std::move(field);
  f.Value = std::move(value);
  return f;
}

Filter rangeFilter(std::string field, double from, double to) {
  Filter f;
  f.Type = "range";
  f.Field = std::move(field);
  f.From = from;
  f.To = to;
  return f;
}

IDQueryClause idClause(std::string index, std::vector<std::string> ids) {
  IDQueryClause c;
  c.IndexName = std::move(index);
  c.IDs = std::move(ids);
  return c;
}

// Without a container the clause carries no conditions. The effect of size 0 depends on the
// operation, as the bool query test shows.
BoolQueryClause boolClause(std::string index, std::optional<BoolQueryContainer> container,
                           int64_t size) {
  BoolQueryClause c;
  c.IndexName = std::move(index);
  c.Container = std::move(container);
  c.Size = size;
  return c;
}

// Keeps the order of the answer, so callers can check sorting with it. An answer without hits
// gives an empty list.
std::vector<std::string> hitIDs(const SearchResult& r) {
  std::vector<std::string> ids;
  if (r.Hits) {
    for (const SearchHit& h : r.Hits->Hits) ids.push_back(h.Id);
  }
  return ids;
}

// A facet missing from the answer gives an empty map, since at() would throw. Keys are JSON text,
// and the map makes the bucket order irrelevant to comparisons.
std::map<std::string, int64_t> buckets(const SearchResult& r, const std::string& agg) {
  std::map<std::string, int64_t> out;
  if (!r.Aggregations.contains(agg)) return out;
  for (const AggregationBucket& b : r.Aggregations.at(agg).Buckets) out[b.Key] = b.DocCount;
  return out;
}

TEST(ClusterSearch, KeywordSearchHighlightsCountsFacetsAndSortsDescending) {
  auto client = clusterClient();
  const std::string name = searchIndex(*client, "v1", kArticles);

  auto r = client->V1Search(name, {"title"}, "solar", 0, 10, "n", {"tag", "n"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->TotalHitsValue(), 3);
  // Descending by n: 12, 7, 5.
  EXPECT_THAT(hitIDs(*r), ElementsAre("d3", "d2", "d1"));
  for (const SearchHit& hit : r->Hits->Hits) {
    SCOPED_TRACE(hit.Id);
    EXPECT_EQ(hit.Source, kArticles.at(hit.Id));
    ASSERT_TRUE(hit.HighlightFields);
    ASSERT_EQ(hit.HighlightFields->count("title"), 1u);
    EXPECT_THAT(hit.HighlightFields->at("title")[0], HasSubstr("<span>solar</span>"));
  }
  // Facets count the matching documents only.
  EXPECT_EQ(buckets(*r, "tag"), (std::map<std::string, int64_t>{
                                    {R"("home")", 1}, {R"("space")", 1}, {R"("sun")", 1}}));
  EXPECT_EQ(buckets(*r, "n"),
            (std::map<std::string, int64_t>{{"5", 1}, {"7", 1}, {"12", 1}}));

  // Paging; without an order the best match comes first.
  auto page = client->V1Search(name, {"title"}, "solar", 1, 1, "", {});
  ASSERT_TRUE(page) << page.error().Message();
  // The total counts every match and not just the page, so it stays 3 while one hit is returned.
  EXPECT_EQ(page->TotalHitsValue(), 3);
  EXPECT_EQ(hitIDs(*page).size(), 1u);
  EXPECT_TRUE(page->Aggregations.empty());
}

TEST(ClusterSearch, FiltersNarrowAcrossFieldsAndWidenWithinOne) {
  auto client = clusterClient();
  const std::string name = searchIndex(*client, "adv", kArticles);
  const Filter space = termFilter("tag", R"("space")");
  const Filter sun = termFilter("tag", R"("sun")");
  const Filter from6 = rangeFilter("n", 6, 100);
  const Filter upTo5 = rangeFilter("n", 0, 5);  // inclusive: 5 matches
  struct Case {
    std::string name;
    std::vector<Filter> filters;
    std::vector<std::string> ids;
  };
  // Filters on one field are alternatives, and different fields must all hold. In the last case
  // sun or space leaves d1 and d2, and n from 6 to 100 then drops d1 with its 5. The two tag
  // filters are not adjacent there, so grouping must not depend on their order.
  const Case cases[] = {
      {"no filter", {}, {"d1", "d2", "d3"}},
      {"one term", {space}, {"d1"}},
      {"a term and a range", {space, upTo5}, {"d1"}},
      {"a term and a range that exclude each other", {space, from6}, {}},
      {"two values of one field", {space, sun}, {"d1", "d2"}},
      {"two values of one field and a range", {sun, from6, space}, {"d2"}},
  };
  for (const Case& c : cases) {
    auto r = client->V1AdvanceSearch(name, {"title"}, "solar", 0, 10, "n", {"tag"}, c.filters);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    std::vector<std::string> ids = hitIDs(*r);
    // Hits arrive by descending n, for instance d3, d2, d1 without a filter, while the table lists
    // ids in ascending order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(r->TotalHitsValue(), static_cast<int64_t>(c.ids.size())) << c.name;
  }
}

TEST(ClusterSearch, BoolAndIDQueries) {
  auto client = clusterClient();
  Documents docs = kArticles;
  // Eleven fillers bring the index to 15 documents. Elasticsearch returns 10 hits unless told
  // otherwise, so an id query that set no size would come back short.
  for (int i = 0; i < 11; ++i) {
    docs.emplace(fmt::format("x{}", i), fmt::format(R"({{"title":"filler","n":{}}})", 100 + i));
  }
  const std::string name = searchIndex(*client, "ids", docs);
  LogCapture logs;  // the query lines

  std::vector<std::string> ids;
  for (const auto& [id, doc] : docs) ids.push_back(id);
  ASSERT_EQ(ids.size(), 15u);
  // An unknown id is no error; it is simply missing from the answer, so 16 ids bring 15 hits.
  ids.push_back("no-such-id");
  auto byID = client->IDQueryDocument(idClause(name, ids));
  ASSERT_TRUE(byID) << byID.error().Message();
  EXPECT_EQ(byID->TotalHitsValue(), 15);
  EXPECT_EQ(byID->Hits->Hits.size(), 15u);
  auto none = client->IDQueryDocument(idClause(name, {}));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->TotalHitsValue(), 0);

  BoolQueryContainer c;
  // Takes the plain string, unlike the Value of a Filter, which needs JSON quotes.
  c.AddFilterTerm("tag", AnyValue::String("space"));
  BoolQueryClause sorted = boolClause(name, c, 0);
  // Limits the returned source to these fields, which is why the source of d4 is expected as
  // {"n":1} without title and tag.
  sorted.Fields = {"n"};
  sorted.SortAscByField = "n";
  auto bq = client->BoolQueryDocument(sorted);
  ASSERT_TRUE(bq) << bq.error().Message();
  // There are two layers to check: the call may fail, and a successful call may still hold no
  // result.
  ASSERT_TRUE(bq->has_value());
  // Both "space" documents come back although the clause has size 0, ascending by n: d4 with 1,
  // then d1 with 5.
  EXPECT_THAT(hitIDs(**bq), ElementsAre("d4", "d1"));
  EXPECT_EQ((*bq)->Hits->Hits[0].Source, R"({"n":1})");

  BoolQueryContainer ranged;
  // A null upper bound leaves the range open, so n from 100 up matches the fillers 100 to 110,
  // eleven in all.
  ranged.AddMustRange("n", AnyValue::Int(100), AnyValue::Null());
  auto multi = client->MultiBoolQueryDocument({boolClause(name, c, 10),
                                               boolClause(name, ranged, 0),
                                               boolClause(name + "-missing", std::nullopt, 1)});
  ASSERT_TRUE(multi) << multi.error().Message();
  ASSERT_EQ(multi->size(), 3u);
  EXPECT_EQ((*multi)[0].TotalHitsValue(), 2);
  EXPECT_EQ((*multi)[1].TotalHitsValue(), 11);
  // In the multi-search size 0 does mean no hits, unlike in the single bool query above.
  EXPECT_TRUE((*multi)[1].Hits->Hits.empty());
  // A failing search is reported in its own slot and does not fail the call or the other searches.
  ASSERT_TRUE((*multi)[2].Error);
  EXPECT_EQ((*multi)[2].Error->Type, "index_not_found_exception");
}

TEST(ClusterSearch, AMissingIndexIsAnErrorEverywhere) {
  // The cluster names the index in its reason ("no such index [name]"), so even the bool query
  // reports it rather than an empty outcome.
  auto client = clusterClient();
  const std::string missing = UniqueIndex("missing");
  const std::string want =
      "es: HTTP 404 Not Found: no such index [" + missing + "] [type=index_not_found_exception]";
  LogCapture logs;
  auto bq = client->BoolQueryDocument(boolClause(missing, std::nullopt, 0));
  ASSERT_FALSE(bq);
  // The bool query puts "err=" before the message; the other three operations return it bare.
  EXPECT_EQ(bq.error().Message(), "err=" + want);
  auto v1 = client->V1Search(missing, {"title"}, "solar", 0, 10, "", {});
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().Message(), want);
  auto adv = client->V1AdvanceSearch(missing, {"title"}, "solar", 0, 10, "", {}, {});
  ASSERT_FALSE(adv);
  EXPECT_EQ(adv.error().Message(), want);
  auto ids = client->IDQueryDocument(idClause(missing, {"1"}));
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().Message(), want);
  // The capture spans all four failing calls, so these counts are totals for the whole test.
  EXPECT_EQ(logs.Find("error", "a_esDriver_BoolQueryDocument_out").size(), 1u);
  EXPECT_EQ(logs.Find("error", "_V1Search_fail").size(), 2u);
}

}  // namespace
}  // namespace norvask::es
