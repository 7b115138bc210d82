// The read endpoints: searches through the engine's ABCI query, documents by id from the search
// cluster, schemas from the store and the chain state from the engine's ABCI info.
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "api/binding.h"
#include "api/code.h"
#include "api/handler.h"
#include "api/response.h"
#include "app/query.h"
#include "app/buffer.h"
#include "app/state.h"
#include "base/gotext.h"
#include "json/compact.h"
#include "json/decode.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"

namespace norvask::api {

namespace {

using simdjson::dom::element_type;

// One call per line: the stream's own lock keeps lines of concurrent requests whole. No flush per
// line: a busy node would pay a system call for every search; the stream is flushed when its
// buffer fills and when the process ends.
void printStdout(std::string_view line) { std::fwrite(line.data(), 1, line.size(), stdout); }

// A binding failure: the head goes out as 400 first, then the envelope is its body.
void badArgument(http::Context& c, std::string_view message) {
  c.Status(400);
  c.Header("Content-Type", http::kJSONContentType);
  c.WriteHeaderNow();
  response::Error(c, code::CodeTypeBadRequest, message);
}

template <class T>
T as(json::Element e) {
  T v{};
  if (e.get(v) != simdjson::SUCCESS) return T{};
  return v;
}

double numberOf(json::Element e) {
  switch (e.type()) {
    case element_type::INT64: return static_cast<double>(as<int64_t>(e));
    case element_type::UINT64: return static_cast<double>(as<uint64_t>(e));
    default: return as<double>(e);
  }
}

// A list of strings held by a raw field: absent when the key was missing or null; a null entry
// is the empty string.
Result<std::optional<std::vector<std::string>>> readStringList(const std::string& raw,
                                                               json::Element e,
                                                               std::string_view where) {
  if (raw.empty() || raw == "null") return std::nullopt;
  if (!e.is_array()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go struct field {} of type []string",
                            json::KindName(e), where));
  }
  std::vector<std::string> out;
  for (json::Element item : simdjson::dom::array(e)) {
    auto s = json::ReadString(item, where);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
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

// Go's "%v" of a value decoded from JSON into an empty interface.
std::string goValue(json::Element e) {
  switch (e.type()) {
    case element_type::STRING: return std::string(as<std::string_view>(e));
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return FormatShortest(numberOf(e), -4, 6);
    case element_type::BOOL: return as<bool>(e) ? "true" : "false";
    case element_type::NULL_VALUE: return "<nil>";
    case element_type::ARRAY: {
      std::vector<std::string> items;
      for (json::Element item : simdjson::dom::array(e)) items.push_back(goValue(item));
      return GoList(items);
    }
    case element_type::OBJECT: {
      std::map<std::string_view, json::Element> sorted;
      for (auto [key, value] : simdjson::dom::object(e)) sorted.insert_or_assign(key, value);
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, value] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += fmt::format("{}:{}", key, goValue(value));
      }
      return out + "]";
    }
  }
  return {};
}

std::string goJSONValue(std::string_view text) {
  json::Parser parser;
  auto e = parser.Parse(text);
  return e ? goValue(*e) : std::string(text);
}

std::string goStrings(const std::optional<std::vector<std::string>>& list) {
  return list ? GoList(*list) : "[]";
}

std::string goFilter(const es::Filter& f, bool names) {
  const std::string value = goJSONValue(f.Value);
  const std::string from = FormatShortest(f.From, -4, 6);
  const std::string to = FormatShortest(f.To, -4, 6);
  if (names) {
    return fmt::format("{{Type:{} Field:{} Value:{} From:{} To:{} DocCount:{}}}", f.Type, f.Field,
                       value, from, to, f.DocCount);
  }
  return fmt::format("{{{} {} {} {} {} {}}}", f.Type, f.Field, value, from, to, f.DocCount);
}

