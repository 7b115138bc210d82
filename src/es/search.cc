// Query objects and their JSON forms, the bool query builder, filter records and the body of the
// keyword search.

#include "es/search.h"

#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "json/compact.h"
#include "json/generic.h"

namespace norvask::es {

namespace {

// Writes a list of clauses the way a bool query holds them: one clause as its object, several as
// an array in order. Nothing for an empty list.
void writeClauses(json::Writer& w, std::string_view key, const std::vector<QueryPtr>& qs) {
  // The return comes before Key, since a key with no value after it would break the object. With
  // one must clause the output is "must":{...}, with two it is "must":[{...},{...}]. The pointers
  // are followed without a check, so a null entry must never get into a clause list.
  if (qs.empty()) return;
  w.Key(key);
  if (qs.size() == 1) {
    qs.front()->Source(w);
    return;
  }
  w.BeginArray();
  for (const QueryPtr& q : qs) q->Source(w);
  w.EndArray();
}

// The value is already JSON text and goes in through Raw, so a string has to arrive with its
// quotes, as AnyValue::String makes it. Field title with the text "red" gives
// {"match":{"title":{"query":"red"}}}.
class matchQuery final : public Query {
 public:
  matchQuery(std::string_view field, AnyValue value) : field_(field), value_(std::move(value)) {}
  void Source(json::Writer& w) const override {
    w.BeginObject().Key("match").BeginObject().Key(field_).BeginObject();
    w.Key("query").Raw(value_.json);
    w.EndObject().EndObject().EndObject();
  }

 private:
  std::string field_;
  AnyValue value_;
};

// Unlike matchQuery, the value sits directly under the field name with no inner object: field
// status with 3 gives {"term":{"status":3}}.
class termQuery final : public Query {
 public:
  termQuery(std::string_view field, AnyValue value) : field_(field), value_(std::move(value)) {}
  void Source(json::Writer& w) const override {
    w.BeginObject().Key("term").BeginObject().Key(field_).Raw(value_.json);
    w.EndObject().EndObject();
  }

 private:
  std::string field_;
  AnyValue value_;
};

// The boost is a sibling of the field inside "terms", not part of the value list, and is left out
// when unset. An empty value list is still written, as [].
class termsQuery final : public Query {
 public:
  termsQuery(std::string_view field, std::vector<AnyValue> values, std::optional<double> boost)
      : field_(field), values_(std::move(values)), boost_(boost) {}
  void Source(json::Writer& w) const override {
    w.BeginObject().Key("terms").BeginObject().Key(field_).BeginArray();
    for (const AnyValue& v : values_) w.Raw(v.json);
    w.EndArray();
    if (boost_) w.Key("boost").Double(*boost_);
    w.EndObject().EndObject();
  }

 private:
  std::string field_;
  std::vector<AnyValue> values_;
  std::optional<double> boost_;
};

// Both bounds are written every time and both are inclusive, so from 10 to 20 also matches 10 and
// 20 themselves. A bound that should be open has to be passed as the JSON text null.
class rangeQuery final : public Query {
 public:
  rangeQuery(std::string_view field, AnyValue from, AnyValue to)
      : field_(field), from_(std::move(from)), to_(std::move(to)) {}
  void Source(json::Writer& w) const override {
    w.BeginObject().Key("range").BeginObject().Key(field_).BeginObject();
    w.Key("from").Raw(from_.json);
    w.Key("to").Raw(to_.json);
    w.Key("include_lower").Bool(true);
    w.Key("include_upper").Bool(true);
    w.EndObject().EndObject().EndObject();
  }

 private:
  std::string field_;
  AnyValue from_, to_;
};

// The prefix is plain text, quoted here by String, so it must not be passed in as JSON text the
// way the AnyValue queries expect. The boost is a plain double and is therefore always written.
class prefixQuery final : public Query {
 public:
  prefixQuery(std::string_view field, std::string_view prefix, double boost)
      : field_(field), prefix_(prefix), boost_(boost) {}
  void Source(json::Writer& w) const override {
    w.BeginObject().Key("prefix").BeginObject().Key(field_).BeginObject();
    w.Key("value").String(prefix_);
    w.Key("boost").Double(boost_);
    w.EndObject().EndObject().EndObject();
  }

