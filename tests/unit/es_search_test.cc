// The search layer: JSON forms of the query builder, filter records, the faceted query, and the
// requests the searches send to a scripted peer (paths, parameters, bodies, refusals and the
// outcomes and log lines of failures).

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "es/client.h"
#include "es/search.h"
#include "es_test_util.h"
#include "json/reader.h"

// Records are written with designated initializers; the fields left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace norvask::es {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeNode;
using testing::LogCapture;
using testing::ReceivedRequest;

// ---- query builder ---------------------------------------------------------------------------

TEST(BoolQueryContainer, EveryOperationWritesItsFormIntoItsList) {
  using Build = std::function<void(BoolQueryContainer&)>;
  // Each case starts from an empty container, applies `build` and compares the complete text of
  // the query, so key order, number spelling and the absence of spaces are all part of what is
  // checked. A change in how a clause is written shows up here even when the JSON would mean the
  // same.
  struct Case {
    std::string name;
    // The Add calls can be chained, but the container they hand back is dropped here; what counts
    // is what the calls did to the container passed in.
    Build build;
    std::string json;
  };
  // Three kinds of value in one list, so a terms clause has to write each in its own JSON form:
  // `["a",2,true]`.
  const std::vector<AnyValue> abc = {AnyValue::String("a"), AnyValue::Int(2), AnyValue::Bool(true)};
  // Three rules run through the expected texts. A clause list that is empty leaves out its key, a
  // list with one clause is written as a bare object, and a list with two or more is written as an
  // array. Code that adds or drops a clause can therefore change the shape of the JSON, not just
  // its length.
  const Case cases[] = {
      {"empty", [](auto&) {}, R"({"bool":{}})"},
      {"one must match is an object",
       [](auto& c) { c.AddMustMatch("title", AnyValue::String("solar")); },
       R"({"bool":{"must":{"match":{"title":{"query":"solar"}}}}})"},
      {"two must clauses are an array",
       [](auto& c) {
         // The second clause turns `must` from an object into an array; the clauses keep the order
         // of the calls.
         c.AddMustMatch("title", AnyValue::String("solar")).AddMustTerm("n", AnyValue::Int(5));
       },
       R"({"bool":{"must":[{"match":{"title":{"query":"solar"}}},{"term":{"n":5}}]}})"},
      {"should match and term",
       [](auto& c) {
         // A null value is written as `null` and still makes a clause; it doesn't mean "skip this
         // one". The match form wraps its value in `query`, while the term form puts it straight
         // under the field name.
         c.AddShouldMatch("a", AnyValue::Null()).AddShouldTerm("b", AnyValue::Double(1.5));
       },
       R"({"bool":{"should":[{"match":{"a":{"query":null}}},{"term":{"b":1.5}}]}})"},
      {"filter term", [](auto& c) { c.AddFilterTerm("tag", AnyValue::Bool(false)); },
       R"({"bool":{"filter":{"term":{"tag":false}}}})"},
      {"terms in each list",
       [&](auto& c) {
         // An empty list of terms still adds a clause, `{"terms":{"f":[]}}`, unlike the geo filter
         // below, which adds nothing when its distance is empty. Three values in one terms clause
         // count as one clause, so each list stays an object.
         c.AddMustTerms("m", abc).AddShouldTerms("s", abc).AddFilterTerms("f", {});
       },
       R"({"bool":{"must":{"terms":{"m":["a",2,true]}},"filter":{"terms":{"f":[]}},)"
       R"("should":{"terms":{"s":["a",2,true]}}}})"},
      {"terms with a boost beside the field",
       [&](auto& c) {
         // The boost is a key next to the field name inside `terms`, not inside the field. A whole
         // number is written without a fraction: 2 gives `2`, and 0.5 gives `0.5`.
         c.AddMustTermsBoost("m", abc, 2).AddShouldTermsBoost("s", {AnyValue::Int(1)}, 0.5);
       },
       R"({"bool":{"must":{"terms":{"m":["a",2,true],"boost":2}},)"
       R"("should":{"terms":{"s":[1],"boost":0.5}}}})"},
      {"ranges with a missing bound",
       [](auto& c) {
         // An open end is passed as null and stays in the text as `null`. Both include flags are
         // written as true whichever bound is missing, so the bounds that are given count as part
         // of the range.
         c.AddMustRange("n", AnyValue::Null(), AnyValue::Int(20))
             .AddShouldRange("d", AnyValue::String("2020-01-01"), AnyValue::Null());
       },
       R"({"bool":{"must":{"range":{"n":{"from":null,"to":20,"include_lower":true,)"
       R"("include_upper":true}}},"should":{"range":{"d":{"from":"2020-01-01","to":null,)"
       R"("include_lower":true,"include_upper":true}}}}})"},
      {"prefix in its long form", [](auto& c) { c.AddPrefixQuery("title", "sol", 1.5); },
       R"({"bool":{"should":{"prefix":{"title":{"value":"sol","boost":1.5}}}}})"},
      {"geo distance", [](auto& c) { c.AddFilterGeo("loc", "2km", 52.5, 13.4); },
       R"({"bool":{"filter":{"geo_distance":{"loc":{"lat":52.5,"lon":13.4},"distance":"2km"}}}})"},
      {"geo distance without a distance adds nothing",
       [](auto& c) { c.AddFilterGeo("loc", "", 52.5, 13.4); }, R"({"bool":{}})"},
      {"polygon point is longitude first",
       [](auto& c) { c.AddFilterPolygonPoint("area", 52.5, 13.4); },
       R"({"bool":{"filter":{"geo_shape":{"area":{"shape":{"type":"point",)"
       R"("coordinates":[13.4,52.5]},"relation":"intersects"}}}}})"},
      {"given queries keep their order",
       [](auto& c) {
         // The calls that take a list append to what is there. The last call, with an empty list,
         // leaves the two must clauses as they were: it neither clears them nor adds an empty
         // entry.
         c.AddMustQuery({TermQuery("a", AnyValue::Int(1)), TermQuery("b", AnyValue::Int(2))})
             .AddShouldQuery({MatchQuery("c", AnyValue::String("x"))})
             .AddFilter({IdsQuery({"1", "2"})})
             .AddMustQuery({});
       },
       R"({"bool":{"must":[{"term":{"a":1}},{"term":{"b":2}}],"filter":{"ids":{"values":)"
       R"(["1","2"]}},"should":{"match":{"c":{"query":"x"}}}}})"},
      {"lists come out in a fixed order whatever the order of the calls",
       [](auto& c) {
         // The calls go should, filter, must, then must_not, while the text reads must, must_not,
         // filter, should. The order follows the kind of list, so equal queries built in different
         // ways give equal text.
         c.AddShouldTerm("s", AnyValue::Int(1))
             .AddFilterTerm("f", AnyValue::Int(1))
             .AddMustTerm("m", AnyValue::Int(1));
         // Pushed straight into the query behind the container, since the list is reachable
         // through `BQ`. The clause appears in the output just like those added by the container's
         // own calls.
         c.BQ->MustNot.push_back(TermQuery("n", AnyValue::Int(1)));
       },
       R"({"bool":{"must":{"term":{"m":1}},"must_not":{"term":{"n":1}},)"
       R"("filter":{"term":{"f":1}},"should":{"term":{"s":1}}}})"},
      {"the same field any number of times, text escaped",
       [](auto& c) {
         c.AddMustTerm("t", AnyValue::String("<a&b>")).AddMustTerm("t", AnyValue::String(""));
       },
       R"({"bool":{"must":[{"term":{"t":"\u003ca\u0026b\u003e"}},{"term":{"t":""}}]}})"},
  };
  // A new container for each case keeps clauses from leaking from one into the next.
  for (const Case& c : cases) {
    BoolQueryContainer container;
    c.build(container);
    EXPECT_EQ(container.GetBoolQuery()->SourceText(), c.json) << c.name;
  }
}

