/*
 * Checks the way of a search from its JSON body to the answer sent back. Bodies are decoded into
 * queries, an index answer is decoded and turned into pages, items and facets, and the result is
 * written as JSON text with a fixed key order. The application is then asked through Query, where
 * failures must give their code with the error text as the value. Last comes the size ceiling: an
 * answer that would encode to more bytes is replaced by a short error. No search index is
 * contacted, as index answers are written out by hand.
 */
#include "app/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "abci/bound.h"
#include "app/app.h"
#include "es/response.h"
#include "test_dir.h"

namespace norvask::app {
namespace {

namespace pb = abci::pb;
using ::testing::HasSubstr;

// A failed decode marks the test as failed but lets it run on with a blank result, since a
// function that returns a value cannot use a fatal assertion.
es::SearchResult decode(std::string_view body) {
  auto r = es::DecodeSearchResult(body);
  EXPECT_TRUE(r) << r.error().Message();
  return r.value_or(es::SearchResult{});
}

// The hit list stays empty, because page counts come from the total the index reports and not from
// the hits in the answer.
es::SearchResult withTotal(int64_t total) {
  return decode(fmt::format(R"({{"took":1,"hits":{{"total":{{"value":{},"relation":"eq"}},"hits":[]}}}})",
                            total));
}

TEST(SearchBodies, SimpleKeysAreFieldNamesMatchedWithoutCase) {
  // Case is ignored but underscores are not: "QUERY" and "orderby" are taken, while "query_field"
  // and "aggs_field" are unknown keys and are skipped, so "x" and "y" must not appear.
  auto q = DecodeV1SearchQuery(
      R"({"index":"book","QUERY":"dune","QueryField":["title","tags"],"query_field":["x"],)"
      R"("aggs_field":["y"],"AggsField":["tags"],"orderby":"year","Limit":20,"page":3})");
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->Index, "book");
  EXPECT_EQ(q->Query, "dune");
  EXPECT_THAT(q->QueryField, ::testing::ElementsAre("title", "tags"));
  EXPECT_THAT(q->AggsField, ::testing::ElementsAre("tags"));
  EXPECT_EQ(q->OrderBy, "year");
  EXPECT_EQ(q->Limit, 20);
  EXPECT_EQ(q->Page, 3);

  // With just the underscored key the list stays empty and no error is given.
  auto only_underscores = DecodeV1SearchQuery(R"({"Index":"b","query_field":["title"]})");
  ASSERT_TRUE(only_underscores);
  EXPECT_TRUE(only_underscores->QueryField.empty());
}

TEST(SearchBodies, ComplexBodyWithFiltersAndCaseFolding) {
  // Here the names do have underscores, the opposite of the simple body, and still match in any
  // case.
  auto q = DecodeV1ComplexSearchBody(
      R"({"index":"book","query":"sea","Limit":5,"PAGE":2,"query_field":["title"],)"
      R"("aggs_field":["tags"],"order_by":"year","filters":[)"
      R"({"type":"term","field":"tags","value":"classic"},)"
      R"({"type":"range","field":"year","from":1950,"to":1970}]})");
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->Limit, 5);
  EXPECT_EQ(q->Page, 2);
  ASSERT_EQ(q->Filters.size(), 2u);
  EXPECT_EQ(q->Filters[0].Type, "term");
  // A filter's value stays raw JSON, quotes included, so a string can still be told from a number
  // later.
  EXPECT_EQ(q->Filters[0].Value, R"("classic")");
  EXPECT_EQ(q->Filters[1].From, 1950);
  EXPECT_EQ(q->Filters[1].To, 1970);

  // A null list of filters is the same as none.
  auto no_filters = DecodeV1ComplexSearchBody(R"({"index":"book","filters":null})");
  ASSERT_TRUE(no_filters);
  EXPECT_TRUE(no_filters->Filters.empty());
}

TEST(SearchBodies, WrongKindsFail) {
  // Tries a string for a list, a number inside a list, a quoted and a fractional limit, an array
  // as the whole body and text that is not JSON. Values are not converted to fit.
  for (std::string_view body : {R"({"QueryField":"title"})", R"({"QueryField":[1]})",
                                R"({"Limit":"10"})", R"({"Limit":1.5})", R"([])", R"(nope)"}) {
    EXPECT_FALSE(DecodeV1SearchQuery(body)) << body;
  }
  // The message names the struct, the field and the type expected, and clients get it as text, so
  // its wording is compared in full.
  auto e = DecodeV1SearchQuery(R"({"AggsField":{"a":1}})");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "json: cannot unmarshal object into Go struct field V1SearchQuery.AggsField of type "
            "[]string");
  EXPECT_FALSE(DecodeV1ComplexSearchBody(R"({"filters":{"type":"term"}})"));
}