 private:
  std::string field_, prefix_;
  double boost_;
};

// The field name is a key beside "distance" in the same object. The coordinates are named here, so
// their order carries no meaning, unlike the bare pair in GeoShapePointFilter.
class geoDistanceQuery final : public Query {
 public:
  geoDistanceQuery(std::string_view field, std::string_view distance, double lat, double lon)
      : field_(field), distance_(distance), lat_(lat), lon_(lon) {}
  void Source(json::Writer& w) const override {
    w.BeginObject().Key("geo_distance").BeginObject();
    w.Key(field_).BeginObject().Key("lat").Double(lat_).Key("lon").Double(lon_).EndObject();
    w.Key("distance").String(distance_);
    w.EndObject().EndObject();
  }

 private:
  std::string field_, distance_;
  double lat_, lon_;
};

// Keyword and field names are plain strings that String quotes on output. The fields keep the
// caller's order, and an empty list is written as [].
class multiMatchQuery final : public Query {
 public:
  multiMatchQuery(std::string_view keyword, std::vector<std::string> fields)
      : keyword_(keyword), fields_(std::move(fields)) {}
  void Source(json::Writer& w) const override {
    w.BeginObject().Key("multi_match").BeginObject();
    w.Key("query").String(keyword_);
    w.Key("fields").BeginArray();
    for (const std::string& f : fields_) w.String(f);
    w.EndArray();
    w.EndObject().EndObject();
  }

 private:
  std::string keyword_;
  std::vector<std::string> fields_;
};

class idsQuery final : public Query {
 public:
  explicit idsQuery(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  void Source(json::Writer& w) const override {
    w.BeginObject().Key("ids").BeginObject().Key("values").BeginArray();
    for (const std::string& id : ids_) w.String(id);
    w.EndArray().EndObject().EndObject();
  }

 private:
  std::vector<std::string> ids_;
};

// Refers to the container's bool query, so that clauses added later show in it.
class nestedQuery final : public Query {
 public:
  // The shared pointer keeps the bool query alive even after its container is gone. It is read
  // only when Source runs, and it writes its own {"bool":...} object as the value of "query".
  nestedQuery(std::shared_ptr<const BoolQuery> query, std::string_view path)
      : query_(std::move(query)), path_(path) {}
  void Source(json::Writer& w) const override {
    w.BeginObject().Key("nested").BeginObject();
    w.Key("query");
    query_->Source(w);
    w.Key("path").String(path_);
    w.EndObject().EndObject();
  }

 private:
  std::shared_ptr<const BoolQuery> query_;
  std::string path_;
};

// Starts from a default Filter and overwrites the fields found, in document order, so a repeated
// key ends with its last value. Null as a whole gives the default Filter, any other non-object is
// an error, and the first field that fails to read ends the call.
Result<Filter> readFilter(json::Element e, std::string_view where) {
  Filter f;
  if (e.is_null()) return f;
  if (!e.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go struct field {} of type es.Filter",
                            json::KindName(e), where));
  }
  for (auto [key, value] : simdjson::dom::object(e)) {
    // The index returned here drives everything below: kNames and the case numbers must keep the
    // same order as this list. A negative index means an unknown key, which is skipped.
    const int field =
        json::MatchField(key, {"type", "field", "value", "from", "to", "doc_count"});
    if (field < 0) continue;
    static constexpr std::string_view kNames[] = {"type", "field", "value",
                                                  "from", "to",    "doc_count"};
    // Builds the path for error messages: with where as "filters" and field 3 it is
    // "filters.from".
    const std::string at = fmt::format("{}.{}", where, kNames[field]);
    // An untyped field takes null as a value; the others keep what they hold.
    if (field != 2 && value.is_null()) continue;
    switch (field) {
      case 0:
      case 1: {
        auto s = json::ReadString(value, at);
        if (!s) return std::unexpected(s.error());
        (field == 0 ? f.Type : f.Field) = std::move(*s);
        break;
      }
      // Any kind of JSON value is accepted here and kept as text, which WriteFilter and
      // AdvanceQuery later insert unquoted through Raw.
      case 2: {
        json::Writer w;
        json::WriteGeneric(w, value);
        f.Value = w.Take();
        break;
      }
      case 3:
      case 4: {
        auto d = json::ReadDouble(value, at);
        if (!d) return std::unexpected(d.error());
        (field == 3 ? f.From : f.To) = *d;
        break;
      }
      // Only index 5, "doc_count", gets here, as negative indexes were skipped above and 0 to 4
      // have their own cases. A name added to the list without a case would be read as the count.
      default: {
        auto n = json::ReadInt64(value, at);
        if (!n) return std::unexpected(n.error());
        f.DocCount = *n;
        break;
      }
    }
  }
  return f;
}

}  // namespace

// ---- values and queries ----------------------------------------------------------------------

std::string Query::SourceText() const {
  json::Writer w;
  Source(w);
  return w.Take();
}