// The queries handed out share the container's clauses and build their text when asked. Both are
// taken while the container is still empty, yet both show the clause added afterwards. A version
// that copied the clauses in GetNestedQuery or GetBoolQuery would fail on the later checks.
TEST(BoolQueryContainer, ReturnedQueriesShowClausesAddedLater) {
  BoolQueryContainer c;
  const QueryPtr nested = c.GetNestedQuery("authors");
  const QueryPtr plain = c.GetBoolQuery();
  EXPECT_EQ(nested->SourceText(), R"({"nested":{"query":{"bool":{}},"path":"authors"}})");
  c.AddMustMatch("authors.name", AnyValue::String("ann"));
  EXPECT_EQ(nested->SourceText(),
            R"({"nested":{"query":{"bool":{"must":{"match":{"authors.name":{"query":"ann"}}}}},)"
            R"("path":"authors"}})");
  EXPECT_EQ(plain->SourceText(), R"({"bool":{"must":{"match":{"authors.name":{"query":"ann"}}}}})");
}

// The opposite rule holds for the arguments: the list of terms is copied during the call. The
// value pushed into `terms` afterwards must not reach the query, so a caller may reuse or change
// its list freely.
TEST(BoolQueryContainer, TermsKeepTheirOwnCopyOfTheList) {
  BoolQueryContainer c;
  std::vector<AnyValue> terms = {AnyValue::String("a")};
  c.AddFilterTerms("tag", terms);
  terms.push_back(AnyValue::String("b"));
  EXPECT_EQ(c.GetBoolQuery()->SourceText(), R"({"bool":{"filter":{"terms":{"tag":["a"]}}}})");
}

// The two coordinates are written in index order with no swapping. The swap to longitude first is
// done by AddFilterPolygonPoint, which takes latitude before longitude; code that fills this
// struct directly has to put them in order itself. Small numbers use the short exponent, `1e-7`
// and not `1e-07`.
TEST(GeoShapePointFilter, WritesThePointAsGiven) {
  GeoShapePointFilter f;
  f.FieldName = "area";
  f.Coordinates[0] = -0.5;
  f.Coordinates[1] = 1e-7;
  EXPECT_EQ(f.SourceText(), R"({"geo_shape":{"area":{"shape":{"type":"point",)"
                            R"("coordinates":[-0.5,1e-7]},"relation":"intersects"}}})");
}

// A value is held as finished JSON text in `json`, so these checks fix the exact spelling that
// later ends up in the queries.
TEST(AnyValue, KeepsOneCompactJSONValue) {
  EXPECT_EQ(AnyValue::String("a\"b\n").json, R"("a\"b\n")");
  // This number is -(2^53 + 1), the first one past the range where a double holds each whole
  // number. Passing it through a double would give ...992, so the check proves integers are
  // written directly.
  EXPECT_EQ(AnyValue::Int(-9007199254740993).json, "-9007199254740993");
  EXPECT_EQ(AnyValue::Double(1e21).json, "1e+21");
  // JSON has no spelling for NaN, so it becomes `null` and the query around it stays valid JSON.
  EXPECT_EQ(AnyValue::Double(std::numeric_limits<double>::quiet_NaN()).json, "null");
  // Raw drops the blanks between tokens but leaves the tokens alone: `1.50` keeps its trailing
  // zero, and the blanks and the escaped quote inside strings survive. A step that removed blanks
  // without tracking strings and escapes would damage the key `a b`.
  EXPECT_EQ(AnyValue::Raw(" { \"a b\" : [ 1.50 , \"x \\\" y\" ] } ").json,
            R"({"a b":[1.50,"x \" y"]})");
  // Text that doesn't parse, and empty text, both turn into `null` without an error, so a caller
  // can't tell them from a real null afterwards.
  EXPECT_EQ(AnyValue::Raw("{oops").json, "null");
  EXPECT_EQ(AnyValue::Raw("").json, "null");
}

// ---- filters ---------------------------------------------------------------------------------

std::string filterJSON(const Filter& f) {
  // Gives the text WriteFilter produces for one filter, so that the tests below can compare it
  // whole.
  json::Writer w;
  WriteFilter(w, f);
  return w.Take();
}

