// Searches: the bodies of the two query envelopes, the result record, and the conversion of the
// cluster's answer into it. Queries read only the search cluster: no chain state, no block buffer,
// no store.
//
// Thread-safety: pure functions over their arguments, apart from the shared search client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "es/response.h"
#include "es/client.h"
#include "es/search.h"
#include "httpclient/async_client.h"

namespace tendermint::abci {
class ResponseQuery;
}

namespace norvask::app {

// Envelope "simple_search". Its keys are the field names.
struct V1SearchQuery {
  std::string Index;
  std::string Query;
  std::vector<std::string> QueryField;
  std::vector<std::string> AggsField;
  std::string OrderBy;
  int64_t Limit = 0;
  int64_t Page = 0;
};

// Envelope "complex_search".
struct V1ComplexSearchBody {
  std::string Index;                   // "index"
  std::string Query;                   // "query"
  std::vector<es::Filter> Filters;     // "filters"
  std::vector<std::string> QueryField;  // "query_field"
  std::vector<std::string> AggsField;   // "aggs_field"
  std::string OrderBy;                 // "order_by"
  int64_t Limit = 0;                   // "limit"
  int64_t Page = 0;                    // "page"
};

Result<V1SearchQuery> DecodeV1SearchQuery(std::string_view body);
Result<V1ComplexSearchBody> DecodeV1ComplexSearchBody(std::string_view body);

struct PageInfo {
  int64_t CurrentPage = 0;
  int64_t TotalPages = 0;
  int64_t TotalResults = 0;
  int64_t Size = 0;
  std::string SortedBy;
};

struct Item {
  std::optional<es::Highlight> Highlight;  // null when the hit has none
  std::string Data;                        // the hit's stored source, exact JSON text
};

struct V1SearchResult {
  int64_t SearchTime = 0;
  std::string Index;
  PageInfo Page;  // "meta": {"page": ...}
  std::vector<Item> Items;
  std::map<std::string, std::vector<es::Filter>> Facet;
};

// Paging: the pages the results fill, rounded up, and at least one. `limit` is positive.
PageInfo GetPageInfo(const es::SearchResult& res, int64_t page, int64_t limit,
                     std::string_view orderBy);
std::vector<Item> GetESItems(const es::SearchResult& res);
// One list of "term" buckets per aggregation field present in the answer.
std::map<std::string, std::vector<es::Filter>> GetAggregationsInfo(
    const es::SearchResult& res, const std::vector<std::string>& aggsField);
V1SearchResult ConvertESResult(const es::SearchResult& res, std::string_view index, int64_t page,
                               int64_t limit, std::string_view orderBy,
                               const std::vector<std::string>& aggsField);
// {"search_time","index","meta":{"page":{...}},"items","facet"}.
Result<std::string> EncodeV1SearchResult(const V1SearchResult& r);

// Gives the search client to ask (the process's shared one when the source is empty).
using SearchClientSource = std::function<Result<std::shared_ptr<es::Client>>()>;

// The two searches, given the envelope body; the result JSON or the error.
Result<std::string> doSimpleQuery(std::string_view body, const SearchClientSource& client = {});
Result<std::string> doComplexQuery(std::string_view body, const SearchClientSource& client = {});

// What the query handler answers for the query envelope `data`: 0 and the result JSON, 501 and
// the decoding error, or 500 and the search's error, logged as the handler logs them.
struct QueryAnswer {
  uint32_t Code = 0;
  std::string Value;
};
QueryAnswer RunQuery(std::string_view data, const SearchClientSource& client = {});
// The ABCI answer of `out`: its code, and its text as value. An answer that would take more than
// `max_bytes` serialized is never built: the engine's client refuses it and the engine then
// stops. In its place come abci::CodeTypeAnswerTooLarge and a log that asks for fewer results
// (abci::TooLargeQueryAnswer), and a warning in the process log.
::tendermint::abci::ResponseQuery QueryResponse(QueryAnswer out, size_t max_bytes);
// The same answer without holding the calling thread: the cluster is asked through `http`, on
// whose thread `done` runs (or at once, on the calling thread, when nothing needs asking).
// `client` gives the search client (the process's shared one when empty).
void RunQueryAsync(std::string_view data, const SearchClientSource& client,
                   httpclient::AsyncClient& http, es::AnswerBound bound,
                   std::function<void(QueryAnswer)> done);

}  // namespace norvask::app
