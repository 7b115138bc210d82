// Searching the cluster: the bool query builder, the query objects it writes, the parameter
// records of bool and id searches, and the keyword and faceted searches behind the public search
// API. The operations themselves are members of Client (es/client.h).
//
// Thread-safety: query objects are built by one thread and then only read; a container must not
// change while a search uses it. The searches are const operations of the shared client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace norvask::es {

// A query of the search request body. Source writes its JSON value.
class Query {
 public:
  virtual ~Query() = default;
  virtual void Source(json::Writer& w) const = 0;
  // The JSON text of Source.
  std::string SourceText() const;
};
using QueryPtr = std::shared_ptr<const Query>;

// A JSON value as given by the caller (text, number, boolean or null), kept as its JSON text.
struct AnyValue {
  std::string json = "null";
  static AnyValue Null() { return {}; }
  static AnyValue String(std::string_view s);
  static AnyValue Int(int64_t v);
  static AnyValue Double(double v);
  static AnyValue Bool(bool v);
  // `text` must be one valid JSON value; it is kept compact.
  static AnyValue Raw(std::string_view text);
};

// {"match":{F:{"query":V}}}
QueryPtr MatchQuery(std::string_view field, AnyValue value);
// {"term":{F:V}}
QueryPtr TermQuery(std::string_view field, AnyValue value);
// {"terms":{F:L}} or {"terms":{F:L,"boost":B}}
QueryPtr TermsQuery(std::string_view field, std::vector<AnyValue> values,
                    std::optional<double> boost = std::nullopt);
// {"range":{F:{"from":V1,"to":V2,"include_lower":true,"include_upper":true}}}; an absent bound
// is null.
QueryPtr RangeQuery(std::string_view field, AnyValue from, AnyValue to);
// {"multi_match":{"query":K,"fields":L}}
QueryPtr MultiMatchQuery(std::string_view keyword, const std::vector<std::string>& fields);
// {"ids":{"values":L}}
QueryPtr IdsQuery(const std::vector<std::string>& ids);

// The geo_shape point filter: {"geo_shape":{F:{"shape":{"type":"point","coordinates":[LON,LAT]},
// "relation":"intersects"}}}.
struct GeoShapePointFilter final : Query {
  std::string FieldName;
  double Coordinates[2] = {0, 0};  // longitude, latitude
  void Source(json::Writer& w) const override;
};

// A bool query: four ordered clause lists. Written as {"bool":{...}} with "must", "must_not",
// "filter" and "should"; an empty list is left out, a list of one clause is that clause's object.
class BoolQuery final : public Query {
 public:
  std::vector<QueryPtr> Must, MustNot, Filter, Should;
  // Set only by callers that need it (a nested OR of filters); written as
  // "minimum_should_match" after the lists.
  std::optional<int64_t> MinimumShouldMatch;
  void Source(json::Writer& w) const override;
};

// Builds one bool query step by step; every Add appends and returns the container.
class BoolQueryContainer {
 public:
  std::shared_ptr<BoolQuery> BQ = std::make_shared<BoolQuery>();