// Parses the text and reads the list from its root. The name passed to ReadFilters is the path
// that error messages start from; for a bad `type` it grows to `V1ComplexSearchBody.filters.type`.
// Failures of the parser and of the reader come back through the same Result. The parser is one
// per thread and is used again by later calls.
Result<std::vector<Filter>> readFilters(std::string_view text) {
  thread_local json::Parser parser;
  auto root = parser.Parse(text);
  if (!root) return std::unexpected(root.error());
  return ReadFilters(*root, "V1ComplexSearchBody.filters");
}

// A filter is written with its six keys even when nothing is set. An empty Value comes out as
// `null`, since writing it as it stands would leave the key without a value.
TEST(Filter, WritesAllSixKeys) {
  EXPECT_EQ(filterJSON({}),
            R"({"type":"","field":"","value":null,"from":0,"to":0,"doc_count":0})");
  // The initializers are in the order type, field, value, from, to, doc_count. The value is JSON
  // text, so a string carries its own quotes: `"space"` with the quotes, not the bare word.
  EXPECT_EQ(filterJSON({"term", "tag", R"("space")", 0, 0, 7}),
            R"({"type":"term","field":"tag","value":"space","from":0,"to":0,"doc_count":7})");
  EXPECT_EQ(filterJSON({"range", "n", "null", 1.5, 20, 0}),
            R"({"type":"range","field":"n","value":null,"from":1.5,"to":20,"doc_count":0})");
}

// Reading is lenient about names and strict about kinds. Keys match whatever their case (`TYPE`,
// `Field`), the unknown key `x` is skipped, and a null element still takes its place in the list
// as a filter with default fields, which is why five entries are expected.
TEST(Filter, ReadsWithTheNodesRulesAndWritesBackWhatItRead) {
  auto f = readFilters(R"([{"TYPE":"term","Field":"tag","value":"space","doc_count":7,"x":1},
                           null,
                           {"type":"range","field":"n","from":-1,"to":2.5,"value":null},
                           {"type":"term","field":"n","value":12.0},
                           {"type":"term","field":"o","value":{"b":[1,"<"],"a":true,"b":2}}])");
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->size(), 5u);
  EXPECT_EQ(filterJSON((*f)[0]),
            R"({"type":"term","field":"tag","value":"space","from":0,"to":0,"doc_count":7})");
  EXPECT_EQ(filterJSON((*f)[1]),
            R"({"type":"","field":"","value":null,"from":0,"to":0,"doc_count":0})");
  EXPECT_EQ(filterJSON((*f)[2]),
            R"({"type":"range","field":"n","value":null,"from":-1,"to":2.5,"doc_count":0})");
  // A value of any kind is re-encoded as a decoded untyped value is: numbers as floats, object
  // keys sorted, the last of repeated keys kept.
  EXPECT_EQ((*f)[3].Value, "12");
  // The key `b` is given first as `[1,"<"]` and then as 2: the 2 stays, and `a` moves ahead of it.
  EXPECT_EQ((*f)[4].Value, R"({"a":true,"b":2})");

  // A null in place of the whole list is read as an empty list and not as an error.
  auto none = readFilters("null");
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

// The message names the kind of JSON found, the path to it and the type wanted. If the list itself
// is of the wrong kind, the type is the list type; if an element is, the type is the element type
// with the same path. A fractional number for the whole-number field `doc_count` is also quoted in
// the message, as `number 1.5`.
TEST(Filter, ValuesOfTheWrongKindAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"term"})",
       "json: cannot unmarshal object into Go struct field V1ComplexSearchBody.filters of type "
       "[]es.Filter"},
      {R"(["term"])",
       "json: cannot unmarshal string into Go struct field V1ComplexSearchBody.filters of type "
       "es.Filter"},
      {R"([{"type":1}])",
       "json: cannot unmarshal number into Go struct field V1ComplexSearchBody.filters.type of "
       "type string"},
      {R"([{"from":"1"}])",
       "json: cannot unmarshal string into Go struct field V1ComplexSearchBody.filters.from of "
       "type float64"},
      {R"([{"doc_count":1.5}])",
       "json: cannot unmarshal number 1.5 into Go struct field "
       "V1ComplexSearchBody.filters.doc_count of type int64"},
  };
  for (const auto& [text, message] : cases) {
    auto f = readFilters(text);
    ASSERT_FALSE(f) << text;
    EXPECT_EQ(f.error().Message(), message) << text;
  }
}

// ---- the faceted query -----------------------------------------------------------------------

constexpr std::string_view kKeyword = R"({"multi_match":{"query":"solar","fields":["title"]}})";