TEST(Paging, PagesTheResultsFillRoundedUpAndAtLeastOne) {
  // Pages are total divided by limit, rounded up: 11 / 10 gives 2 and 10000 / 7 gives 1429. No
  // results still make one page. A limit of -5 with 3 results gives 3 pages, as a size of 1 would.
  struct Case {
    int64_t total, limit, pages;
  } cases[] = {{0, 10, 1}, {9, 10, 1}, {10, 10, 1}, {11, 10, 2}, {25, 10, 3}, {1, 1, 1},
               {10000, 7, 1429}, {3, -5, 3}};
  for (const Case& c : cases) {
    PageInfo p = GetPageInfo(withTotal(c.total), 2, c.limit, "year");
    EXPECT_EQ(p.TotalPages, c.pages) << c.total << "/" << c.limit;
    EXPECT_EQ(p.TotalResults, c.total);
    // The page asked for is returned as given, even where there is only one page, and so is the
    // limit, -5 included.
    EXPECT_EQ(p.CurrentPage, 2);
    EXPECT_EQ(p.Size, c.limit);
    EXPECT_EQ(p.SortedBy, "year");
  }
}

TEST(Result, ConvertedAndWrittenWithItsKeysInOrder) {
  // Made to differ from the output where it matters: the hits have different parts, one facet has
  // no buckets and one has a number as its key. The 12 results at 5 a page give 3 pages.
  const es::SearchResult res = decode(R"({"took":7,"hits":{"total":{"value":12,"relation":"eq"},)"
      R"("hits":[{"_id":"a","_source":{"title":"Dune <1>","year":1965},)"
      R"("highlight":{"title":["<em>Dune</em> &lt;1&gt;"]}},{"_id":"b","_source":{"year":1}}]},)"
      R"("aggregations":{"tags":{"buckets":[{"key":"sf","doc_count":9},{"key":"classic","doc_count":3}]},)"
      R"("year":{"buckets":[{"key":1965,"doc_count":2}]},"empty":{"buckets":[]}}})");
  // A field asked twice has one entry; one the answer lacks has none.
  V1SearchResult r =
      ConvertESResult(res, "book", 2, 5, "", {"year", "tags", "empty", "tags", "absent"});
  auto text = EncodeV1SearchResult(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"search_time":7,"index":"book","meta":{"page":{"current_page":2,"total_pages":3,)"
            R"("total_results":12,"size":5,"sorted_by":""}},"items":[)"
            R"({"highlight":{"title":["\u003cem\u003eDune\u003c/em\u003e \u0026lt;1\u0026gt;"]},)"
            R"("data":{"title":"Dune <1>","year":1965}},{"highlight":null,"data":{"year":1}}],)"
            R"("facet":{"empty":[],"tags":[)"
            R"({"type":"term","field":"tags","value":"sf","from":0,"to":0,"doc_count":9},)"
            R"({"type":"term","field":"tags","value":"classic","from":0,"to":0,"doc_count":3}],)"
            R"("year":[{"type":"term","field":"year","value":1965,"from":0,"to":0,"doc_count":2}]}})");

  // Without hits the items are an empty list and not null, and a facet the answer lacks leaves an
  // empty object.
  auto none = EncodeV1SearchResult(ConvertESResult(withTotal(0), "book", 1, 10, "", {"tags"}));
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, HasSubstr(R"("total_pages":1,)"));
  EXPECT_THAT(*none, HasSubstr(R"("items":[],"facet":{}})"));
}

// The application is built directly over a store in a temporary directory. The members are
// declared so that it is destroyed before the store, and the store before the directory.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = kvstore::NewTMDB(dir_.path());
    // A fatal failure here ends SetUp and skips the test body, so the store is not dereferenced
    // when it could not be opened.
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    config::Config conf = config::Defaults();
    conf.App.IndexMode = "none";
    app_ = std::make_unique<App>(conf, nullptr, *db_);
  }
  // The path is a fixed text of no meaning: what is asked is decided by the data alone.
  pb::ResponseQuery query(std::string data) {
    pb::RequestQuery req;
    req.set_data(std::move(data));
    req.set_path("/ignored");
    return app_->Query(req);
  }
  testing::TempDir dir_;
  std::unique_ptr<kvstore::DB> db_;
  std::unique_ptr<App> app_;
};

