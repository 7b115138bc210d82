// The searches of Client: bool queries, multi-search, fetch by id, and the keyword and faceted
// searches behind the public search API.

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "es/client.h"
#include "es/index_name.h"
#include "es/search.h"
#include "json/writer.h"
#include "log/log.h"

namespace norvask::es {

namespace {

// Stands in for an empty SearchType, in BoolQueryDocument as a URL parameter and in
// MultiBoolQueryDocument in each search's header line.
constexpr std::string_view kDefaultSearchType = "query_then_fetch";
// Answers an empty clause list and also an empty index name in the keyword searches, so it is not
// limited to multi-search.
constexpr std::string_view kInvalidArgs = "invalid args from multi search";
// Caps Size alone, and only in BoolQueryDocument; From is not counted against it.
constexpr int64_t kMaxPageSize = 10000;

// Index names come from callers: a name the cluster would read as a pattern, a list or another
// endpoint must not widen a search, and one with a leading dot would reach the cluster's hidden
// and system indices, which hold no schema's documents.
Status checkIndex(std::string_view index) {
  // The dot is tested separately from ValidIndexName. Every operation runs this check, directly or
  // through idQueryRequest, before the name goes into a URL path or a multi-search header; a new
  // operation must do the same.
  if (ValidIndexName(index) && !index.starts_with('.')) return {};
  return Fail(fmt::format("invalid index name: {}", index));
}

// A search that got no usable answer: the error, and the cluster's status and error object when
// it answered with an error.
struct searchFailure {
  // The defaults fit a failure without an HTTP answer, such as a transport error or a body that
  // could not be encoded.
  explicit searchFailure(Error e, int s = 0, std::optional<ErrorDetails> d = std::nullopt)
      : err(std::move(e)), status(s), details(std::move(d)) {}
  Error err;
  // 0 when there was no HTTP answer. It can also be a 2xx code, when the answer arrived but could
  // not be decoded; details is then absent.
  int status;
  std::optional<ErrorDetails> details;
};

// Internal result type: it keeps status and details so that an operation can choose by them,
// before they are dropped for the plain Result that callers get.
template <class T>
using SearchOutcome = std::expected<T, searchFailure>;

// Sends `req` and decodes a successful answer with `decode`.
template <class Decode>
auto perform(const ESClient& es, const ESRequest& req, Decode decode)
    -> SearchOutcome<typename std::invoke_result_t<Decode, std::string_view>::value_type>;

// The line written before a bool or ids query is sent; left out when the query has no JSON form.
void logQuery(log::Logger& logger, std::string_view index, const Query& query) {
  // Tested first so that a disabled level does not cost a serialization of the query just for the
  // log.
  if (!logger.Enabled(log::Level::Info)) return;
  json::Writer w;
  query.Source(w);
  if (w.Err()) return;
  log::Entry(logger).Infof(
      "norvask_eslib_query_BoolQueryDocument_out||indexName={}||query={{\"query\":{}}}\n", index,
      w.Str());
}

// "_source": the whole document, or only the given fields.
void writeSourceFilter(json::Writer& w, const std::vector<std::string>& fields) {
  // No fields means the whole document, not none. With title and year the value is
  // {"includes":["title","year"]}.
  w.Key("_source");
  if (fields.empty()) {
    w.Bool(true);
    return;
  }
  w.BeginObject().Key("includes").BeginArray();
  for (const std::string& f : fields) w.String(f);
  w.EndArray().EndObject();
}

// "sort": the caller's entries, then the descending and the ascending field; nothing without any.
void writeSort(json::Writer& w, const BoolQueryClause& c) {
  // Leaves before the key is written, so a clause without sorting has no "sort" member at all and
  // the cluster's own ordering applies.
  if (c.Sorter.empty() && c.SortDescByField.empty() && c.SortAscByField.empty()) return;
  w.Key("sort").BeginArray();
  for (const SortSpec& s : c.Sorter) w.Raw(s.json);
  // Order matters, as later entries only break ties left by earlier ones. With no Sorter,
  // SortDescByField "year" and SortAscByField "name" the list is
  // [{"year":{"order":"desc"}},{"name":{"order":"asc"}}]; an empty name adds nothing.
  auto byField = [&](std::string_view field, std::string_view order) {
    if (field.empty()) return;
    w.BeginObject().Key(field).BeginObject().Key("order").String(order).EndObject().EndObject();
  };
  byField(c.SortDescByField, "desc");
  byField(c.SortAscByField, "asc");
  w.EndArray();
}

std::string timeoutValue(std::chrono::milliseconds t) { return fmt::format("{}ms", t.count()); }

// A clause without a container, or whose BQ was reset to null, searches with an empty bool query.
// That is written as {"bool":{}}, which matches every document, so leaving the container out
// widens the search instead of failing it.
QueryPtr clauseQuery(const BoolQueryClause& c) {
  // Shares the container's query without copying it, so an Add made during the search would show
  // in the request.
  if (c.Container && c.Container->BQ) return c.Container->GetBoolQuery();
  return std::make_shared<BoolQuery>();
}

// A clause in the form the failure log shows it: its fields in order, blank-separated.
std::string clauseText(const BoolQueryClause& c) {
  // GoList is given plain strings here, so the JSON text is first taken out of each SortSpec.
  std::vector<std::string> sorter;
  for (const SortSpec& s : c.Sorter) sorter.push_back(s.json);
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {} {} {}}}", c.IndexName,
                     c.Container && c.Container->BQ ? c.Container->BQ->SourceText() : "<nil>",
                     GoList(c.Fields), GoList(c.FilterPath), c.From, c.Size, c.NeedExplain,
                     c.SearchType, FormatShortest(c.MinScore, -4, 21), c.Routing,
                     c.SortDescByField, c.SortAscByField, GoList(sorter), c.Preference,
                     c.Timeout ? timeoutValue(*c.Timeout) : "<nil>");
}

