// The read requests' records: binding from the query string or the JSON body, and the bodies of
// the query envelopes the searches send.
#include <fmt/format.h>

#include "api/binding.h"
#include "api/handler.h"
#include "json/decode.h"
#include "json/reader.h"
#include "json/writer.h"

namespace norvask::api {

namespace {

// A list of strings held by a raw field: absent when the key was missing or null; a null entry
// is the empty string.
Result<std::optional<std::vector<std::string>>> readStringList(const std::string& raw,
                                                               json::Element e,
                                                               std::string_view where) {
  if (raw.empty() || raw == "null") return std::nullopt;
  auto list = json::ReadStringList(e, where);
  if (!list) return std::unexpected(list.error());
  return std::move(*list);
}

void writeStringList(json::Writer& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : *list) w.String(s);
  w.EndArray();
}

// BindJSON for a record of more fields than one decode takes (eight): the body is parsed once and
// its members decoded into each group of fields in turn, the first failure ending it. Raw
// fields' elements stay valid until this thread's next call.
Status bindJSONGroups(std::string_view body, std::string_view type_name,
                      std::initializer_list<std::initializer_list<json::FieldRef>> groups) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("EOF");
  thread_local json::Parser parser;
  auto root = parser.Parse(body);
  if (!root) return std::unexpected(root.error());
  for (const auto& fields : groups) {
    auto decoded = json::DecodeObject(*root, body, type_name, fields);
    if (!decoded) return std::unexpected(decoded.error());
  }
  return {};
}

std::string_view firstValue(const QueryValues& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? std::string_view() : it->second.front();
}

}  // namespace

Result<std::string> V1SearchQuery::GetTxBody() const {
  json::Writer w;
  w.BeginObject();
  w.Key("Index").String(Index);
  w.Key("Query").String(Query);
  w.Key("QueryField");
  writeStringList(w, QueryField);
  w.Key("AggsField");
  writeStringList(w, AggsField);
  w.Key("OrderBy").String(OrderBy);
  w.Key("Limit").Int(Limit);
  w.Key("Page").Int(Page);
  w.EndObject();
  if (w.Err()) return std::unexpected(*w.Err());
  return w.Take();
}

Result<std::string> V1ComplexSearchBody::GetTxBody() const {
  json::Writer w;
  w.BeginObject();
  w.Key("index").String(Index);
  w.Key("query").String(Query);
  w.Key("filters");
  if (!Filters) {
    w.Null();
  } else {
    w.BeginArray();
    for (const es::Filter& f : *Filters) es::WriteFilter(w, f);
    w.EndArray();
  }
  w.Key("query_field");
  writeStringList(w, QueryField);
  w.Key("aggs_field");
  writeStringList(w, AggsField);
  w.Key("order_by").String(OrderBy);
  w.Key("limit").Int(Limit);
  w.Key("page").Int(Page);
  w.EndObject();
  if (w.Err()) return std::unexpected(*w.Err());
  return w.Take();
}

Result<V1SearchQuery> BindV1SearchQuery(std::string_view raw_query) {
  const QueryValues values = ParseQuery(raw_query);
  V1SearchQuery q;
  q.Index = firstValue(values, "index");
  q.Query = firstValue(values, "query");
  if (auto it = values.find("query_field"); it != values.end()) q.QueryField = it->second;
  if (auto it = values.find("aggs_field"); it != values.end()) q.AggsField = it->second;
  q.OrderBy = firstValue(values, "order_by");
  auto limit = ParseFormInt64(firstValue(values, "limit"));
  if (!limit) return std::unexpected(limit.error());
  q.Limit = *limit;
  auto page = ParseFormInt64(firstValue(values, "page"));
  if (!page) return std::unexpected(page.error());
  q.Page = *page;
  auto fresh = ParseFormBool(firstValue(values, "fresh"));
  if (!fresh) return std::unexpected(fresh.error());
  q.Fresh = *fresh;
  return q;
}

Result<ShowSchemaBody> BindShowSchemaBody(std::string_view raw_query) {
  ShowSchemaBody b;
  b.SchemaName = firstValue(ParseQuery(raw_query), "schema_name");
  if (Status s = ValidateRequired({{"ShowSchemaBody", "SchemaName", !b.SchemaName.empty()}}); !s) {
    return std::unexpected(s.error());
  }
  return b;
}

Result<V1ComplexSearchBody> BindV1ComplexSearchBody(std::string_view body) {
  V1ComplexSearchBody b;
  std::string filters, query_field, aggs_field;
  json::Element filters_e, query_field_e, aggs_field_e;
  if (Status s =
          bindJSONGroups(body, "handler.V1ComplexSearchBody",
                         {{json::FieldRef::String("index", &b.Index),
                           json::FieldRef::String("query", &b.Query),
                           json::FieldRef::Raw("filters", &filters, &filters_e),
                           json::FieldRef::Raw("query_field", &query_field, &query_field_e),
                           json::FieldRef::Raw("aggs_field", &aggs_field, &aggs_field_e),
                           json::FieldRef::String("order_by", &b.OrderBy),
                           json::FieldRef::Int64("limit", &b.Limit),
                           json::FieldRef::Int64("page", &b.Page)},
                          {json::FieldRef::Bool("fresh", &b.Fresh)}});
      !s) {
    return std::unexpected(s.error());
  }
  if (!filters.empty() && filters != "null") {
    auto f = es::ReadFilters(filters_e, "V1ComplexSearchBody.filters");
    if (!f) return std::unexpected(f.error());
    b.Filters = std::move(*f);
  }
  auto qf = readStringList(query_field, query_field_e, "V1ComplexSearchBody.query_field");
  if (!qf) return std::unexpected(qf.error());
  b.QueryField = std::move(*qf);
  auto af = readStringList(aggs_field, aggs_field_e, "V1ComplexSearchBody.aggs_field");
  if (!af) return std::unexpected(af.error());
  b.AggsField = std::move(*af);
  return b;
}

Result<GetDocRequest> BindGetDocRequest(std::string_view body) {
  GetDocRequest r;
  std::string ids;
  json::Element ids_e;
  if (Status s = BindJSON(body, "handler.GetDocRequest",
                          {json::FieldRef::String("schema_name", &r.SchemaName),
                           json::FieldRef::Raw("doc_ids", &ids, &ids_e),
                           json::FieldRef::Bool("fresh", &r.Fresh)});
      !s) {
    return std::unexpected(s.error());
  }
  auto list = readStringList(ids, ids_e, "GetDocRequest.doc_ids");
  if (!list) return std::unexpected(list.error());
  if (Status s = ValidateRequired({{"GetDocRequest", "SchemaName", !r.SchemaName.empty()},
                                   {"GetDocRequest", "DocIDs", list->has_value()}});
      !s) {
    return std::unexpected(s.error());
  }
  r.DocIDs = std::move(**list);
  return r;
}

}  // namespace norvask::api