// Each field gives one entry in `filter`. A field with one value is written as the bare match or
// range; a field with more wraps them in a bool query with `should` and `minimum_should_match` 1,
// so one of them is enough. The keyword query stays alone in `must`.
TEST(AdvanceQuery, FiltersNarrowAcrossFieldsAndWidenWithinOne) {
  struct Case {
    std::string name;
    std::vector<Filter> filters;
    std::string json;
  };
  // The value is JSON text and goes into the match query as it is, so the quotes belong to it.
  const Filter space{"term", "tag", R"("space")"};
  const Filter sun{"term", "tag", R"("sun")"};
  // A range takes its bounds from the two numbers, 10 and 20, and its value plays no part in the
  // query.
  const Filter cheap{"range", "price", "null", 10, 20};
  // The expected texts are fmt patterns: `{{` and `}}` stand for one brace each, and the lone `{}`
  // receives the keyword query.
  const Case cases[] = {
      {"no filters", {}, fmt::format(R"({{"bool":{{"must":{}}}}})", kKeyword)},
      {"one term is a match query",
       {space},
       fmt::format(R"({{"bool":{{"must":{},"filter":{{"match":{{"tag":{{"query":"space"}}}}}}}}}})",
                   kKeyword)},
      {"a term and a range must both match",
       {space, cheap},
       fmt::format(R"({{"bool":{{"must":{},"filter":[{{"match":{{"tag":{{"query":"space"}}}}}},)"
                   R"({{"range":{{"price":{{"from":10,"to":20,"include_lower":true,)"
                   R"("include_upper":true}}}}}}]}}}})",
                   kKeyword)},
      {"values of one field are alternatives, fields in first-seen order",
       {space, cheap, sun},
       fmt::format(R"({{"bool":{{"must":{},"filter":[{{"bool":{{"should":[)"
                   R"({{"match":{{"tag":{{"query":"space"}}}}}},)"
                   R"({{"match":{{"tag":{{"query":"sun"}}}}}}],"minimum_should_match":1}}}},)"
                   R"({{"range":{{"price":{{"from":10,"to":20,"include_lower":true,)"
                   R"("include_upper":true}}}}}}]}}}})",
                   kKeyword)},
      {"interleaved fields: each gathers its values in order, fields in first-seen order",
       {space, {"range", "price", "null", 1, 2}, sun, {"term", "genre", R"("sf")"},
        {"range", "price", "null", 3, 4}, {"term", "tag", R"("moon")"}},
       fmt::format(R"({{"bool":{{"must":{},"filter":[{{"bool":{{"should":[)"
                   R"({{"match":{{"tag":{{"query":"space"}}}}}},)"
                   R"({{"match":{{"tag":{{"query":"sun"}}}}}},)"
                   R"({{"match":{{"tag":{{"query":"moon"}}}}}}],"minimum_should_match":1}}}},)"
                   R"({{"bool":{{"should":[)"
                   R"({{"range":{{"price":{{"from":1,"to":2,"include_lower":true,)"
                   R"("include_upper":true}}}}}},)"
                   R"({{"range":{{"price":{{"from":3,"to":4,"include_lower":true,)"
                   R"("include_upper":true}}}}}}],"minimum_should_match":1}}}},)"
                   R"({{"match":{{"genre":{{"query":"sf"}}}}}}]}}}})",
                   kKeyword)},
      {"names are compared exactly: the empty name and another case are fields of their own",
       {{"term", "", "1"}, {"term", "Tag", "1"}, {"term", "tag", "1"}, {"term", "", "2"}},
       fmt::format(R"({{"bool":{{"must":{},"filter":[{{"bool":{{"should":[)"
                   R"({{"match":{{"":{{"query":1}}}}}},{{"match":{{"":{{"query":2}}}}}}],)"
                   R"("minimum_should_match":1}}}},)"
                   R"({{"match":{{"Tag":{{"query":1}}}}}},{{"match":{{"tag":{{"query":1}}}}}}]}}}})",
                   kKeyword)},
      {"a term without a value matches null",
       {{"term", "tag", ""}},
       fmt::format(R"({{"bool":{{"must":{},"filter":{{"match":{{"tag":{{"query":null}}}}}}}}}})",
                   kKeyword)},
  };
  for (const Case& c : cases) {
    auto q = AdvanceQuery("solar", {"title"}, c.filters);
    ASSERT_TRUE(q) << c.name << ": " << q.error().Message();
    // The first dereference opens the Result, the second follows the query pointer inside it.
    EXPECT_EQ((*q)->SourceText(), c.json) << c.name;
  }
}

// As many filters as a search may hold, spread over many fields in a scattered order: the
// fields still come out in the order they first appear, each with its values in order.
TEST(AdvanceQuery, ManyFieldsKeepFirstSeenOrder) {
  // 7919 leaves 119 when divided by 300, and 119 shares no factor with 300, so the first 300
  // filters hit each field once, in the order 0, 119, 238, 57 and so on. The remaining 724 repeat
  // that order: 124 fields end up with four values and 176 with three. Field 0, for example, gets
  // the values 0, 300, 600 and 900.
  constexpr int kFilters = 1024, kFields = 300;
  std::vector<Filter> filters;
  std::vector<int> firstSeen;
  std::map<int, std::vector<int>> values;  // field number to its values in order
  for (int i = 0; i < kFilters; ++i) {
    const int field = (i * 7919) % kFields;
    filters.push_back({"term", fmt::format("f{}", field), std::to_string(i)});
    // The test has to come before the push: looking up a new field creates an empty list, and that
    // emptiness is the sign that the field is seen for the first time.
    if (values[field].empty()) firstSeen.push_back(field);
    values[field].push_back(i);
  }
  // Opens the outer object, the bool object and the filter array; the text appended after the loop
  // closes them in reverse.
  std::string want = fmt::format(R"({{"bool":{{"must":{},"filter":[)", kKeyword);
  // Walks the fields in first-seen order rather than over the map, which would give them in
  // numeric order and so a different text.
  for (size_t n = 0; n < firstSeen.size(); ++n) {
    const int field = firstSeen[n];
    std::vector<std::string> matches;
    for (int v : values[field]) {
      matches.push_back(fmt::format(R"({{"match":{{"f{}":{{"query":{}}}}}}})", field, v));
    }
    want += n ? "," : "";
    want += matches.size() == 1 ? matches[0]
                                : fmt::format(R"({{"bool":{{"should":[{}],"minimum_should_match":1}}}})",
                                              fmt::join(matches, ","));
  }
  // A plain string and not an fmt pattern, so the braces are not doubled.
  want += "]}}";
  auto q = AdvanceQuery("solar", {"title"}, filters);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ((*q)->SourceText(), want);
}

// Types are compared exactly: another case, a plural and the empty type are all refused. The valid
// filter in front doesn't help, since one bad type fails the whole query. The message repeats the
// type as given, so the empty one leaves two blanks in a row.
TEST(AdvanceQuery, OnlyTermAndRangeAreFilterTypes) {
  for (const std::string type : {"Term", "terms", "RANGE", ""}) {
    auto q = AdvanceQuery("solar", {"title"}, {{"term", "tag", R"("a")"}, {type, "tag"}});
    ASSERT_FALSE(q) << type;
    EXPECT_EQ(q.error().Message(), "invalid filter type: " + type + " from multi search");
  }
}

