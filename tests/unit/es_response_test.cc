// Decoding of cluster answers in the forms a real cluster rarely shows on demand: older total
// forms, keys in other letter case, values of the wrong kind, keyed buckets, string errors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "es/response.h"

namespace norvask::es {
namespace {

using ::testing::HasSubstr;

// Keys are matched without regard to letter case, absent parts such as the shards stay empty, and
// unknown keys are skipped at any depth.
TEST(DecodeSearchResult, AcceptsEveryFormOfTheParts) {
  auto r = DecodeSearchResult(R"({"Took":4,"TIMED_OUT":true,"hits":{"total":12,"max_score":null,
      "hits":[{"_id":"1","_source":null,"highlight":{"t":["a","b"],"t":["c"]},"_score":0.5}]},
      "aggregations":{"r":{"buckets":{"low":{"doc_count":1}}},
                      "avg":{"value":null},
                      "b":{"buckets":[{"key":1,"key_as_string":"true","doc_count":2}]}},
      "unknown":{"deep":[1,{"x":null}]}})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->TookInMillis, 4);
  EXPECT_TRUE(r->TimedOut);
  EXPECT_FALSE(r->Shards);
  // The older form gives the total as a bare number; it reads as an exact count, with relation
  // "eq".
  EXPECT_EQ(r->TotalHitsValue(), 12);
  EXPECT_EQ(r->Hits->Total->Relation, "eq");
  EXPECT_FALSE(r->Hits->MaxScore);
  const SearchHit& hit = r->Hits->Hits.at(0);
  // A null source becomes empty text, not the word null.
  EXPECT_EQ(hit.Source, "");
  EXPECT_EQ(hit.Score, 0.5);
  // A repeated key keeps the last value, as the reading rules say.
  EXPECT_EQ(*hit.HighlightFields, (Highlight{{"t", {"c"}}}));
  // Buckets given as an object with named entries are not decoded into the list. They remain
  // available in Raw, as does a single-value result such as avg.
  EXPECT_TRUE(r->Aggregations.at("r").Buckets.empty());
  EXPECT_EQ(r->Aggregations.at("r").Raw, R"({"buckets":{"low":{"doc_count":1}}})");
  EXPECT_EQ(r->Aggregations.at("avg").Raw, R"({"value":null})");
  const AggregationBucket& b = r->Aggregations.at("b").Buckets.at(0);
  EXPECT_EQ(b.Key, "1");
  EXPECT_EQ(b.KeyAsString, "true");
  EXPECT_EQ(b.DocCount, 2);
}

TEST(DecodeSearchResult, FailsOnValuesOfTheWrongKindAndOnBrokenText) {
  struct Case {
    std::string body;
    std::string message_part;
  };
  // Messages name the type and field that did not fit, and a fractional number is quoted as well.
  // For the truncated and the empty body just the prefix is checked, because the rest of the text
  // comes from the parser.
  const Case cases[] = {
      {R"({"took":"4"})", "cannot unmarshal string into field SearchResult.took"},
      {R"({"took":4.5})", "cannot unmarshal number 4.5 into field SearchResult.took"},
      {R"({"hits":{"hits":{}}})", "cannot unmarshal object into field SearchHits.hits"},
      {R"({"hits":{"hits":[{"_id":7}]}})", "cannot unmarshal number into field SearchHit._id"},
      {R"({"hits":{"total":"many"}})", "cannot unmarshal string into field SearchHits.total"},
      {R"({"took":4)", "json:"},
      {"", "json:"},
  };
  for (const Case& c : cases) {
    auto r = DecodeSearchResult(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.message_part)) << c.body;
  }
}

TEST(DecodeErrorBody, ReadsTheErrorObjectOrNothing) {
  auto e = DecodeErrorBody(R"({"error":{"type":"t","reason":"r","resource.id":["a","b"],
      "caused_by":{"type":"c", "reason":"d"},"phase":"query"},"status":400})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "t");
  // An id given as an array is kept as its JSON text, and so is the nested cause, including its
  // spacing.
  EXPECT_EQ(e->ResourceId, R"(["a","b"])");
  EXPECT_EQ(e->CausedBy, R"({"type":"c", "reason":"d"})");
  EXPECT_EQ(e->Phase, "query");
  auto old = DecodeErrorBody(R"({"error":"IndexMissingException[[x] missing]","status":404})");
  ASSERT_TRUE(old);
  // Older clusters send the error as a plain string, which becomes the reason.
  EXPECT_EQ(old->Reason, "IndexMissingException[[x] missing]");
  // Empty text, text that is not JSON and JSON without an error all give no value, so the caller
  // needs no separate check for them.
  EXPECT_FALSE(DecodeErrorBody(""));
  EXPECT_FALSE(DecodeErrorBody("<html>bad gateway</html>"));
  EXPECT_FALSE(DecodeErrorBody(R"({"acknowledged":true})"));
}

TEST(DecodeBulkResponse, KeepsEveryActionAndItsOutcome) {
  auto r = DecodeBulkResponse(R"({"took":2,"errors":true,"items":[
      {"index":{"_id":"1","status":201,"result":"created","_version":9}},
      {"delete":null},
      {"index":{"_id":"2","status":409,"error":{"type":"version_conflict_engine_exception"}}}]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Errors);
  ASSERT_EQ(r->Items.size(), 3u);
  // Each item is a list of pairs of action name and outcome, so the first index picks the item and
  // the second the pair.
  EXPECT_EQ(r->Items[0][0].first, "index");
  EXPECT_EQ(r->Items[0][0].second->Version, 9);
  EXPECT_EQ(r->Items[1][0].first, "delete");
  // A null outcome keeps its action but holds no value, so it must be tested before it is read.
  EXPECT_FALSE(r->Items[1][0].second);
  EXPECT_EQ(r->Items[2][0].second->Error->Type, "version_conflict_engine_exception");
}

}  // namespace
}  // namespace norvask::es
