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

// ---- what a search may ask for (SearchLimits) ----

// `count` entries of `what` against the setting `setting` = `most`.
Status checkCount(size_t count, std::string_view what, int64_t most, std::string_view setting) {
  if (count <= static_cast<uint64_t>(most)) return {};
  return Fail(fmt::format("{} {}, more than the {} allowed ({})", count, what, most, setting));
}

// The entries of a JSON list held by a raw field (`raw` its text, empty when absent), counted
// before any is read: the parser keeps the count (one of 2^24 - 1 or more reads as that).
// Anything else counts none: its binding reports it.
size_t listSize(const std::string& raw, json::Element e) {
  if (raw.empty() || !e.is_array()) return 0;
  return simdjson::dom::array(e).size();
}

// Words of a keyword as the cluster's analyser may split it: runs of ASCII letters and digits
// and of bytes beyond ASCII, everything else separating them.
size_t keywordWords(std::string_view keyword) {
  size_t words = 0;
  bool in_word = false;
  for (const unsigned char ch : keyword) {
    const bool word = ch >= 0x80 || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
                      (ch >= 'A' && ch <= 'Z');
    if (word && !in_word) ++words;
    in_word = word;
  }
  return words;
}

Status checkKeyword(std::string_view keyword, const SearchLimits& limits) {
  return checkCount(keywordWords(keyword), "words in the query", limits.max_terms,
                    "search_max_terms");
}

// The page a search asks for, with the query handler's defaults (limit 0 is 10, page 0 is 1):
// its size and its end (from + size) within search_max_window. Negative values, which the
// cluster refuses itself, pass as long as they do not overflow.
Status checkWindow(int64_t limit, int64_t page, const SearchLimits& limits) {
  if (limit == 0) limit = 10;
  if (page == 0) page = 1;
  if (limit > limits.max_window) {
    return Fail(fmt::format("limit {}, more than the {} hits a page may hold (search_max_window)",
                            limit, limits.max_window));
  }
  int64_t before = 0, from = 0, end = 0;
  if (__builtin_sub_overflow(page, 1, &before) || __builtin_mul_overflow(limit, before, &from) ||
      __builtin_add_overflow(from, limit, &end) || from > limits.max_window ||
      end > limits.max_window) {
    return Fail(fmt::format("page {} of {} hits reaches beyond hit {}, the last a search may "
                            "reach (search_max_window)",
                            page, limit, limits.max_window));
  }
  return {};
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

Result<V1SearchQuery> BindV1SearchQuery(std::string_view raw_query, const SearchLimits& limits) {
  const QueryValues values = ParseQuery(raw_query);
  V1SearchQuery q;
  q.Index = firstValue(values, "index");
  q.Query = firstValue(values, "query");
  if (Status s = checkKeyword(q.Query, limits); !s) return std::unexpected(s.error());
  for (const char* list : {"query_field", "aggs_field"}) {
    auto it = values.find(list);
    if (it == values.end()) continue;
    if (Status s = checkCount(it->second.size(), fmt::format("{} entries", list),
                              limits.max_terms, "search_max_terms");
        !s) {
      return std::unexpected(s.error());
    }
  }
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
  if (Status s = checkWindow(q.Limit, q.Page, limits); !s) return std::unexpected(s.error());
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

Result<V1ComplexSearchBody> BindV1ComplexSearchBody(std::string_view body,
                                                    const SearchLimits& limits) {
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
  // The bounds go before the lists are read: a request far beyond them costs no more than its
  // parse.
  for (Status s : {checkCount(listSize(filters, filters_e), "filters", limits.max_filters,
                              "search_max_filters"),
                   checkCount(listSize(query_field, query_field_e), "query_field entries",
                              limits.max_terms, "search_max_terms"),
                   checkCount(listSize(aggs_field, aggs_field_e), "aggs_field entries",
                              limits.max_terms, "search_max_terms"),
                   checkKeyword(b.Query, limits), checkWindow(b.Limit, b.Page, limits)}) {
    if (!s) return std::unexpected(s.error());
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