std::string detailsText(const std::optional<ErrorDetails>& d) {
  if (!d) return "<nil>";
  return fmt::format("type={} reason={}", d->Type, d->Reason);
}

}  // namespace

// Takes the clause by value because paging and search type are normalized in place. There are
// three outcomes: a result, an empty optional for a missing index, and an error for everything
// else.
Result<std::optional<SearchResult>> Client::BoolQueryDocument(BoolQueryClause clause) const {
  if (Status st = checkIndex(clause.IndexName); !st) return std::unexpected(st.error());
  auto es = GetClient();
  if (!es) return std::unexpected(es.error());

  // Paging is corrected, not refused: From -5 becomes 0, Size 0 becomes 10 and Size 20000 becomes
  // 10000. Zero hits therefore cannot be asked for here, unlike in MultiBoolQueryDocument.
  if (clause.From < 1) clause.From = 0;
  if (clause.Size < 1) clause.Size = 10;
  if (clause.Size > kMaxPageSize) clause.Size = kMaxPageSize;
  if (clause.SearchType.empty()) clause.SearchType = kDefaultSearchType;
  const QueryPtr query = clauseQuery(clause);

  ESRequest req;
  req.Method = "POST";
  req.Path = IndexPath(clause.IndexName, "/_search");
  req.Params.emplace_back("pretty", clause.NeedExplain ? "true" : "false");
  req.Params.emplace_back("search_type", clause.SearchType);
  if (!clause.FilterPath.empty()) {
    req.Params.emplace_back("filter_path", fmt::format("{}", fmt::join(clause.FilterPath, ",")));
  }
  if (!clause.Routing.empty()) req.Params.emplace_back("routing", clause.Routing);
  if (!clause.Preference.empty()) req.Params.emplace_back("preference", clause.Preference);

  json::Writer w;
  w.BeginObject();
  w.Key("query");
  query->Source(w);
  w.Key("from").Int(clause.From);
  w.Key("size").Int(clause.Size);
  w.Key("explain").Bool(clause.NeedExplain);
  writeSourceFilter(w, clause.Fields);
  // Zero or a negative score means no threshold, so the member is left out.
  if (clause.MinScore > 0) w.Key("min_score").Double(clause.MinScore);
  writeSort(w, clause);
  if (clause.Timeout) w.Key("timeout").String(timeoutValue(*clause.Timeout));
  w.EndObject();
  const std::string body = w.Take();
  req.Body = body;

  logQuery(log::Process(), clause.IndexName, *query);
  // A placeholder, since the outcome needs a value before the branches; both of them replace it.
  SearchOutcome<SearchResult> r = std::unexpected(searchFailure{Error("")});
  // A body that could not be encoded is never sent. Its error takes the same path as a failed
  // request, so it is logged and prefixed alike, and with status 0 it cannot pass for a missing
  // index.
  if (w.Err()) {
    r = std::unexpected(searchFailure{*w.Err()});
  } else {
    r = perform(**es, req, DecodeSearchResult);
  }
  if (r) return std::optional<SearchResult>(std::move(*r));

  const searchFailure& f = r.error();
  // A missing index reads as an empty outcome, but only with the cluster's bare reason text.
  if (f.status == 404 && f.details && f.details->Type == "index_not_found_exception" &&
      f.details->Reason == "no such index") {
    // Only a warning, because the caller gets a successful but empty outcome.
    log::Warnf("a_esDriver_BoolQueryDocument_out||indexName={}||err={}", clause.IndexName, f.err);
    return std::optional<SearchResult>();
  }
  log::Errorf("a_esDriver_BoolQueryDocument_out||indexName={}||err={}", clause.IndexName, f.err);
  // The caller gets text only, with an "err=" prefix that MultiBoolQueryDocument does not add;
  // status and details end here.
  return Fail(fmt::format("err={}", f.err));
}