// ---- the keyword search body -----------------------------------------------------------------

TEST(SearchBody, HighlightPagingFacetsAndSort) {
  // The first check moves to the second page, from 10 with size 10, and asks for one facet. Each
  // facet becomes a terms aggregation named after its field with size 5, and the highlight tags
  // are escaped like any other text.
  const QueryPtr q = MultiMatchQuery("solar", {"title", "body"});
  EXPECT_EQ(SearchBody(*q, 10, 10, "", {"tag"}),
            R"({"query":{"multi_match":{"query":"solar","fields":["title","body"]}},)"
            R"("highlight":{"pre_tags":["\u003cspan\u003e"],"post_tags":["\u003c/span\u003e"],)"
            R"("fields":{"*":{}}},"from":10,"size":10,)"
            R"("aggregations":{"tag":{"terms":{"field":"tag","size":5}}}})");

  // Sorted descending by the given field; no facets; paging passed on as given.
  const QueryPtr empty = MultiMatchQuery("", {});
  // Negative paging isn't corrected at this level: -3 and 0 go out unchanged. Empty facets leave
  // out `aggregations` and an empty sort field leaves out `sort`, but an empty list of search
  // fields is still written as `[]`.
  EXPECT_EQ(SearchBody(*empty, -3, 0, "price", {}),
            R"({"query":{"multi_match":{"query":"","fields":[]}},)"
            R"("highlight":{"pre_tags":["\u003cspan\u003e"],"post_tags":["\u003c/span\u003e"],)"
            R"("fields":{"*":{}}},"from":-3,"size":0,"sort":[{"price":{"order":"desc"}}]})");

  // A field named twice gives one aggregation.
  EXPECT_THAT(SearchBody(*q, 0, 10, "", {"tag", "n", "tag"}),
              HasSubstr(R"("aggregations":{"n":{"terms":{"field":"n","size":5}},)"
                        R"("tag":{"terms":{"field":"tag","size":5}}})"));
}

// ---- requests to a scripted peer -------------------------------------------------------------

constexpr std::string_view kEmptyAnswer =
    R"({"took":3,"timed_out":false,"hits":{"total":{"value":0,"relation":"eq"},"hits":[]}})";

// Gives a ready client that talks only to `node`, which must stay alive while requests are sent.
// Compression is off because the tests compare request bodies as plain text. Init is checked with
// EXPECT, since the ASSERT macros can't be used in a function that returns a value.
std::shared_ptr<Client> clientOf(const FakeNode& node) {
  Config c;
  c.Hosts = {node.HostPort()};
  c.RetryTimes = 1;
  c.IsSetGzip = false;
  auto client = NewClient(std::move(c));
  EXPECT_TRUE(client->Init());
  return client;
}

// A script that gives the same reply to each request, whatever it asks. Status and body are
// captured by value, so the script doesn't depend on the caller's strings.
FakeNode::Script answer(int status, std::string body) {
  return [status, body](const ReceivedRequest&) { return FakeNode::Reply(status, body); };
}

// The reason is placed between quotes without escaping, so it must not hold quotes or backslashes.
// The `status` in the body is fixed at 404; the HTTP status is chosen separately in `answer`,
// which lets a test pair this body with a 400.
std::string missingIndexBody(std::string_view reason) {
  return fmt::format(R"({{"error":{{"root_cause":[],"type":"index_not_found_exception",)"
                     R"("reason":"{}","index":"gone"}},"status":404}})",
                     reason);
}

// The message part of a log line written with `msg`.
std::string msgField(std::string_view msg) { return "msg=" + GoQuote(msg); }

// The names cover upper case, a list, a wildcard, `_all`, a slash, a leading dash and `#`. The
// check has to come before the request is built because the name becomes part of the path, where
// such a name could reach other indices or another endpoint.
TEST(Searches, InvalidIndexNamesAreRefusedBeforeAnythingIsSent) {
  FakeNode node(answer(200, std::string(kEmptyAnswer)));
  auto client = clientOf(node);
  for (const std::string index : {"Books", "a,b", "*", "_all", "x/y", "-x", "b#1"}) {
    const std::string want = "invalid index name: " + index;
    BoolQueryClause bq;
    bq.IndexName = index;
    EXPECT_EQ(client->BoolQueryDocument(bq).error().Message(), want);
    // The first clause is fine and the second is not: one bad name refuses the whole batch, so no
    // part of it is sent.
    EXPECT_EQ(client->MultiBoolQueryDocument({BoolQueryClause{.IndexName = "ok"}, bq})
                  .error()
                  .Message(),
              want);
    EXPECT_EQ(client->IDQueryDocument({.IndexName = index, .IDs = {"1"}}).error().Message(),
              want);
    EXPECT_EQ(client->V1Search(index, {"t"}, "k", 0, 10, "", {}).error().Message(), want);
    // The filter type `bad` would be refused too, but the message is about the index, which shows
    // that the name is checked first.
    EXPECT_EQ(client->V1AdvanceSearch(index, {"t"}, "k", 0, 10, "", {}, {{"bad"}})
                  .error()
                  .Message(),
              want);
  }
  // The peer would have answered with a good response, so an empty request list is the proof that
  // the refusals happened on this side.
  EXPECT_THAT(node.Requests(), IsEmpty());
}