// Go's "%v" of a byte string: its numbers.
std::string goBytes(std::string_view b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<unsigned char>(b[i]));
  }
  return out + "]";
}

// Go's "%v" of the engine's query result as the search endpoints log it.
std::string formatQueryResult(const tmrpc::ResultABCIQuery& r) {
  const tmrpc::ResponseQuery& q = r.Response;
  return fmt::format("&{{{{{} {} {} {} {} {} <nil> {} {}}}}}", q.Code, q.Log, q.Info, q.Index,
                     goBytes(q.Key), goBytes(q.Value), q.Height, q.Codespace);
}

// Writes `e` as it comes out of a round trip through a generic JSON value: objects with their
// keys in byte order (of repeated keys the last wins), every number as a 64-bit float.
void writeGeneric(json::Writer& w, json::Element e) {
  switch (e.type()) {
    case element_type::OBJECT: {
      std::map<std::string_view, json::Element> sorted;
      for (auto [key, value] : simdjson::dom::object(e)) sorted.insert_or_assign(key, value);
      w.BeginObject();
      for (const auto& [key, value] : sorted) {
        w.Key(key);
        writeGeneric(w, value);
      }
      w.EndObject();
      return;
    }
    case element_type::ARRAY:
      w.BeginArray();
      for (json::Element item : simdjson::dom::array(e)) writeGeneric(w, item);
      w.EndArray();
      return;
    case element_type::STRING: w.String(as<std::string_view>(e)); return;
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: w.Double(numberOf(e)); return;
    case element_type::BOOL: w.Bool(as<bool>(e)); return;
    case element_type::NULL_VALUE: w.Null(); return;
  }
}