Result<std::vector<SearchResult>> Client::MultiBoolQueryDocument(
    const std::vector<BoolQueryClause>& clauses) const {
  if (clauses.empty()) return Fail(std::string(kInvalidArgs));
  // All names are checked before anything is built or sent, so one bad name refuses the whole
  // batch.
  for (const BoolQueryClause& c : clauses) {
    if (Status st = checkIndex(c.IndexName); !st) return std::unexpected(st.error());
  }
  auto es = GetClient();
  if (!es) return std::unexpected(es.error());

  // The multi-search body is newline-delimited JSON: a header line and a body line per search, so
  // two clauses give four lines. The cluster answers in the same order, which lets callers match
  // results to clauses by position.
  std::string body;
  for (const BoolQueryClause& c : clauses) {
    const QueryPtr query = clauseQuery(c);
    logQuery(log::Process(), c.IndexName, *query);

    json::Writer head;
    head.BeginObject();
    head.Key("index").String(c.IndexName);
    // Search type, routing and preference belong in the header line, not the URL, because they may
    // differ between the searches of one request.
    head.Key("search_type").String(c.SearchType.empty() ? kDefaultSearchType : c.SearchType);
    if (!c.Routing.empty()) head.Key("routing").String(c.Routing);
    if (!c.Preference.empty()) head.Key("preference").String(c.Preference);
    head.EndObject();

    // Paging exactly as the clause holds it: a clause left at zero asks for no hits.
    json::Writer w;
    w.BeginObject();
    w.Key("query");
    query->Source(w);
    w.Key("from").Int(c.From);
    w.Key("size").Int(c.Size);
    writeSourceFilter(w, c.Fields);
    if (c.MinScore > 0) w.Key("min_score").Double(c.MinScore);
    writeSort(w, c);
    w.EndObject();
    // One clause that cannot be encoded fails the batch before any request goes out; the failure
    // line further down is not written for it.
    if (w.Err()) return std::unexpected(*w.Err());

    body += head.Str();
    body += '\n';
    body += w.Str();
    // The newline ends the last line too; the cluster requires it there as well as between lines.
    body += '\n';
  }

  ESRequest req;
  req.Method = "GET";
  req.Path = "/_msearch";
  req.Body = body;
  req.ContentType = "application/x-ndjson";
  auto r = perform(**es, req, DecodeMultiSearchResult);
  if (!r) {
    std::vector<std::string> args;
    args.reserve(clauses.size());
    // Logs every clause, since a failure of the request as a whole does not tell which one caused
    // it.
    for (const BoolQueryClause& c : clauses) args.push_back(clauseText(c));
    log::Errorf("_multi_query_MultiBoolQueryDocument_fail||args={}||err={}", GoList(args),
                r.error().err);
    return std::unexpected(r.error().err);
  }
  return std::move(r->Responses);
}