TEST(Searches, ArgumentRefusalsSendNothing) {
  FakeNode node(answer(200, std::string(kEmptyAnswer)));
  auto client = clientOf(node);
  LogCapture logs;
  EXPECT_EQ(client->MultiBoolQueryDocument({}).error().Message(),
            "invalid args from multi search");
  // An empty index has its own message here and isn't reported as an invalid index name.
  EXPECT_EQ(client->V1Search("", {}, "k", 0, 10, "", {}).error().Message(),
            "invalid args from multi search");
  // The empty index is refused before the filters are looked at.
  EXPECT_EQ(client->V1AdvanceSearch("", {}, "k", 0, 10, "", {}, {{"bad"}}).error().Message(),
            "invalid args from multi search");
  // The first filter is accepted and the second stops the search. The message names the type that
  // failed, not its position.
  EXPECT_EQ(
      client->V1AdvanceSearch("books", {}, "k", 0, 10, "", {}, {{"term", "a"}, {"terms", "b"}})
          .error()
          .Message(),
      "invalid filter type: terms from multi search");

  IDQueryClause ids{.IndexName = "books"};
  // One ID above the limit: 10001 where the message allows 10000. Repeated IDs count too, as these
  // are all `x`.
  ids.IDs.resize(kMaxIDs + 1, "x");
  EXPECT_EQ(client->IDQueryDocument(ids).error().Message(),
            "invalid argument: at most 10000 doc_ids");
  EXPECT_THAT(node.Requests(), IsEmpty());
  // Refused arguments leave no log line, in contrast to failed requests, which are logged as well
  // as returned.
  EXPECT_THAT(logs.Text(), IsEmpty());
}

// Checks that the arguments reach the right places in the request. The expected bodies are built
// with SearchBody and AdvanceQuery, whose exact text is fixed by the tests above, so a mistake
// inside those two would show up there and not here.
TEST(V1Search, SendsTheKeywordSearchBody) {
  FakeNode node(answer(200, std::string(kEmptyAnswer)));
  auto client = clientOf(node);
  auto r = client->V1Search("articles", {"title", "body"}, "solar", 10, 10, "", {"tag"});
  ASSERT_TRUE(r) << r.error().Message();
  // The 3 is the `took` of the scripted answer, so the response was really decoded.
  EXPECT_EQ(r->TookInMillis, 3);

  auto a = client->V1AdvanceSearch("articles", {"title"}, "solar", 0, 5, "price", {},
                                   {{"term", "tag", R"("space")"}});
  ASSERT_TRUE(a) << a.error().Message();

  // The two calls ran one after the other, so the first request belongs to V1Search and the second
  // to V1AdvanceSearch. Both use the same path and differ only in the body.
  const auto reqs = node.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/articles/_search");
  EXPECT_EQ(reqs[0].body, SearchBody(*MultiMatchQuery("solar", {"title", "body"}), 10, 10, "",
                                     {"tag"}));
  EXPECT_EQ(reqs[1].target, "/articles/_search");
  EXPECT_EQ(reqs[1].body,
            SearchBody(**AdvanceQuery("solar", {"title"}, {{"term", "tag", R"("space")"}}), 0, 5,
                       "price", {}));
}

// The error text is put together from the HTTP status, the reason and the type in the answer. The
// caller gets it bare, while the log line adds the index and keyword. A missing index is an
// ordinary failure here, whereas BoolQueryDocument can turn it into an empty outcome.
TEST(V1Search, FailuresAreLoggedAndReturned) {
  FakeNode node(answer(404, missingIndexBody("no such index [gone]")));
  auto client = clientOf(node);
  LogCapture logs;
  const std::string want =
      "es: HTTP 404 Not Found: no such index [gone] [type=index_not_found_exception]";
  auto r = client->V1Search("gone", {"t"}, "solar", 0, 10, "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), want);
  auto a = client->V1AdvanceSearch("gone", {"t"}, "solar", 0, 10, "", {}, {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), want);
  // Both searches log under the same tag with the same index and keyword, so two failures give two
  // equal lines.
  EXPECT_EQ(
      logs.Find("error", msgField("_V1Search_fail||index=gone||keyword=solar||err=" + want))
          .size(),
      2u);

  // An answer that is not a search response is a failure too.
  FakeNode garbage(answer(200, "[1,2]"));
  // The answer has status 200 and is valid JSON, but it is an array where a response object is
  // needed.
  EXPECT_FALSE(clientOf(garbage)->V1Search("x", {"t"}, "k", 0, 10, "", {}));
}

// A negative start becomes 0, a size of zero or less becomes 10, and a size above 10000 is cut to
// 10000; 10000 itself passes. So -5 and 0 go out as 0 and 10, and 7 and 20000 as 7 and 10000.
TEST(BoolQueryDocument, NormalisesPagingAndSendsDefaults) {
  FakeNode node(answer(200, std::string(kEmptyAnswer)));
  auto client = clientOf(node);
  LogCapture logs(log::Level::Info);
  struct Case {
    int64_t from, size;
    std::string paging;
  };
  const Case cases[] = {
      {-5, 0, R"("from":0,"size":10)"},
      {0, -1, R"("from":0,"size":10)"},
      {7, 20000, R"("from":7,"size":10000)"},
      {1, 10000, R"("from":1,"size":10000)"},
  };
  for (const Case& c : cases) {
    auto r = client->BoolQueryDocument({.IndexName = "books", .From = c.from, .Size = c.size});
    ASSERT_TRUE(r) << r.error().Message();
    // Two layers: the Result says whether the search worked, and the optional inside says whether
    // there is a response at all. Callers need both checks before they read the hits.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->TotalHitsValue(), 0);
  }
  const auto reqs = node.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/books/_search?pretty=false&search_type=query_then_fetch");
    // The clause sets only the index and the paging; `explain` and `_source` are written out with
    // their defaults instead of being left to the server.
    EXPECT_EQ(reqs[i].body, R"({"query":{"bool":{}},)" + cases[i].paging +
                                R"(,"explain":false,"_source":true})");
  }
  // One line per search, with the query but not the paging, which is why the four lines are equal.
  // The line break at the end belongs to the message and is quoted with it.
  EXPECT_EQ(logs.Find("info", msgField("norvask_eslib_query_BoolQueryDocument_out||"
                                       "indexName=books||query={\"query\":{\"bool\":{}}}\n"))
                .size(),
            4u);
}