AnyValue AnyValue::String(std::string_view s) { return {json::Quote(s)}; }

// Decimal digits are already valid JSON, so no writer is needed and large 64-bit values keep all
// their digits.
AnyValue AnyValue::Int(int64_t v) { return {std::to_string(v)}; }

AnyValue AnyValue::Double(double v) {
  json::Writer w;
  w.Double(v);  // NaN and infinities have no JSON form and become null
  return {w.Take()};
}

AnyValue AnyValue::Bool(bool v) { return {v ? "true" : "false"}; }

AnyValue AnyValue::Raw(std::string_view text) {
  // A caller's value goes to the search cluster as written, without the API's HTML escaping.
  auto compact = json::CompactJSON(text, json::Escape::None);
  // Text that cannot be compacted turns into Null() without an error, so a caller who must tell
  // bad input from a real null has to check the text beforehand.
  if (!compact) return Null();
  return {std::move(*compact)};
}

QueryPtr MatchQuery(std::string_view field, AnyValue value) {
  return std::make_shared<matchQuery>(field, std::move(value));
}

QueryPtr TermQuery(std::string_view field, AnyValue value) {
  return std::make_shared<termQuery>(field, std::move(value));
}

QueryPtr TermsQuery(std::string_view field, std::vector<AnyValue> values,
                    std::optional<double> boost) {
  return std::make_shared<termsQuery>(field, std::move(values), boost);
}

QueryPtr RangeQuery(std::string_view field, AnyValue from, AnyValue to) {
  return std::make_shared<rangeQuery>(field, std::move(from), std::move(to));
}

// The list is copied into the query, so the caller may change or drop its own vector afterwards.
QueryPtr MultiMatchQuery(std::string_view keyword, const std::vector<std::string>& fields) {
  return std::make_shared<multiMatchQuery>(keyword, fields);
}

QueryPtr IdsQuery(const std::vector<std::string>& ids) {
  return std::make_shared<idsQuery>(ids);
}

// Coordinates are written in stored order, so whoever fills them must put longitude first.
// Latitude 52.5 and longitude 13.4 come out as "coordinates":[13.4,52.5]. The shape object has to
// be closed before "relation", which belongs beside "shape" under the field.
void GeoShapePointFilter::Source(json::Writer& w) const {
  w.BeginObject().Key("geo_shape").BeginObject().Key(FieldName).BeginObject();
  w.Key("shape").BeginObject();
  w.Key("type").String("point");
  w.Key("coordinates").BeginArray().Double(Coordinates[0]).Double(Coordinates[1]).EndArray();
  w.EndObject();
  w.Key("relation").String("intersects");
  w.EndObject().EndObject().EndObject();
}

// Empty lists leave no key, so a query without clauses is {"bool":{}}, which the cluster treats as
// matching every document. The minimum is written only when set; otherwise the cluster's own
// default decides how many should clauses are needed.
void BoolQuery::Source(json::Writer& w) const {
  w.BeginObject().Key("bool").BeginObject();
  writeClauses(w, "must", Must);
  writeClauses(w, "must_not", MustNot);
  writeClauses(w, "filter", Filter);
  writeClauses(w, "should", Should);
  if (MinimumShouldMatch) w.Key("minimum_should_match").Int(*MinimumShouldMatch);
  w.EndObject().EndObject();
}

// ---- the builder -----------------------------------------------------------------------------