namespace {

// The request of a fetch by id; one page holds every id asked for (the cluster's default page is
// 10 hits).
Result<std::pair<ESRequest, std::string>> idQueryRequest(const IDQueryClause& clause) {
  if (Status st = checkIndex(clause.IndexName); !st) return std::unexpected(st.error());
  // Too many ids are refused, not cut, since ids dropped silently would look like documents that
  // do not exist.
  if (clause.IDs.size() > kMaxIDs) {
    return Fail(fmt::format("invalid argument: at most {} doc_ids", kMaxIDs));
  }
  const QueryPtr query = IdsQuery(clause.IDs);
  ESRequest req;
  req.Method = "POST";
  req.Path = IndexPath(clause.IndexName, "/_search");
  if (!clause.Routing.empty()) req.Params.emplace_back("routing", clause.Routing);
  json::Writer w;
  w.BeginObject();
  w.Key("query");
  query->Source(w);
  // An id matches at most one document in the index, so the number of ids is enough even with
  // duplicates: 25 ids ask for 25 hits, and an empty list for 0. The limit above keeps the cast in
  // range.
  w.Key("size").Int(static_cast<int64_t>(clause.IDs.size()));
  w.Key("_source").Bool(true);
  w.Key("explain").Bool(clause.NeedExplain);
  if (clause.Timeout) w.Key("timeout").String(timeoutValue(*clause.Timeout));
  w.EndObject();
  logQuery(log::Console(), clause.IndexName, *query);
  // The body travels beside the request because the two callers attach it differently:
  // IDQueryDocument sets it on the request, the async form hands it over separately.
  return std::make_pair(std::move(req), w.Take());
}

// Turns an HTTP outcome into a typed one, for blocking and async searches alike. The value type
// comes from the decoder: one returning Result<SearchResult> gives SearchOutcome<SearchResult>.
template <class Decode>
auto decodeAnswer(Result<ESResponse> resp, Decode decode)
    -> SearchOutcome<typename std::invoke_result_t<Decode, std::string_view>::value_type> {
  if (!resp) return std::unexpected(searchFailure{resp.error()});
  // Only 2xx bodies reach the decoder. Any other status becomes a failure that carries the error
  // object read from the body, which BoolQueryDocument needs to recognize a missing index.
  if (resp->StatusCode < 200 || resp->StatusCode >= 300) {
    return std::unexpected(
        searchFailure{StatusError(*resp), resp->StatusCode, DecodeErrorBody(resp->Body)});
  }
  auto decoded = decode(resp->Body);
  if (!decoded) return std::unexpected(searchFailure{decoded.error(), resp->StatusCode});
  return std::move(*decoded);
}

// The blocking path: the calling thread waits for the answer. Async operations call decodeAnswer
// from their completion callback instead.
template <class Decode>
auto perform(const ESClient& es, const ESRequest& req, Decode decode)
    -> SearchOutcome<typename std::invoke_result_t<Decode, std::string_view>::value_type> {
  return decodeAnswer(es.PerformRequest(req), decode);
}

// The common end of both fetches by id, so that they log and report a failure in the same way.
Result<SearchResult> idQueryOutcome(SearchOutcome<SearchResult> r) {
  if (r) return std::move(*r);
  log::Entry(log::Console())
      .WithField("err", r.error().err)
      .WithField("err_detail", detailsText(r.error().details))
      .Error("IDQueryDocument");
  return std::unexpected(r.error().err);
}

}  // namespace

Result<SearchResult> Client::IDQueryDocument(const IDQueryClause& clause) const {
  auto req = idQueryRequest(clause);
  if (!req) return std::unexpected(req.error());
  auto es = GetClient();
  if (!es) return std::unexpected(es.error());
  req->first.Body = req->second;
  return idQueryOutcome(perform(**es, req->first, DecodeSearchResult));
}

// `done` may run before this returns: a refused clause or an unavailable client is reported at
// once on the calling thread. Otherwise the completion callback runs it with the decoded answer.
void Client::IDQueryDocumentAsync(const IDQueryClause& clause, httpclient::AsyncClient& http,
                                  AnswerBound bound,
                                  std::function<void(Result<SearchResult>)> done) const {
  auto req = idQueryRequest(clause);
  if (!req) return done(std::unexpected(req.error()));
  auto es = GetClient();
  if (!es) return done(std::unexpected(es.error()));
  ESClient::PerformRequestAsync(
      *es, std::move(req->first), std::move(req->second), http, std::move(bound),
      [done = std::move(done)](Result<ESResponse> resp) {
        done(idQueryOutcome(decodeAnswer(std::move(resp), DecodeSearchResult)));
      });
}

