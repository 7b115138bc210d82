// Decoded answers of the search cluster: error details, search and multi-search responses, bulk
// responses and the root document of a node.
//
// Decoding follows the node's JSON reading rules (exact key, else case-insensitive; unknown keys
// ignored; null or absent leaves the zero value; a value of the wrong kind fails). Values the
// node passes on untouched (`_source`, bucket keys, caused-by objects) are kept as the exact JSON
// text the cluster sent. All types are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace norvask::es {

// The cluster's error object ("error" of a failed request, of a bulk item or of a search).
struct ErrorDetails {
  std::string Type;
  std::string Reason;
  std::string ResourceType;  // "resource.type"
  std::string ResourceId;    // "resource.id"; JSON text when the cluster sent a list
  std::string Index;
  std::string Phase;
  std::string CausedBy;  // JSON text of "caused_by"; empty when absent
  std::vector<ErrorDetails> RootCause;
  std::string FailedShards;  // JSON text of "failed_shards"; empty when absent
};

struct ShardsInfo {
  int64_t Total = 0;
  int64_t Successful = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
};

struct TotalHits {
  int64_t Value = 0;
  std::string Relation;  // "eq" or "gte"; "eq" when the cluster sent a bare count
};

// Highlight fragments by field name.
using Highlight = std::map<std::string, std::vector<std::string>>;

struct SearchHit {
  std::string Index;
  std::string Type;
  std::string Id;
  std::optional<double> Score;  // absent when the cluster sent null (sorted by a field)
  std::string Source;           // exact JSON text of "_source"; empty when absent
  std::optional<Highlight> HighlightFields;  // absent when the hit has none
  std::string Sort;         // JSON text of "sort"; empty when absent
  std::string Explanation;  // JSON text of "_explanation"; empty when absent
};

struct SearchHits {
  std::optional<TotalHits> Total;
  std::optional<double> MaxScore;
  std::vector<SearchHit> Hits;
};

struct AggregationBucket {
  std::string Key;  // exact JSON text: a string for text fields, a number for numeric ones
  std::optional<std::string> KeyAsString;
  int64_t DocCount = 0;
};

// One aggregation of a response. Buckets are decoded when "buckets" is a list; every other form
// is left to `Raw`.
struct Aggregation {
  std::string Raw;  // exact JSON text of the whole aggregation
  std::optional<int64_t> DocCountErrorUpperBound;
  std::optional<int64_t> SumOtherDocCount;
  std::vector<AggregationBucket> Buckets;
};

// The answer to a search (also one entry of a multi-search answer).
struct SearchResult {
  int64_t TookInMillis = 0;  // "took"
  bool TimedOut = false;
  std::optional<ShardsInfo> Shards;
  std::optional<SearchHits> Hits;
  std::map<std::string, Aggregation> Aggregations;
  std::optional<ErrorDetails> Error;
  int Status = 0;  // "status": set in error answers and multi-search entries

  int64_t TotalHitsValue() const { return Hits && Hits->Total ? Hits->Total->Value : 0; }
};

struct MultiSearchResult {
  int64_t TookInMillis = 0;
  std::vector<SearchResult> Responses;
};

// The outcome of one bulk action.
struct BulkItemResult {
  std::string Index;
  std::string Type;
  std::string Id;
  int64_t Version = 0;
  std::string Result;  // "created", "updated", ...
  int Status = 0;
  std::optional<ErrorDetails> Error;
};

struct BulkResponse {
  int64_t Took = 0;
  bool Errors = false;
  // Per action, in request order: the action name and its outcome (absent when null).
  std::vector<std::vector<std::pair<std::string, std::optional<BulkItemResult>>>> Items;
};

// The root document of a node, as `GET /` answers it.
struct PingVersion {
  std::string Number;
  std::string BuildFlavor;
  std::string BuildType;
  std::string BuildHash;
  std::string BuildDate;
  bool BuildSnapshot = false;
  std::string LuceneVersion;
  std::string MinimumWireCompatibilityVersion;
  std::string MinimumIndexCompatibilityVersion;
};

struct PingResult {
  std::string Name;
  std::string ClusterName;
  std::string ClusterUUID;
  PingVersion Version;
  std::string TagLine;
};

// The answer to an index creation.
struct IndicesCreateResult {
  bool Acknowledged = false;
  bool ShardsAcknowledged = false;
  std::string Index;
};

Result<SearchResult> DecodeSearchResult(std::string_view body);
Result<MultiSearchResult> DecodeMultiSearchResult(std::string_view body);
Result<BulkResponse> DecodeBulkResponse(std::string_view body);
Result<PingResult> DecodePingResult(std::string_view body);
Result<IndicesCreateResult> DecodeIndicesCreateResult(std::string_view body);
// The "error" object of an error answer; absent when the body carries none (or is not JSON).
std::optional<ErrorDetails> DecodeErrorBody(std::string_view body);

}  // namespace norvask::es