BoolQueryContainer& BoolQueryContainer::AddMustQuery(std::vector<QueryPtr> qs) {
  // Copies the pointers, not the queries, so a query added here stays shared with the caller.
  // Entries must not be null because writeClauses follows each one. Returning the container lets
  // calls be chained.
  BQ->Must.insert(BQ->Must.end(), qs.begin(), qs.end());
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddShouldQuery(std::vector<QueryPtr> qs) {
  BQ->Should.insert(BQ->Should.end(), qs.begin(), qs.end());
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddFilter(std::vector<QueryPtr> qs) {
  BQ->Filter.insert(BQ->Filter.end(), qs.begin(), qs.end());
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddMustMatch(std::string_view fieldName,
                                                     AnyValue fieldVal) {
  BQ->Must.push_back(MatchQuery(fieldName, std::move(fieldVal)));
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddShouldMatch(std::string_view fieldName,
                                                       AnyValue fieldVal) {
  BQ->Should.push_back(MatchQuery(fieldName, std::move(fieldVal)));
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddMustTerm(std::string_view fieldName,
                                                    AnyValue fieldVal) {
  BQ->Must.push_back(TermQuery(fieldName, std::move(fieldVal)));
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddShouldTerm(std::string_view fieldName,
                                                      AnyValue fieldVal) {
  BQ->Should.push_back(TermQuery(fieldName, std::move(fieldVal)));
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddFilterTerm(std::string_view fieldName,
                                                      AnyValue fieldVal) {
  BQ->Filter.push_back(TermQuery(fieldName, std::move(fieldVal)));
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddMustTerms(std::string_view fieldName,
                                                     const std::vector<AnyValue>& terms) {
  BQ->Must.push_back(TermsQuery(fieldName, terms));
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddShouldTerms(std::string_view fieldName,
                                                       const std::vector<AnyValue>& terms) {
  BQ->Should.push_back(TermsQuery(fieldName, terms));
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddFilterTerms(std::string_view fieldName,
                                                       const std::vector<AnyValue>& terms) {
  BQ->Filter.push_back(TermsQuery(fieldName, terms));
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddMustTermsBoost(std::string_view fieldName,
                                                          const std::vector<AnyValue>& terms,
                                                          double boost) {
  // The boost given here fills the optional, so it is written even when it is 1.
  BQ->Must.push_back(TermsQuery(fieldName, terms, boost));
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddShouldTermsBoost(std::string_view fieldName,
                                                            const std::vector<AnyValue>& terms,
                                                            double boost) {
  BQ->Should.push_back(TermsQuery(fieldName, terms, boost));
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddMustRange(std::string_view fieldName, AnyValue from,
                                                     AnyValue to) {
  BQ->Must.push_back(RangeQuery(fieldName, std::move(from), std::move(to)));
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddShouldRange(std::string_view fieldName,
                                                       AnyValue from, AnyValue to) {
  BQ->Should.push_back(RangeQuery(fieldName, std::move(from), std::move(to)));
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddPrefixQuery(std::string_view name,
                                                       std::string_view prefix, double boost) {
  // Prefix clauses go to the should list. Next to must or filter clauses they only raise the
  // score, unless a minimum number of should matches is set.
  BQ->Should.push_back(std::make_shared<prefixQuery>(name, prefix, boost));
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddFilterGeo(std::string_view fieldName,
                                                     std::string_view distance, double lat,
                                                     double lng) {
  // An empty distance adds nothing and the chain goes on, so the search is then not limited by
  // place.
  if (distance.empty()) return *this;
  BQ->Filter.push_back(std::make_shared<geoDistanceQuery>(fieldName, distance, lat, lng));
  return *this;
}

BoolQueryContainer& BoolQueryContainer::AddFilterPolygonPoint(std::string_view fieldName,
                                                              double lat, double lng) {
  auto point = std::make_shared<GeoShapePointFilter>();
  point->FieldName = fieldName;
  point->Coordinates[0] = lng;  // GeoJSON order: longitude first
  point->Coordinates[1] = lat;
  BQ->Filter.push_back(std::move(point));
  return *this;
}

// Shares the container's query instead of copying it. The result belongs in a different container:
// added to its own, the query would contain itself, Source would never finish and the two would
// keep each other alive.
QueryPtr BoolQueryContainer::GetNestedQuery(std::string_view path) const {
  return std::make_shared<nestedQuery>(BQ, path);
}

// ---- filters ---------------------------------------------------------------------------------

void WriteFilter(json::Writer& w, const Filter& f) {
  // Writes the same six keys that readFilter knows, each time and in a fixed order, so the output
  // can be read back by ReadFilters.
  w.BeginObject();
  w.Key("type").String(f.Type);
  w.Key("field").String(f.Field);
  // An empty Value means none was set. Passing it to Raw as it is would leave the key without a
  // value, hence the literal null.
  w.Key("value").Raw(f.Value.empty() ? std::string_view("null") : std::string_view(f.Value));
  w.Key("from").Double(f.From);
  w.Key("to").Double(f.To);
  w.Key("doc_count").Int(f.DocCount);
  w.EndObject();
}

// Null gives an empty list, while a null item inside the array still adds a default Filter. One
// bad item fails the whole list, and the message carries the path in where without the item's
// position.
Result<std::vector<Filter>> ReadFilters(json::Element e, std::string_view where) {
  std::vector<Filter> out;
  if (e.is_null()) return out;
  if (!e.is_array()) {
    return Fail(fmt::format(
        "json: cannot unmarshal {} into Go struct field {} of type []es.Filter", json::KindName(e),
        where));
  }
  for (json::Element item : simdjson::dom::array(e)) {
    auto f = readFilter(item, where);
    if (!f) return std::unexpected(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

Result<QueryPtr> AdvanceQuery(std::string_view keyword, const std::vector<std::string>& fields,
                              const std::vector<Filter>& filters) {
  // Clauses per field, fields in the order they first appear; `slot` finds a field's entry in
  // one step, so that grouping stays linear in the number of filters.
  std::vector<std::pair<std::string_view, std::vector<QueryPtr>>> byField;
  // The keys are views into the caller's filters, as are the names in byField. They hold because
  // both containers are local and the filters outlive the call.
  std::unordered_map<std::string_view, size_t> slot;
  slot.reserve(filters.size());
  for (const Filter& f : filters) {
    QueryPtr clause;
    // The filter type "term" builds a match clause, not a term query, so the cluster analyses the
    // value the way it does for the field.
    if (f.Type == "term") {
      clause = MatchQuery(f.Field, AnyValue{f.Value.empty() ? "null" : f.Value});
    } else if (f.Type == "range") {
      clause = RangeQuery(f.Field, AnyValue::Double(f.From), AnyValue::Double(f.To));
    } else {
      // One unknown type, an empty one included, fails the whole query instead of being skipped,
      // so a search never runs with fewer limits than were asked for.
      return Fail(fmt::format("invalid filter type: {} from multi search", f.Type));
    }
    // The size is taken before the append, so it is the index the new entry will get. For filters
    // on color, color and price, the first color gets slot 0, the second finds 0 again and price
    // gets 1. An existing field leaves its slot untouched.
    auto [it, added] = slot.try_emplace(f.Field, byField.size());
    if (added) byField.emplace_back(f.Field, std::vector<QueryPtr>{});
    byField[it->second].second.push_back(std::move(clause));
  }

  auto query = std::make_shared<BoolQuery>();
  // The keyword is the only must clause and so the part that scores; the filters below only narrow
  // the result.
  query->Must.push_back(MultiMatchQuery(keyword, fields));
  for (auto& [field, clauses] : byField) {
    // Each field ends up as one entry of Filter, and all entries have to match. Color red, color
    // blue and price 10 to 20 therefore mean (red or blue) and the price range. A lone clause
    // needs no bool query around it.
    if (clauses.size() == 1) {
      query->Filter.push_back(std::move(clauses.front()));
      continue;
    }
    // Several values of one field: any of them may match.
    auto any = std::make_shared<BoolQuery>();
    any->Should = std::move(clauses);
    // States the rule in the body itself, so the group does not depend on the cluster's default
    // for should clauses.
    any->MinimumShouldMatch = 1;
    query->Filter.push_back(std::move(any));
  }
  return QueryPtr(std::move(query));
}

// ---- the keyword search body -----------------------------------------------------------------

std::string SearchBody(const Query& query, int64_t offset, int64_t limit, std::string_view orderBy,
                       const std::vector<std::string>& aggs) {
  json::Writer w;
  w.BeginObject();
  w.Key("query");
  // The query writes one complete value, so it must come directly after its key.
  query.Source(w);
  w.Key("highlight").BeginObject();
  w.Key("pre_tags").BeginArray().String("<span>").EndArray();
  w.Key("post_tags").BeginArray().String("</span>").EndArray();
  // The pattern "*" with an empty object asks for highlights on all fields with default settings,
  // using the span tags above.
  w.Key("fields").BeginObject().Key("*").BeginObject().EndObject().EndObject();
  w.EndObject();
  // The offset counts hits, not pages: the third page of 10 needs offset 20 and limit 10.
  w.Key("from").Int(offset);
  w.Key("size").Int(limit);
  // The set drops repeated names, which would otherwise give the same key twice in one object, and
  // sorts them: tag, brand, tag becomes brand, tag. With no names the key is left out altogether.
  if (!aggs.empty()) {
    // One aggregation per distinct field, named after it.
    const std::set<std::string_view> names(aggs.begin(), aggs.end());
    w.Key("aggregations").BeginObject();
    for (std::string_view name : names) {
      w.Key(name).BeginObject().Key("terms").BeginObject();
      w.Key("field").String(name);
      // At most 5 buckets come back per field, by default those with the most documents; the rest
      // are only counted in the sum of other documents.
      w.Key("size").Int(5);
      w.EndObject().EndObject();
    }
    w.EndObject();
  }
  // Without a field to order by, no sort is written and the cluster ranks by score. With one, the
  // order is always descending, and the hits may then come back without a score.
  if (!orderBy.empty()) {
    w.Key("sort").BeginArray().BeginObject().Key(orderBy).BeginObject();
    w.Key("order").String("desc");
    w.EndObject().EndObject().EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace norvask::es
