/*
 * Turns a query envelope into a search on the cluster and the cluster's answer into result JSON.
 * Both entry points, the blocking RunQuery and the callback-driven RunQueryAsync, decode the
 * envelope, choose the body decoder by its Type, fill in paging defaults, ask the search client
 * and then pass the result through ConvertESResult and EncodeV1SearchResult. Failures become a
 * QueryAnswer with a code and the error's text instead of leaving as errors. App::Query is the
 * blocking path behind the ABCI call: it first turns queries away during a restore, and
 * QueryResponse then holds the serialized answer to the size limit.
 */
#include "app/query.h"

#include <cstdio>

#include <fmt/format.h>

#include "abci/bound.h"
#include "app/app.h"
#include "app/trace.h"
#include "app/tx.h"
#include "es/client.h"
#include "json/decode.h"
#include "json/writer.h"
#include "log/log.h"

namespace norvask::app {
namespace {

namespace pb = abci::pb;

// Covers what fails once the envelope has decoded: a body that does not decode, an unknown query
// type, a missing search client, a failed search or a failed encoding. An envelope that does not
// decode gets CodeTypeEncodingError instead.
constexpr uint32_t CodeTypeInternalError = 500;

// Go's fmt.Printf to standard output: written at once, not held in a buffer.
void printStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The defaults both searches apply: a page of 10, the first page.
void applyPaging(int64_t& limit, int64_t& page) {
  // Only zero counts as "not given"; other values go on as the request sent them.
  if (limit == 0) limit = 10;
  if (page == 0) page = 1;
}

// The search client `source` gives, or the process's shared one.
Result<std::shared_ptr<es::Client>> searchClient(const SearchClientSource& source) {
  auto client = source ? source() : es::GetClient();
  // A source can succeed and still hold a null pointer. Turning that into an error here lets
  // callers dereference the client once they have checked the result.
  if (client && !*client) return std::unexpected(Error("search client not initialised"));
  return client;
}

// Keeps two cases apart: a hit without highlights is written as null, one with an empty set of
// them as {}.
void writeHighlight(json::Writer& w, const std::optional<es::Highlight>& h) {
  if (!h) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [field, fragments] : *h) {
    w.Key(field).BeginArray();
    for (const std::string& f : fragments) w.String(f);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

Result<V1SearchQuery> DecodeV1SearchQuery(std::string_view body) {
  V1SearchQuery q;
  auto r = json::DecodeObject(body, "app.V1SearchQuery",
                              {json::FieldRef::String("Index", &q.Index),
                               json::FieldRef::String("Query", &q.Query),
                               json::FieldRef::StringList("QueryField", &q.QueryField),
                               json::FieldRef::StringList("AggsField", &q.AggsField),
                               json::FieldRef::String("OrderBy", &q.OrderBy),
                               json::FieldRef::Int64("Limit", &q.Limit),
                               json::FieldRef::Int64("Page", &q.Page)});
  if (!r) return std::unexpected(r.error());
  return q;
}

// Decodes in two steps: the plain fields go straight into `q`, while "filters" is first taken raw
// and then read by es::ReadFilters, which has its own error. A failure in either step drops the
// half-filled `q`.
Result<V1ComplexSearchBody> DecodeV1ComplexSearchBody(std::string_view body) {
  V1ComplexSearchBody q;
  std::string filtersText;
  json::Element filters;
  auto r = json::DecodeObject(body, "app.V1ComplexSearchBody",
                              {json::FieldRef::String("index", &q.Index),
                               json::FieldRef::String("query", &q.Query),
                               json::FieldRef::Raw("filters", &filtersText, &filters),
                               json::FieldRef::StringList("query_field", &q.QueryField),
                               json::FieldRef::StringList("aggs_field", &q.AggsField),
                               json::FieldRef::String("order_by", &q.OrderBy),
                               json::FieldRef::Int64("limit", &q.Limit),
                               json::FieldRef::Int64("page", &q.Page)});
  if (!r) return std::unexpected(r.error());
  // With no raw text there is nothing to read, and Filters stays the empty list.
  if (!filtersText.empty()) {
    auto f = es::ReadFilters(filters, "V1ComplexSearchBody.filters");
    if (!f) return std::unexpected(f.error());
    q.Filters = std::move(*f);
  }
  return q;
}

PageInfo GetPageInfo(const es::SearchResult& res, int64_t page, int64_t limit,
                     std::string_view orderBy) {
  PageInfo p;
  p.CurrentPage = page;
  // Reports the limit as requested, not the adjusted size used for the division below.
  p.Size = limit;
  p.SortedBy = std::string(orderBy);
  p.TotalResults = res.TotalHitsValue();
  // A negative page size (taken as given from the request) counts like a page of one.
  const int64_t size = limit > 0 ? limit : 1;
  // Subtracting one before dividing keeps a full last page from adding an empty one: with a size
  // of 10, 20 results give 19 / 10 + 1 = 2 pages and 21 give 20 / 10 + 1 = 3. No results still
  // count as one page.
  p.TotalPages = p.TotalResults > 0 ? (p.TotalResults - 1) / size + 1 : 1;
  return p;
}

std::vector<Item> GetESItems(const es::SearchResult& res) {
  std::vector<Item> items;
  if (!res.Hits) return items;
  items.reserve(res.Hits->Hits.size());
  for (const es::SearchHit& hit : res.Hits->Hits) {
    // EncodeV1SearchResult writes Data raw, so an empty source would leave the "data" key without
    // a value; the text "null" keeps the JSON valid.
    items.push_back(Item{hit.HighlightFields, hit.Source.empty() ? "null" : hit.Source});
  }
  return items;
}

// Walks the requested names, not the answer's, so an aggregation nobody asked for is left out. A
// name given twice just overwrites its entry with the same buckets.
std::map<std::string, std::vector<es::Filter>> GetAggregationsInfo(
    const es::SearchResult& res, const std::vector<std::string>& aggsField) {
  std::map<std::string, std::vector<es::Filter>> facet;
  for (const std::string& name : aggsField) {
    auto agg = res.Aggregations.find(name);
    // A requested field missing from the answer gets no key at all, whereas one present without
    // buckets gets an empty list.
    if (agg == res.Aggregations.end()) continue;
    std::vector<es::Filter> buckets;
    buckets.reserve(agg->second.Buckets.size());
    for (const es::AggregationBucket& b : agg->second.Buckets) {
      es::Filter f;
      f.Type = "term";
      f.Field = name;
      f.Value = b.Key;
      f.DocCount = b.DocCount;
      buckets.push_back(std::move(f));
    }
    facet[name] = std::move(buckets);
  }
  return facet;
}

V1SearchResult ConvertESResult(const es::SearchResult& res, std::string_view index, int64_t page,
                               int64_t limit, std::string_view orderBy,
                               const std::vector<std::string>& aggsField) {
  V1SearchResult r;
  r.SearchTime = res.TookInMillis;
  r.Index = std::string(index);
  r.Page = GetPageInfo(res, page, limit, orderBy);
  r.Items = GetESItems(res);
  r.Facet = GetAggregationsInfo(res, aggsField);
  return r;
}

// Keys come out in the order of the statements below, and facets in name order, because Facet is a
// std::map.
Result<std::string> EncodeV1SearchResult(const V1SearchResult& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("search_time").Int(r.SearchTime);
  w.Key("index").String(r.Index);
  w.Key("meta").BeginObject().Key("page").BeginObject();
  w.Key("current_page").Int(r.Page.CurrentPage);
  w.Key("total_pages").Int(r.Page.TotalPages);
  w.Key("total_results").Int(r.Page.TotalResults);
  w.Key("size").Int(r.Page.Size);
  w.Key("sorted_by").String(r.Page.SortedBy);
  w.EndObject().EndObject();
  w.Key("items").BeginArray();
  for (const Item& item : r.Items) {
    w.BeginObject();
    w.Key("highlight");
    writeHighlight(w, item.Highlight);
    w.Key("data").Raw(item.Data);
    w.EndObject();
  }
  w.EndArray();
  w.Key("facet").BeginObject();
  for (const auto& [field, buckets] : r.Facet) {
    w.Key(field).BeginArray();
    for (const es::Filter& f : buckets) es::WriteFilter(w, f);
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
  // The writer's error is looked at once, after the last write, so no partial text is returned
  // when any step failed.
  if (w.Err()) return std::unexpected(*w.Err());
  return w.Take();
}

Result<std::string> doSimpleQuery(std::string_view body, const SearchClientSource& source) {
  auto q = DecodeV1SearchQuery(body);
  if (!q) {
    printStdout(fmt::format("xxxxxxx data={}\n", body));
    return std::unexpected(q.error());
  }
  applyPaging(q->Limit, q->Page);
  auto client = searchClient(source);
  if (!client) return std::unexpected(client.error());
  // The cluster takes an offset, not a page number: page 3 with a limit of 10 starts at 10 * (3 -
  // 1) = 20, and the default first page starts at 0. applyPaging must therefore run before this.
  auto res = (*client)->V1Search(q->Index, q->QueryField, q->Query, q->Limit * (q->Page - 1),
                                 q->Limit, q->OrderBy, q->AggsField);
  if (!res) return std::unexpected(res.error());
  return EncodeV1SearchResult(
      ConvertESResult(*res, q->Index, q->Page, q->Limit, q->OrderBy, q->AggsField));
}

Result<std::string> doComplexQuery(std::string_view body, const SearchClientSource& source) {
  auto q = DecodeV1ComplexSearchBody(body);
  if (!q) return std::unexpected(q.error());
  applyPaging(q->Limit, q->Page);
  auto client = searchClient(source);
  if (!client) return std::unexpected(client.error());
  auto res = (*client)->V1AdvanceSearch(q->Index, q->QueryField, q->Query,
                                        q->Limit * (q->Page - 1), q->Limit, q->OrderBy,
                                        q->AggsField, q->Filters);
  if (!res) return std::unexpected(res.error());
  return EncodeV1SearchResult(
      ConvertESResult(*res, q->Index, q->Page, q->Limit, q->OrderBy, q->AggsField));
}

namespace {

QueryAnswer failedQuery(const Error& err) {
  log::Errorf("query exec error={}", err);
  return {CodeTypeInternalError, err.Message()};
}

// Joins the two outcomes of a search: an error is logged and coded by failedQuery, a result is
// moved into the answer with CodeTypeOK.
QueryAnswer answerOf(Result<std::string> out) {
  if (!out) return failedQuery(out.error());
  return {CodeTypeOK, std::move(*out)};
}

// The envelope of a query, or the answer to one that does not decode.
std::expected<TxInfo, QueryAnswer> queryEnvelope(std::string_view data) {
  auto info = DecodeTxInfo(data);
  if (!info) {
    log::Errorf("query unmarshal error={}", info.error());
    return std::unexpected(QueryAnswer{CodeTypeEncodingError, info.error().Message()});
  }
  return std::move(*info);
}

}  // namespace

QueryAnswer RunQuery(std::string_view data, const SearchClientSource& client) {
  auto info = queryEnvelope(data);
  if (!info) return std::move(info.error());
  if (info->Type == "simple_search") return answerOf(doSimpleQuery(info->Body, client));
  if (info->Type == "complex_search") return answerOf(doComplexQuery(info->Body, client));
  return failedQuery(Error(fmt::format("query type not support: query type={}", info->Type)));
}

void RunQueryAsync(std::string_view data, const SearchClientSource& source,
                   httpclient::AsyncClient& http, es::AnswerBound bound,
                   std::function<void(QueryAnswer)> done) {
  auto info = queryEnvelope(data);
  // Each early return hands its answer to `done` first, so a query that never reaches the cluster
  // is still answered.
  if (!info) return done(std::move(info.error()));
  es::Client::KeywordSearchArgs args;
  std::string index;
  // Kept outside the branches because the decoded body ends with its branch, while the callback
  // needs both numbers to build the page information.
  int64_t page = 0;
  int64_t limit = 0;
  if (info->Type == "simple_search") {
    auto q = DecodeV1SearchQuery(info->Body);
    if (!q) {
      printStdout(fmt::format("xxxxxxx data={}\n", info->Body));
      return done(failedQuery(q.error()));
    }
    applyPaging(q->Limit, q->Page);
    // The last member is the filter list: a simple search has none and passes nullopt, a complex
    // one hands over its decoded list, even an empty one.
    args = {q->Index, q->QueryField, q->Query, q->Limit * (q->Page - 1), q->Limit,
            q->OrderBy, q->AggsField, std::nullopt};
    page = q->Page;
    limit = q->Limit;
  } else if (info->Type == "complex_search") {
    auto q = DecodeV1ComplexSearchBody(info->Body);
    if (!q) return done(failedQuery(q.error()));
    applyPaging(q->Limit, q->Page);
    args = {q->Index, q->QueryField, q->Query, q->Limit * (q->Page - 1), q->Limit,
            q->OrderBy, q->AggsField, std::move(q->Filters)};
    page = q->Page;
    limit = q->Limit;
  } else {
    return done(
        failedQuery(Error(fmt::format("query type not support: query type={}", info->Type))));
  }
  auto client = source ? source() : es::GetClient();
  if (!client) return done(failedQuery(client.error()));
  if (!*client) return done(failedQuery(Error("search client not initialised")));
  (*client)->KeywordSearchAsync(
      args, http, std::move(bound),
      [index = args.Index, orderBy = args.OrderBy, aggs = args.Aggs, page, limit,
       done = std::move(done)](Result<es::SearchResult> res) {
        // Runs after this function may have returned, so the lambda holds its own copies of the
        // index, order and aggregation names rather than references to `args`.
        if (!res) return done(failedQuery(res.error()));
        done(answerOf(
            EncodeV1SearchResult(ConvertESResult(*res, index, page, limit, orderBy, aggs))));
      });
}

pb::ResponseQuery QueryResponse(QueryAnswer out, size_t max_bytes) {
  pb::ResponseQuery res;
  res.set_code(out.Code);
  // Measured before the value is set: the message so far holds only the code, and the space the
  // value field would take is added to it. An answer of exactly max_bytes still passes.
  const size_t size = res.ByteSizeLong() +
                      abci::BytesFieldSize(pb::ResponseQuery::kValueFieldNumber, out.Value.size());
  if (size > max_bytes) {
    log::Warnf("query answer refused: {}; answered code {}", abci::TooLargeText(size, max_bytes),
               abci::CodeTypeAnswerTooLarge);
    return abci::TooLargeQueryAnswer(size, max_bytes);
  }
  res.set_value(std::move(out.Value));
  return res;
}

pb::ResponseQuery App::Query(const pb::RequestQuery& req) {
  printfunc("norvask::app::App::Query", req);
  // Loaded once, so the height tested is also the one named in the message. Zero means no restore
  // is under way.
  if (const uint64_t h = restoringHeight_.load()) {
    // The index may still hold another life's documents: nothing is answered from it meanwhile.
    pb::ResponseQuery res;
    res.set_code(CodeTypeRestoring);
    res.set_log(RestoringMessage(h, "answers queries"));
    return res;
  }
  // Holds the calling thread until the cluster has answered, as RunQuery is the blocking form.
  return QueryResponse(RunQuery(req.data(), searchClient_),
                      static_cast<size_t>(conf_.App.ABCIMaxResponseBytes));
}

}  // namespace norvask::app