// A stored schema decoded as a JSON object and encoded again; null stays null. Anything else
// than an object or null fails.
Result<std::string> decodeSchemaObject(std::string_view text) {
  thread_local json::Parser parser;
  auto e = parser.Parse(text);
  if (!e) return std::unexpected(e.error());
  if (!e->is_object() && !e->is_null()) {
    return Fail(fmt::format(
        "json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
        json::KindName(*e)));
  }
  json::Writer w;
  writeGeneric(w, *e);
  if (w.Err()) return std::unexpected(*w.Err());
  return w.Take();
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

std::string FormatV1SearchQuery(const V1SearchQuery& q) {
  return fmt::format("&{{{} {} {} {} {} {} {}}}", q.Index, q.Query, goStrings(q.QueryField),
                     goStrings(q.AggsField), q.OrderBy, q.Limit, q.Page);
}

std::string FormatV1ComplexSearchBody(const V1ComplexSearchBody& b, bool field_names) {
  std::vector<std::string> filters;
  if (b.Filters) {
    for (const es::Filter& f : *b.Filters) filters.push_back(goFilter(f, field_names));
  }
  if (field_names) {
    return fmt::format(
        "&{{Index:{} Query:{} Filters:{} QueryField:{} AggsField:{} OrderBy:{} Limit:{} Page:{}}}",
        b.Index, b.Query, GoList(filters), goStrings(b.QueryField), goStrings(b.AggsField),
        b.OrderBy, b.Limit, b.Page);
  }
  return fmt::format("&{{{} {} {} {} {} {} {} {}}}", b.Index, b.Query, GoList(filters),
                     goStrings(b.QueryField), goStrings(b.AggsField), b.OrderBy, b.Limit, b.Page);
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
  if (Status s = BindJSON(body, "handler.V1ComplexSearchBody",
                          {json::FieldRef::String("index", &b.Index),
                           json::FieldRef::String("query", &b.Query),
                           json::FieldRef::Raw("filters", &filters, &filters_e),
                           json::FieldRef::Raw("query_field", &query_field, &query_field_e),
                           json::FieldRef::Raw("aggs_field", &aggs_field, &aggs_field_e),
                           json::FieldRef::String("order_by", &b.OrderBy),
                           json::FieldRef::Int64("limit", &b.Limit),
                           json::FieldRef::Int64("page", &b.Page)});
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
                           json::FieldRef::Raw("doc_ids", &ids, &ids_e)});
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

std::string GetListSchemaPrefix() { return std::string(app::kSchemaKeyPrefix); }

// The search is answered by the ledger's query handler in this process, which gives the answer
// the engine's abci_query would relay, byte for byte, without the round trip through the engine
// (and also while the engine restarts).
void Handler::search(http::Context& c, std::string_view creator, const TxAction& action,
                     std::string logged, bool complex) {
  auto tx = makeTxBody(creator, action);
  if (!tx) {
    return response::Error(c, code::CodeTypeBadRequest,
                           "invalid argument: " + tx.error().Message());
  }
  auto resume = c.Suspend();
  app::RunQueryAsync(
      *tx, options_.search_client, client_->Async(), options_.max_upstream_answer,
      [resume, logged = std::move(logged), complex](app::QueryAnswer out) mutable {
        resume([out = std::move(out), logged = std::move(logged), complex](http::Context& c) {
          if (out.Code != 0) {
            tmrpc::ResultABCIQuery res;
            res.Response.Code = out.Code;
            res.Response.Value = out.Value;
            log::WithFields(log::Fields{{"query", logged}, {"resp", formatQueryResult(res)}})
                .Log(log::Level::Error, out.Value);
            if (complex) {
              return response::Error(c, code::CodeTypeInternalError,
                                     "internal error: failed to call abci query2");
            }
            // The query handler puts its error text in the value.
            return response::Error(c, code::CodeTypeInternalError,
                                   "internal error: failed to call abci query.err=" + out.Value);
          }
          if (!complex) printStdout(fmt::format("value={}\n", out.Value));
          response::OKRaw(c, out.Value);
        });
      });
}

void Handler::V1Search(http::Context& c) {
  const std::string creator = c.request.headers.Get("access_token");
  auto q = BindV1SearchQuery(c.request.raw_query);
  if (!q) return badArgument(c, "invalid argument: " + q.error().Message());
  if (q->Limit == 0) q->Limit = 10;
  if (q->Page == 0) q->Page = 1;
  search(c, creator, *q, FormatV1SearchQuery(*q), false);
}

void Handler::V1ComplexSearch(http::Context& c) {
  const std::string creator = c.request.headers.Get("access_token");
  auto b = BindV1ComplexSearchBody(c.request.body);
  if (!b) return badArgument(c, "invalid argument: " + b.error().Message());
  printStdout(fmt::format("bodyl......{}\n", FormatV1ComplexSearchBody(*b, true)));
  if (b->Limit == 0) b->Limit = 10;
  if (b->Page == 0) b->Page = 1;
  search(c, creator, *b, FormatV1ComplexSearchBody(*b, false), true);
}

void Handler::GetDocs(http::Context& c) {
  auto req = BindGetDocRequest(c.request.body);
  if (!req) return badArgument(c, "invalid argument: " + req.error().Message());
  // One search page holds at most this many hits; more ids could never all be answered.
  if (req->DocIDs.size() > es::kMaxIDs) {
    return badArgument(c, fmt::format("invalid argument: at most {} doc_ids", es::kMaxIDs));
  }
  es::IDQueryClause clause;
  clause.IndexName = req->SchemaName;  // a schema's index bears its name
  clause.IDs.reserve(req->DocIDs.size());
  for (const std::string& id : req->DocIDs) clause.IDs.push_back(app::EncodeESIndexKey("", id));

  const log::Entry console(log::Console());
  console.WithField("docIDs", GoList(clause.IDs)).Log(log::Level::Info, "");
  auto fail = [&](const Error& err) {
    console.WithField("err", err).Log(log::Level::Error, "get GetDoc");
    response::Error(c, code::CodeTypeInternalError, err.Message());
  };
  auto client = options_.search_client ? options_.search_client() : es::GetClient();
  if (!client) return fail(client.error());
  if (!*client) return fail(Error("search client not initialised"));
  auto resume = c.Suspend();
  (*client)->IDQueryDocumentAsync(
      clause, client_->Async(), options_.max_upstream_answer,
      [resume](Result<es::SearchResult> res) {
        resume([res = std::move(res)](http::Context& c) {
          if (!res) {
            log::Entry(log::Console())
                .WithField("err", res.error())
                .Log(log::Level::Error, "get GetDoc");
            return response::Error(c, code::CodeTypeInternalError, res.error().Message());
          }
          std::map<std::string_view, std::string_view> hits;  // by id, in byte order
          if (res->Hits) {
            for (const es::SearchHit& hit : res->Hits->Hits) {
              hits.insert_or_assign(hit.Id, hit.Source);
            }
          }
          json::Writer w;
          w.BeginObject();
          w.Key("total").Int(res->TotalHitsValue());
          w.Key("hits").BeginObject();
          for (const auto& [id, source] : hits) {
            std::string compact;
            json::AppendCompact(compact, source.empty() ? std::string_view("null") : source);
            w.Key(id).Raw(compact);
          }
          w.EndObject();
          w.EndObject();
          response::OK(c, w.Take());
        });
      });
}

void Handler::GetSchema(http::Context& c) {
  auto body = BindShowSchemaBody(c.request.raw_query);
  if (!body) return badArgument(c, body.error().Message());
  auto value = db_.Get(app::EncodeKVStoreSchemaKey(body->SchemaName, ""));
  if (!value) return response::Error(c, code::CodeTypeSchemaNotExist, value.error().Message());
  if (!*value || (*value)->empty()) return response::Error(c, code::CodeTypeSchemaNotExist, "");
  auto schema = decodeSchemaObject(**value);
  if (!schema) return response::Error(c, code::CodeTypeInternalError, "");
  response::OK(c, std::move(*schema));
}

void Handler::ListSchema(http::Context& c) {
  const std::string prefix = GetListSchemaPrefix();
  json::Writer w;
  w.BeginObject();
  // The store iterates in byte order of keys, so the names come out sorted.
  Status s = db_.Iterate(prefix, [&](std::string_view key, std::string_view value) {
    if (!key.starts_with(prefix)) return false;
    auto schema = decodeSchemaObject(value);
    if (!schema) {
      log::Errorf("unmarshal schema error: {}", schema.error());
      return true;
    }
    printStdout(fmt::format("key ={}, value = {}\n", key, value));
    w.Key(key.substr(prefix.size())).Raw(*schema);
    return true;
  });
  if (!s) {
    return response::Error(c, code::CodeTypeInternalError,
                           "internal error: failed to get schemas");
  }
  w.EndObject();
  response::OK(c, w.Take());
}

void Handler::AppStatus(http::Context& c) {
  auto resume = c.Suspend();
  client_->CallAsync("abci_info", "{}", options_.query_deadline, [resume](tmrpc::CallOutcome out) {
    resume([out = std::move(out)](http::Context& c) {
      auto res =
          tmrpc::ParseOutcome(out.result, [](std::string_view t) { return tmrpc::ParseResultABCIInfo(t); });
      if (!res) return response::Error(c, code::CodeTypeInternalError, res.error().Message());
      if (res->Response.Data.empty()) {
        return response::Error(c, code::CodeTypeInternalError, "appStatus is nil");
      }
      app::State state = app::NewState();
      if (Status s = app::DecodeStateInto(res->Response.Data, state); !s) {
        return response::Error(c, code::CodeTypeInternalError, s.error().Message());
      }
      auto text = app::EncodeState(state);
      if (!text) return response::Error(c, code::CodeTypeInternalError, text.error().Message());
      response::OK(c, std::move(*text));
    });
  });
}

}  // namespace norvask::api