// Besides adding `explain` to the body, NeedExplain switches `pretty` to true in the path. The
// filter paths are joined with a comma, sent as `%2C`, and the blank in the routing value is sent
// as `+`.
TEST(BoolQueryDocument, SendsEveryOptionOfTheClause) {
  FakeNode node(answer(200, std::string(kEmptyAnswer)));
  auto client = clientOf(node);
  LogCapture logs(log::Level::Info);
  BoolQueryContainer c;
  c.AddMustTerm("tag", AnyValue::String("space"));
  BoolQueryClause clause{
      .IndexName = "books",
      .Container = c,
      .Fields = {"title", "n"},
      .FilterPath = {"hits.hits._id", "took"},
      .From = 2,
      .Size = 3,
      .NeedExplain = true,
      .SearchType = "dfs_query_then_fetch",
      .MinScore = 0.5,
      .Routing = "r 1",
      .SortDescByField = "n",
      .SortAscByField = "title.keyword",
      .Sorter = {{R"({"_score":{"order":"asc"}})"}},
      .Preference = "_local",
      .Timeout = std::chrono::milliseconds(1500),
  };
  ASSERT_TRUE(client->BoolQueryDocument(clause));
  // The second search drops three options. An empty field name adds no sort entry, and a minimum
  // score of 0 counts as not set, so the key disappears instead of being sent as 0.
  clause.Sorter.clear();
  clause.MinScore = 0;
  clause.SortAscByField.clear();
  ASSERT_TRUE(client->BoolQueryDocument(clause));

  const auto reqs = node.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target,
            "/books/_search?pretty=true&search_type=dfs_query_then_fetch"
            "&filter_path=hits.hits._id%2Ctook&routing=r+1&preference=_local");
  // The sort entries come in a fixed order: the given sorters first, then the descending field,
  // then the ascending one. Earlier entries decide first, so changing this order changes the
  // ranking. The timeout is written in milliseconds, `1500ms`, not as 1.5 seconds.
  EXPECT_EQ(reqs[0].body,
            R"({"query":{"bool":{"must":{"term":{"tag":"space"}}}},"from":2,"size":3,)"
            R"("explain":true,"_source":{"includes":["title","n"]},"min_score":0.5,)"
            R"("sort":[{"_score":{"order":"asc"}},{"n":{"order":"desc"}},)"
            R"({"title.keyword":{"order":"asc"}}],"timeout":"1500ms"})");
  EXPECT_THAT(reqs[1].body, HasSubstr(R"("sort":[{"n":{"order":"desc"}}])"));
  EXPECT_THAT(reqs[1].body, ::testing::Not(HasSubstr("min_score")));
}

// An empty outcome needs both the status 404 and a reason that is exactly `no such index`. It is
// then a success without a response and is logged as a warning. The same reason with status 400, a
// reason that also names the index, or a 404 without details are all errors.
TEST(BoolQueryDocument, OnlyTheBareMissingIndexReasonIsAnEmptyOutcome) {
  LogCapture logs;
  {
    FakeNode node(answer(404, missingIndexBody("no such index")));
    auto r = clientOf(node)->BoolQueryDocument({.IndexName = "gone"});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(logs.Find("warning", msgField("a_esDriver_BoolQueryDocument_out||indexName=gone||"
                                            "err=es: HTTP 404 Not Found: no such index "
                                            "[type=index_not_found_exception]"))
                  .size(),
              1u);
  }
  struct Case {
    int status;
    std::string body;
    std::string err;
  };
  const Case cases[] = {
      {404, missingIndexBody("no such index [gone]"),
       "es: HTTP 404 Not Found: no such index [gone] [type=index_not_found_exception]"},
      {400, missingIndexBody("no such index"),
       "es: HTTP 400 Bad Request: no such index [type=index_not_found_exception]"},
      {404, "{}", "es: HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    FakeNode node(answer(c.status, c.body));
    auto r = clientOf(node)->BoolQueryDocument({.IndexName = "gone"});
    ASSERT_FALSE(r) << c.body;
    // This call returns the error with `err=` in front, unlike V1Search and IDQueryDocument, which
    // return the text bare. Code that compares messages has to allow for that.
    EXPECT_EQ(r.error().Message(), "err=" + c.err);
    // One capture covers the whole test, but the three error texts differ, so each is found once.
    EXPECT_EQ(
        logs.Find("error", msgField("a_esDriver_BoolQueryDocument_out||indexName=gone||err=" +
                                    c.err))
            .size(),
        1u)
        << c.body;
  }
}

// A batch is one request whose answers line up with the clauses by position. The second search
// fails inside an answer with status 200: the call as a whole succeeds, and the failure sits in
// that entry's Error and Status. A caller must therefore look at each entry, not only at the
// Result.
TEST(MultiBoolQueryDocument, OneNDJSONRequestWithResponsesInOrder) {
  FakeNode node(answer(200, R"({"took":4,"responses":[
      {"took":1,"hits":{"total":{"value":3,"relation":"eq"},"hits":[]},"status":200},
      {"error":{"type":"index_not_found_exception","reason":"no such index [b]"},
       "status":404}]})"));
  auto client = clientOf(node);
  LogCapture logs(log::Level::Info);
  BoolQueryContainer c;
  c.AddFilterTerm("tag", AnyValue::String("x"));
  auto r = client->MultiBoolQueryDocument({
      {.IndexName = "a", .Container = c, .From = -1, .Size = 0, .Routing = "r",
       .SortDescByField = "n", .Preference = "p"},
      {.IndexName = "b", .Fields = {"t"}, .From = 5, .Size = 20000, .SearchType = "dfs",
       .MinScore = 2},
  });
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].TotalHitsValue(), 3);
  ASSERT_TRUE((*r)[1].Error);
  EXPECT_EQ((*r)[1].Status, 404);

  const auto reqs = node.Requests();
  // Two searches, one round trip.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/_msearch");
  // The body is a pair of lines per search, a header with the index and its options and then the
  // query, each ended by a line break, the last one included, as the bulk format requires. The
  // first clause leaves out its search type and gets `query_then_fetch`; the size of 20000 isn't
  // cut to 10000 as it is in BoolQueryDocument.
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-ndjson");
  // Paging exactly as given.
  EXPECT_EQ(reqs[0].body,
            R"({"index":"a","search_type":"query_then_fetch","routing":"r","preference":"p"})"
            "\n"
            R"({"query":{"bool":{"filter":{"term":{"tag":"x"}}}},"from":-1,"size":0,)"
            R"("_source":true,"sort":[{"n":{"order":"desc"}}]})"
            "\n"
            R"({"index":"b","search_type":"dfs"})"
            "\n"
            R"({"query":{"bool":{}},"from":5,"size":20000,"_source":{"includes":["t"]},)"
            R"("min_score":2})"
            "\n");
  // One query line per search.
  EXPECT_EQ(logs.Find("info", "norvask_eslib_query_BoolQueryDocument_out||indexName=a||").size(),
            1u);
  EXPECT_EQ(logs.Find("info", "norvask_eslib_query_BoolQueryDocument_out||indexName=b||").size(),
            1u);
}