  BoolQueryContainer& AddMustQuery(std::vector<QueryPtr> qs);
  BoolQueryContainer& AddShouldQuery(std::vector<QueryPtr> qs);
  BoolQueryContainer& AddFilter(std::vector<QueryPtr> qs);
  BoolQueryContainer& AddMustMatch(std::string_view fieldName, AnyValue fieldVal);
  BoolQueryContainer& AddShouldMatch(std::string_view fieldName, AnyValue fieldVal);
  BoolQueryContainer& AddMustTerm(std::string_view fieldName, AnyValue fieldVal);
  BoolQueryContainer& AddShouldTerm(std::string_view fieldName, AnyValue fieldVal);
  BoolQueryContainer& AddFilterTerm(std::string_view fieldName, AnyValue fieldVal);
  BoolQueryContainer& AddMustTerms(std::string_view fieldName, const std::vector<AnyValue>& terms);
  BoolQueryContainer& AddShouldTerms(std::string_view fieldName,
                                     const std::vector<AnyValue>& terms);
  BoolQueryContainer& AddFilterTerms(std::string_view fieldName,
                                     const std::vector<AnyValue>& terms);
  BoolQueryContainer& AddMustTermsBoost(std::string_view fieldName,
                                        const std::vector<AnyValue>& terms, double boost);
  BoolQueryContainer& AddShouldTermsBoost(std::string_view fieldName,
                                          const std::vector<AnyValue>& terms, double boost);
  BoolQueryContainer& AddMustRange(std::string_view fieldName, AnyValue from, AnyValue to);
  BoolQueryContainer& AddShouldRange(std::string_view fieldName, AnyValue from, AnyValue to);
  // {"prefix":{F:{"value":P,"boost":B}}} into should.
  BoolQueryContainer& AddPrefixQuery(std::string_view name, std::string_view prefix, double boost);
  // {"geo_distance":{F:{"lat":LAT,"lon":LON},"distance":P}} into filter; nothing when `distance`
  // is empty.
  BoolQueryContainer& AddFilterGeo(std::string_view fieldName, std::string_view distance,
                                   double lat, double lng);
  BoolQueryContainer& AddFilterPolygonPoint(std::string_view fieldName, double lat, double lng);

  // The bool query itself (later Adds show in it).
  QueryPtr GetBoolQuery() const { return BQ; }
  // {"nested":{"query":Q,"path":P}} over the same bool query.
  QueryPtr GetNestedQuery(std::string_view path) const;
};

// One sort entry written as its own JSON object, e.g. {"year":{"order":"asc"}}.
struct SortSpec {
  std::string json;
};

struct BoolQueryClause {
  std::string IndexName;
  std::optional<BoolQueryContainer> Container;
  std::vector<std::string> Fields;
  std::vector<std::string> FilterPath;
  int64_t From = 0;
  int64_t Size = 0;
  bool NeedExplain = false;
  std::string SearchType;
  double MinScore = 0;
  std::string Routing;
  std::string SortDescByField;
  std::string SortAscByField;
  std::vector<SortSpec> Sorter;
  std::string Preference;
  // The search's time limit, sent as its "timeout" ("1500ms"); none when absent.
  std::optional<std::chrono::milliseconds> Timeout;
};

struct IDQueryClause {
  std::string IndexName;
  std::vector<std::string> IDs;
  bool NeedExplain = false;
  std::string Routing;  // sent as the URL parameter "routing" when not empty
  std::optional<std::chrono::milliseconds> Timeout;  // as in BoolQueryClause
};

// The most ids one fetch by id may ask for: the cluster's largest page.
inline constexpr size_t kMaxIDs = 10000;

// One filter of a faceted search, also the form of a facet bucket in search results.
struct Filter {
  std::string Type;           // "term" or "range"
  std::string Field;
  // JSON text of "value". ReadFilters re-encodes what it reads the way a decoded value of unknown
  // kind is written back: numbers as 64-bit floats, object keys sorted.
  std::string Value = "null";
  double From = 0;
  double To = 0;
  int64_t DocCount = 0;
};

// {"type","field","value","from","to","doc_count"}, all six always.
void WriteFilter(json::Writer& w, const Filter& f);
// A JSON list of filters (null gives none), read with the node's JSON rules; `where` names the
// list in errors.
Result<std::vector<Filter>> ReadFilters(json::Element e, std::string_view where);

// The query of the faceted search: the keyword query as the one must clause, and the filters as
// filter clauses. A "term" filter is a match query on its field, a "range" filter an inclusive
// range; filters on one field are alternatives (a nested bool of should clauses of which one must
// match), filters on different fields must all match. Fields keep the order in which they first
// appear. Any other filter type is refused with "invalid filter type: <type> from multi search".
Result<QueryPtr> AdvanceQuery(std::string_view keyword, const std::vector<std::string>& fields,
                              const std::vector<Filter>& filters);

// The request body of the keyword search (exposed for tests): query, highlight, from, size,
// aggregations (one terms aggregation of 5 buckets per distinct field, in ascending name order),
// sort (descending by `orderBy`).
std::string SearchBody(const Query& query, int64_t offset, int64_t limit, std::string_view orderBy,
                       const std::vector<std::string>& aggs);

}  // namespace norvask::es