TEST_F(QueryTest, FailuresAnswerTheirCodesWithTheErrorAsValue) {
  // Data that cannot be decoded gives 501. The failures after it, where the envelope was readable,
  // give 500. The error text is in the value and the log stays empty.
  pb::ResponseQuery r = query("not json");
  EXPECT_EQ(r.code(), 501u);
  EXPECT_FALSE(r.value().empty());
  EXPECT_TRUE(r.log().empty());

  r = query(R"({"type":"doc","creator":"c","body":{}})");
  EXPECT_EQ(r.code(), 500u);
  EXPECT_EQ(r.value(), "query type not support: query type=doc");

  r = query(R"({"type":"complex_search","body":{"limit":"ten"}})");
  EXPECT_EQ(r.code(), 500u);
  EXPECT_THAT(r.value(), HasSubstr("V1ComplexSearchBody.limit"));

  // The body has no index name, which is refused with a message of its own and not as an invalid
  // name.
  r = query(R"({"type":"simple_search","body":{"Query":"x"}})");
  EXPECT_EQ(r.code(), 500u);
  EXPECT_EQ(r.value(), "invalid args from multi search");

  // An index name that could widen the search is refused before anything is sent.
  for (std::string_view index : {"*", "book,other", ".hidden", "Upper"}) {
    // The names would reach all indexes, a second one or a hidden one, or break the lower-case
    // rule.
    r = query(fmt::format(R"({{"type":"simple_search","body":{{"Index":"{}","Query":"x"}}}})",
                          index));
    EXPECT_EQ(r.code(), 500u) << index;
    EXPECT_THAT(r.value(), HasSubstr("invalid index name")) << index;
  }
}

// A search whose answer would pass the ceiling is answered with the size error instead, the
// value never built into the answer; an answer of exactly the ceiling goes out whole.
TEST(QueryResponseTest, AnswersOverTheCeilingBecomeTheSizeError) {
  // The sizes below are those of the encoded response, not of the value alone.
  constexpr size_t kCeiling = 1'114'112;
  // Code 0 is left out of the encoding: tag, three-byte length, content.
  const std::string exact(kCeiling - 4, 'r');
  // A short value costs a tag and one length byte, so 12 characters make 14 bytes. Code 500 costs
  // a tag and two bytes, so the last case comes to 3 + 4 more than the ceiling.
  struct Case {
    const char* name;
    QueryAnswer answer;
    size_t size;  // of the answer the search made
    bool fits;
  } cases[] = {
      {"small", {0, R"({"items":[]})"}, 14, true},
      {"exactly the ceiling", {0, exact}, kCeiling, true},
      {"one byte more", {0, exact + "r"}, kCeiling + 1, false},
      // Code 500 takes three bytes more.
      {"an error text too", {500, std::string(kCeiling, 'e')}, kCeiling + 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value = c.answer.Value;
    const uint32_t code = c.answer.Code;
    pb::ResponseQuery r = QueryResponse(c.answer, kCeiling);
    if (c.fits) {
      EXPECT_EQ(r.code(), code);
      EXPECT_EQ(r.value(), value);
      EXPECT_EQ(r.ByteSizeLong(), c.size);
      continue;
    }
    // The replacement has its own code, tells the size the answer would have had, and must itself
    // stay within the ceiling.
    EXPECT_EQ(r.code(), abci::CodeTypeAnswerTooLarge);
    EXPECT_EQ(r.log(), fmt::format("the answer of {} bytes passes the limit of 1114112 bytes "
                                   "(abci_max_response_bytes); ask for fewer results",
                                   c.size));
    EXPECT_TRUE(r.value().empty());
    EXPECT_LE(r.ByteSizeLong(), kCeiling);
  }
}

// The application holds its answers to the ceiling it is configured with: an error text that
// echoes a long query type passes the smallest ceiling allowed, not the default one.
TEST_F(QueryTest, TheApplicationHoldsItsAnswersToTheConfiguredCeiling) {
  // Long enough that the error text, which repeats the type, passes 1,114,112 bytes.
  const std::string type(1'200'000, 't');
  const std::string data = R"({"type":")" + type + R"(","body":{}})";
  // The failure is logged with the whole text; keep it out of the test's output.
  log::Process().SetLevel(log::Level::Panic);
  // Under the default ceiling the whole text comes back, which shows that the length by itself is
  // no error.
  pb::ResponseQuery r = query(data);
  EXPECT_EQ(r.code(), 500u);
  EXPECT_EQ(r.value(), "query type not support: query type=" + type);

  config::Config conf = config::Defaults();
  conf.App.IndexMode = "none";
  conf.App.ABCIMaxResponseBytes = config::kMinABCIResponseBytes;
  // A second application on the same store, differing only in its ceiling.
  App small(conf, nullptr, *db_);
  pb::RequestQuery req;
  req.set_data(data);
  r = small.Query(req);
  // The log level belongs to the process, so it is raised again for later tests. The checks above
  // are not fatal, so this line is reached even when they fail.
  log::Process().SetLevel(log::Level::Info);
  EXPECT_EQ(r.code(), abci::CodeTypeAnswerTooLarge);
  EXPECT_THAT(r.log(), HasSubstr("passes the limit of 1114112 bytes"));
  EXPECT_TRUE(r.value().empty());
}

}  // namespace
}  // namespace norvask::app