TEST(MultiBoolQueryDocument, AFailedRequestIsLoggedWithItsClauses) {
  FakeNode node(answer(500, R"({"error":{"type":"boom","reason":"down"},"status":500})"));
  LogCapture logs;
  auto r = clientOf(node)->MultiBoolQueryDocument({{.IndexName = "a", .Size = 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "es: HTTP 500 Internal Server Error: down [type=boom]");
  // The clause is printed as its bare field values in order, separated by single blanks. Empty
  // strings print as nothing, so they show up only as extra blanks: the four between `0` and `[]`
  // stand for three empty strings. Adding or moving a field of the clause changes this text.
  EXPECT_EQ(logs.Find("error", msgField("_multi_query_MultiBoolQueryDocument_fail||args=[{a "
                                        "<nil> [] [] 0 1 false  0    []  <nil>}]||err=" +
                                        r.error().Message()))
                .size(),
            1u);
}

// The console logger, sent to a file for the life of the capture.
class ConsoleCapture {
 public:
  // mkstemp replaces the X characters in `tmpl` with the name it picked, so the array has to be
  // writable and the path can be copied only after the call.
  ConsoleCapture() {
    char tmpl[] = "/tmp/norvask-console.XXXXXX";
    const int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    log::Console().SetOutputs(fd, false, path_);
  }
  // The logger is turned away from the file before the file is removed. The destructor sets fixed
  // outputs and doesn't bring back earlier ones, so two captures must not overlap: the first to
  // end would cut off the other.
  ~ConsoleCapture() {
    log::Console().SetOutputs(-1, true);
    ::unlink(path_.c_str());
  }
  // Reads the file anew on each call, so a later call also holds the lines written in between.
  std::string Text() const { return testing::readFile(path_); }

 private:
  // Kept for the life of the capture, since both Text and the destructor need it.
  std::string path_;
};

// The size equals the number of IDs, so one page can hold all the matches: two IDs give size 2. An
// empty list is still sent, with size 0, and doesn't fall back to a default page size.
TEST(IDQueryDocument, AsksForOnePageOfAllTheIDs) {
  FakeNode node(answer(200, std::string(kEmptyAnswer)));
  auto client = clientOf(node);
  ConsoleCapture console;
  LogCapture logs;
  ASSERT_TRUE(client->IDQueryDocument({.IndexName = "books", .IDs = {"1", "<2>"}}));
  ASSERT_TRUE(client->IDQueryDocument({.IndexName = "books",
                                       .IDs = {},
                                       .NeedExplain = true,
                                       .Routing = "u7",
                                       .Timeout = std::chrono::milliseconds(250)}));
  const auto reqs = node.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Without routing the path has no query string at all, unlike BoolQueryDocument, which adds its
  // parameters even by default.
  EXPECT_EQ(reqs[0].target, "/books/_search");
  EXPECT_EQ(reqs[0].body,
            R"({"query":{"ids":{"values":["1","\u003c2\u003e"]}},"size":2,"_source":true,)"
            R"("explain":false})");
  EXPECT_EQ(reqs[1].target, "/books/_search?routing=u7");
  EXPECT_EQ(reqs[1].body,
            R"({"query":{"ids":{"values":[]}},"size":0,"_source":true,"explain":true,)"
            R"("timeout":"250ms"})");
  // The query lines go to the console logger, not the process log.
  EXPECT_THAT(console.Text(),
              HasSubstr(msgField("norvask_eslib_query_BoolQueryDocument_out||indexName=books||"
                                 "query={\"query\":{\"ids\":{\"values\":[]}}}\n")));
  EXPECT_THAT(logs.Text(), IsEmpty());
}

// The caller gets the error text as it is, without a prefix. The log line adds `err_detail`, built
// from the type and reason of the answer.
TEST(IDQueryDocument, FailuresGoToTheConsoleLoggerUnchanged) {
  FakeNode node(answer(404, missingIndexBody("no such index [gone]")));
  ConsoleCapture console;
  auto r = clientOf(node)->IDQueryDocument({.IndexName = "gone", .IDs = {"1"}});
  ASSERT_FALSE(r);
  const std::string want =
      "es: HTTP 404 Not Found: no such index [gone] [type=index_not_found_exception]";
  EXPECT_EQ(r.error().Message(), want);
  EXPECT_THAT(console.Text(),
              HasSubstr("level=error msg=IDQueryDocument err=" + GoQuote(want) +
                        " err_detail=\"type=index_not_found_exception reason=no such index "
                        "[gone]\""));

  // No answer at all: no details.
  const int port = testing::freePort();
  Config c;
  c.Hosts = {fmt::format("127.0.0.1:{}", port)};
  c.RetryTimes = 1;
  auto closed = NewClient(std::move(c));
  // Init succeeds although nothing listens at the address; the failure comes only with the first
  // search.
  ASSERT_TRUE(closed->Init());
  LogCapture logs;  // keeps the failed attempt out of the test output
  ASSERT_FALSE(closed->IDQueryDocument({.IndexName = "gone", .IDs = {"1"}}));
  // The console file also holds the line of the first failure, but that one has real details, so
  // `<nil>` can only come from the second.
  EXPECT_THAT(console.Text(), HasSubstr("err_detail=\"<nil>\""));
}

}  // namespace
}  // namespace norvask::es