namespace {

// The keyword and faceted searches share everything but the query.
ESRequest keywordRequest(std::string_view index) {
  ESRequest req;
  req.Method = "POST";
  req.Path = IndexPath(index, "/_search");
  return req;
}

// The common end of the blocking and async keyword searches. Index and keyword are passed along
// only for the failure line.
Result<SearchResult> keywordOutcome(SearchOutcome<SearchResult> r, std::string_view index,
                                    std::string_view keyword) {
  if (r) return std::move(*r);
  log::Errorf("_V1Search_fail||index={}||keyword={}||err={}", index, keyword, r.error().err);
  return std::unexpected(r.error().err);
}

// Does not check the index name itself; both callers do so first.
Result<SearchResult> keywordSearch(const Client& client, std::string_view index,
                                   std::string_view keyword, const Query& query, int64_t offset,
                                   int64_t limit, std::string_view orderBy,
                                   const std::vector<std::string>& aggs) {
  auto es = client.GetClient();
  if (!es) return std::unexpected(es.error());
  const std::string body = SearchBody(query, offset, limit, orderBy, aggs);
  ESRequest req = keywordRequest(index);
  req.Body = body;
  return keywordOutcome(perform(**es, req, DecodeSearchResult), index, keyword);
}

}  // namespace

Result<SearchResult> Client::V1Search(std::string_view index,
                                      const std::vector<std::string>& fields,
                                      std::string_view keyword, int64_t offset, int64_t limit,
                                      std::string_view orderBy,
                                      const std::vector<std::string>& aggs) const {
  // Tested ahead of checkIndex so that a missing name gets the general argument error, not
  // "invalid index name: " with nothing after it.
  if (index.empty()) return Fail(std::string(kInvalidArgs));
  if (Status st = checkIndex(index); !st) return std::unexpected(st.error());
  const QueryPtr query = MultiMatchQuery(keyword, fields);
  return keywordSearch(*this, index, keyword, *query, offset, limit, orderBy, aggs);
}

Result<SearchResult> Client::V1AdvanceSearch(std::string_view index,
                                             const std::vector<std::string>& fields,
                                             std::string_view keyword, int64_t offset,
                                             int64_t limit, std::string_view orderBy,
                                             const std::vector<std::string>& aggs,
                                             const std::vector<Filter>& filters) const {
  if (index.empty()) return Fail(std::string(kInvalidArgs));
  if (Status st = checkIndex(index); !st) return std::unexpected(st.error());
  // Built before the client is asked for, so a bad filter type is reported even when no client is
  // available.
  auto query = AdvanceQuery(keyword, fields, filters);
  if (!query) return std::unexpected(query.error());
  return keywordSearch(*this, index, keyword, **query, offset, limit, orderBy, aggs);
}

// The async counterpart of both V1Search and V1AdvanceSearch. Checks, query and body are done on
// the calling thread, and an early failure calls `done` there before this returns.
void Client::KeywordSearchAsync(const KeywordSearchArgs& a, httpclient::AsyncClient& http,
                                AnswerBound bound,
                                std::function<void(Result<SearchResult>)> done) const {
  if (a.Index.empty()) return done(Fail(std::string(kInvalidArgs)));
  if (Status st = checkIndex(a.Index); !st) return done(std::unexpected(st.error()));
  QueryPtr query;
  // Presence decides, not length: an empty filter list still goes through AdvanceQuery and sends a
  // bool query around the keyword, while an absent one sends the bare multi_match.
  if (a.Filters) {
    auto q = AdvanceQuery(a.Keyword, a.Fields, *a.Filters);
    if (!q) return done(std::unexpected(q.error()));
    query = std::move(*q);
  } else {
    query = MultiMatchQuery(a.Keyword, a.Fields);
  }
  auto es = GetClient();
  if (!es) return done(std::unexpected(es.error()));
  std::string body = SearchBody(*query, a.Offset, a.Limit, a.OrderBy, a.Aggs);
  ESClient::PerformRequestAsync(
      *es, keywordRequest(a.Index), std::move(body), http, std::move(bound),
      [index = a.Index, keyword = a.Keyword, done = std::move(done)](Result<ESResponse> resp) {
        // Uses the callback's own copies of index and keyword, because `a` is the caller's and may
        // be gone when the answer arrives.
        done(keywordOutcome(decodeAnswer(std::move(resp), DecodeSearchResult), index, keyword));
      });
}

}  // namespace norvask::es
