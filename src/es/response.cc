/*
 * Turns the JSON answers of the cluster into plain structs. Each public function gives
 * decodeDocument a callback, which walks objects with forFields, chooses a target by the position
 * json::MatchField returns and stores the value through a read helper. Values are parsed as they
 * are reached, so each must be read inside the callback that receives it, and whatever is kept is
 * copied out. The first error ends the walk and travels up as a Status. A null member counts as
 * missing, and keys without a case are skipped. Whole responses share one parser per thread;
 * aggregation bodies use a second.
 */
#include "es/response.h"

#include <fmt/format.h>
#include <simdjson.h>

#include "json/reader.h"

namespace norvask::es {

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// For text the parser itself rejects. `where` is the field path supplied by the caller, not a byte
// offset. The bare unexpected converts to whichever Result or Status the caller returns.
std::unexpected<Error> syntaxError(error_code ec, std::string_view where) {
  return Fail(fmt::format("json: {} (at {})", simdjson::error_message(ec), where));
}

// For JSON that is well formed but of the wrong kind, such as a string where a count belongs;
// `type` names the kind that was wanted.
std::unexpected<Error> kindError(od::json_type t, std::string_view where, std::string_view type) {
  return Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", json::KindName(t),
                          where, type));
}

// Only peeks, so the caller can still read the value afterwards. The kind is told from the first
// character, so a malformed value can pass here and fail when it is read.
Result<od::json_type> typeOf(od::value& v, std::string_view where) {
  od::json_type t;
  if (error_code ec = v.type().get(t)) return syntaxError(ec, where);
  return t;
}

std::string_view trimRight(std::string_view s) {
  // These four characters are the only blanks JSON allows between tokens, so nothing that belongs
  // to a value is cut.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The exact text of a value of any kind (the parser leaves trailing blanks on tokens).
Result<std::string_view> rawText(od::value& v, std::string_view where) {
  auto t = typeOf(v, where);
  if (!t) return std::unexpected(t.error());
  std::string_view raw;
  // Objects and arrays need their own route, because raw_json_token gives just the opening bracket
  // for them. raw_json runs to the matching close and uses the value up, so its members cannot be
  // walked afterwards.
  if (*t == od::json_type::object) {
    od::object o;
    if (error_code ec = v.get_object().get(o)) return syntaxError(ec, where);
    if (error_code ec = o.raw_json().get(raw)) return syntaxError(ec, where);
  } else if (*t == od::json_type::array) {
    od::array a;
    if (error_code ec = v.get_array().get(a)) return syntaxError(ec, where);
    if (error_code ec = a.raw_json().get(raw)) return syntaxError(ec, where);
  } else {
    raw = v.raw_json_token();
  }
  return trimRight(raw);
}

// Keeps the exact text; null leaves `out` empty.
Status readRaw(od::value v, std::string_view where, std::string& out) {
  auto t = typeOf(v, where);
  if (!t) return std::unexpected(t.error());
  // Leaving early keeps null apart from an empty string: null leaves `out` untouched, while an
  // empty JSON string is stored as its two quote characters.
  if (*t == od::json_type::null) return {};
  auto raw = rawText(v, where);
  if (!raw) return std::unexpected(raw.error());
  // The view points into the storage owned by decodeDocument, which is gone once that returns, so
  // the text is copied.
  out.assign(*raw);
  return {};
}

Status readInt(od::value v, std::string_view where, int64_t& out) {
  auto t = typeOf(v, where);
  if (!t) return std::unexpected(t.error());
  if (*t == od::json_type::null) return {};
  if (*t != od::json_type::number) return kindError(*t, where, "int64");
  // Only whole numbers within the int64 range pass; 1.5 or a 20-digit count fails.
  if (v.get_int64().get(out) != simdjson::SUCCESS) {
    // A failed read does not move past the number, so its text can still be quoted in the message.
    return Fail(fmt::format("json: cannot unmarshal number {} into field {} of type int64",
                            trimRight(v.raw_json_token()), where));
  }
  return {};
}

Status readInt(od::value v, std::string_view where, int& out) {
  // Starts at 0 because readInt leaves it alone on null. Null therefore stores 0 here, whereas the
  // int64_t overload leaves its target as it was.
  int64_t wide = 0;
  if (auto st = readInt(v, where, wide); !st) return st;
  out = static_cast<int>(wide);
  return {};
}

Status readOptInt(od::value v, std::string_view where, std::optional<int64_t>& out) {
  auto t = typeOf(v, where);
  if (!t) return std::unexpected(t.error());
  // Null has to be caught here: readInt would report success with n still 0, and `out` would hold
  // 0 instead of staying empty.
  if (*t == od::json_type::null) return {};
  int64_t n = 0;
  if (auto st = readInt(v, where, n); !st) return st;
  out = n;
  return {};
}

Status readOptDouble(od::value v, std::string_view where, std::optional<double>& out) {
  auto t = typeOf(v, where);
  if (!t) return std::unexpected(t.error());
  // The cluster sends a null _score when hits are sorted by a field, so an empty result here is
  // normal and differs from a score of 0.
  if (*t == od::json_type::null) return {};
  if (*t != od::json_type::number) return kindError(*t, where, "float64");
  double d = 0;
  // Whole numbers are accepted too: 3 is stored as 3.0.
  if (error_code ec = v.get_double().get(d)) return syntaxError(ec, where);
  out = d;
  return {};
}

Status readBool(od::value v, std::string_view where, bool& out) {
  auto t = typeOf(v, where);
  if (!t) return std::unexpected(t.error());
  if (*t == od::json_type::null) return {};
  // Strict about the kind: the string "true" and the number 1 are errors, not truth values.
  if (*t != od::json_type::boolean) return kindError(*t, where, "bool");
  if (error_code ec = v.get_bool().get(out)) return syntaxError(ec, where);
  return {};
}

Status readString(od::value v, std::string_view where, std::string& out) {
  auto t = typeOf(v, where);
  if (!t) return std::unexpected(t.error());
  if (*t == od::json_type::null) return {};
  if (*t != od::json_type::string) return kindError(*t, where, "string");
  std::string_view s;
  if (error_code ec = v.get_string().get(s)) return syntaxError(ec, where);
  // get_string undoes the escapes into a buffer of the parser, which the next document overwrites,
  // hence the copy.
  out.assign(s);
  return {};
}

// Calls fn(key, value) for each member of an object; null does nothing.
template <class F>
Status forFields(od::value v, std::string_view where, F&& fn) {
  auto t = typeOf(v, where);
  if (!t) return std::unexpected(t.error());
  if (*t == od::json_type::null) return {};
  if (*t != od::json_type::object) return kindError(*t, where, "object");
  od::object obj;
  if (error_code ec = v.get_object().get(obj)) return syntaxError(ec, where);
  for (auto member : obj) {
    od::field field;
    // The text is checked only as the loop reaches it, so an error can surface midway, after
    // earlier members have already been passed to fn.
    if (error_code ec = std::move(member).get(field)) return syntaxError(ec, where);
    std::string_view key;
    if (error_code ec = field.unescaped_key().get(key)) return syntaxError(ec, where);
    // fn may return without reading the value; the iterator then skips the rest of it before the
    // next member. That is what lets unknown keys be ignored with a plain return.
    if (Status st = fn(key, field.value()); !st) return st;
  }
  return {};
}

// Calls fn(value) for each element of an array; null does nothing.
template <class F>
Status forElements(od::value v, std::string_view where, F&& fn) {
  auto t = typeOf(v, where);
  if (!t) return std::unexpected(t.error());
  if (*t == od::json_type::null) return {};
  if (*t != od::json_type::array) return kindError(*t, where, "array");
  od::array arr;
  if (error_code ec = v.get_array().get(arr)) return syntaxError(ec, where);
  for (auto element : arr) {
    od::value item;
    // As with object members, a broken element is noticed only here, when the elements before it
    // have been handled.
    if (error_code ec = std::move(element).get(item)) return syntaxError(ec, where);
    if (Status st = fn(item); !st) return st;
  }
  return {};
}

// Runs `decode` on the root value of `body`. On-demand parsing reads past the end of the text,
// so the text is copied into padded storage first; the document must outlive every value read
// from it, hence one function owns both.
template <class T, class F>
Result<T> decodeDocument(od::parser& parser, std::string_view body, std::string_view where,
                         F&& decode) {
  const simdjson::padded_string storage(body);
  od::document doc;
  // Starting a document makes the parser drop its previous one, so `parser` must not be in use
  // further up the call stack.
  if (error_code ec = parser.iterate(storage).get(doc)) return syntaxError(ec, where);
  od::value root;
  if (error_code ec = doc.get_value().get(root)) return syntaxError(ec, where);
  T out{};
  // On failure the half-filled `out` is dropped, so callers get either a complete result or an
  // error.
  if (Status st = decode(root, out); !st) return std::unexpected(st.error());
  return out;
}

// The parser of whole responses, one per thread.
od::parser& responseParser() {
  // Reuse keeps the parser's buffers from one response to the next, and being thread-local it
  // needs no lock. It can serve only one document at a time.
  thread_local od::parser parser;
  return parser;
}

// Declared ahead because the two functions call each other: an error's root_cause list holds
// errors of the same form.
Status decodeErrorDetails(od::value v, std::string_view where, ErrorDetails& out);

Status decodeErrorDetailsFields(od::value v, std::string_view where, ErrorDetails& out) {
  return forFields(v, where, [&](std::string_view key, od::value val) -> Status {
    // The case numbers are positions in this list, here and in the other switches, so a name added
    // in the middle shifts every case after it.
    switch (json::MatchField(key, {"type", "reason", "resource.type", "resource.id", "index",
                                   "phase", "caused_by", "root_cause", "failed_shards"})) {
      case 0: return readString(val, "ErrorDetails.type", out.Type);
      case 1: return readString(val, "ErrorDetails.reason", out.Reason);
      case 2: return readString(val, "ErrorDetails.resource.type", out.ResourceType);
      // The id comes as a string or as a list. A string is stored without its quotes, while
      // ["a","b"] is stored as that very text.
      case 3: {
        auto t = typeOf(val, "ErrorDetails.resource.id");
        if (!t) return std::unexpected(t.error());
        if (*t == od::json_type::string) {
          return readString(val, "ErrorDetails.resource.id", out.ResourceId);
        }
        return readRaw(val, "ErrorDetails.resource.id", out.ResourceId);
      }
      case 4: return readString(val, "ErrorDetails.index", out.Index);
      case 5: return readString(val, "ErrorDetails.phase", out.Phase);
      // Kept as raw text instead of being decoded level by level, so a chain of causes of any
      // depth fits in one string.
      case 6: return readRaw(val, "ErrorDetails.caused_by", out.CausedBy);
      case 7:
        return forElements(val, "ErrorDetails.root_cause", [&](od::value item) -> Status {
          // Decoded into a local and moved in only on success. Going through decodeErrorDetails
          // means a bare string works here as well.
          ErrorDetails cause;
          if (Status st = decodeErrorDetails(item, "ErrorDetails.root_cause", cause); !st) {
            return st;
          }
          out.RootCause.push_back(std::move(cause));
          return {};
        });
      case 8: return readRaw(val, "ErrorDetails.failed_shards", out.FailedShards);
      default: return {};
    }
  });
}

// An error object; very old clusters sent a bare string, kept as the reason.
Status decodeErrorDetails(od::value v, std::string_view where, ErrorDetails& out) {
  auto t = typeOf(v, where);
  if (!t) return std::unexpected(t.error());
  // A number, boolean or array is not caught here; forFields rejects it as the wrong kind.
  if (*t == od::json_type::string) return readString(v, where, out.Reason);
  return decodeErrorDetailsFields(v, where, out);
}

Status readOptError(od::value v, std::string_view where, std::optional<ErrorDetails>& out) {
  auto t = typeOf(v, where);
  if (!t) return std::unexpected(t.error());
  // Only null leaves `out` empty. An empty object still sets it, and InsertBatchDocument counts an
  // item as refused as soon as its error is set.
  if (*t == od::json_type::null) return {};
  ErrorDetails details;
  if (Status st = decodeErrorDetails(v, where, details); !st) return st;
  out = std::move(details);
  return {};
}

Status decodeShards(od::value v, std::optional<ShardsInfo>& out) {
  auto t = typeOf(v, "SearchResult._shards");
  if (!t) return std::unexpected(t.error());
  if (*t == od::json_type::null) return {};
  // Filled apart from `out`, so `out` stays empty unless the whole object was read.
  ShardsInfo info;
  Status st = forFields(v, "SearchResult._shards", [&](std::string_view key, od::value val) {
    switch (json::MatchField(key, {"total", "successful", "skipped", "failed"})) {
      case 0: return readInt(val, "ShardsInfo.total", info.Total);
      case 1: return readInt(val, "ShardsInfo.successful", info.Successful);
      case 2: return readInt(val, "ShardsInfo.skipped", info.Skipped);
      case 3: return readInt(val, "ShardsInfo.failed", info.Failed);
      // Spelled out because this lambda declares no return type: each return must then have the
      // type Status, and a bare {} would not compile.
      default: return Status{};
    }
  });
  if (!st) return st;
  out = info;
  return {};
}

// "total" is {"value":N,"relation":R} since 7.0, or a bare count when asked for the old form.
Status decodeTotal(od::value v, std::optional<TotalHits>& out) {
  constexpr std::string_view where = "SearchHits.total";
  auto t = typeOf(v, where);
  if (!t) return std::unexpected(t.error());
  if (*t == od::json_type::null) return {};
  TotalHits total;
  // A bare 42 becomes value 42 with relation "eq", as the plain form has no way to say otherwise.
  // The object {"value":10000,"relation":"gte"} is stored as it stands and means at least 10000
  // matches.
  if (*t == od::json_type::number) {
    if (Status st = readInt(v, where, total.Value); !st) return st;
    total.Relation = "eq";
  } else {
    Status st = forFields(v, where, [&](std::string_view key, od::value val) {
      switch (json::MatchField(key, {"value", "relation"})) {
        case 0: return readInt(val, "TotalHits.value", total.Value);
        case 1: return readString(val, "TotalHits.relation", total.Relation);
        default: return Status{};
      }
    });
    if (!st) return st;
  }
  out = std::move(total);
  return {};
}

Status decodeHighlight(od::value v, std::optional<Highlight>& out) {
  constexpr std::string_view where = "SearchHit.highlight";
  auto t = typeOf(v, where);
  if (!t) return std::unexpected(t.error());
  if (*t == od::json_type::null) return {};
  Highlight h;
  Status st = forFields(v, where, [&](std::string_view key, od::value val) {
    // Creates the entry before the fragments are read, so a field whose list is null or empty
    // still shows up, with no fragments.
    std::vector<std::string>& fragments = h[std::string(key)];
    fragments.clear();  // a repeated key replaces the earlier one
    // Fragments keep the order of the answer.
    return forElements(val, where, [&](od::value item) {
      std::string s;
      if (Status st = readString(item, where, s); !st) return st;
      fragments.push_back(std::move(s));
      return Status{};
    });
  });
  if (!st) return st;
  out = std::move(h);
  return {};
}

Status decodeHit(od::value v, SearchHit& hit) {
  return forFields(v, "SearchHits.hits", [&](std::string_view key, od::value val) {
    switch (json::MatchField(key, {"_index", "_type", "_id", "_score", "_source", "highlight",
                                   "sort", "_explanation"})) {
      case 0: return readString(val, "SearchHit._index", hit.Index);
      case 1: return readString(val, "SearchHit._type", hit.Type);
      case 2: return readString(val, "SearchHit._id", hit.Id);
      case 3: return readOptDouble(val, "SearchHit._score", hit.Score);
      // The document is kept as the exact JSON text received, so no number or escape in it changes
      // on the way to the caller.
      case 4: return readRaw(val, "SearchHit._source", hit.Source);
      case 5: return decodeHighlight(val, hit.HighlightFields);
      // Sort values vary in kind from one query to the next, so the array is kept as text rather
      // than given a type.
      case 6: return readRaw(val, "SearchHit.sort", hit.Sort);
      case 7: return readRaw(val, "SearchHit._explanation", hit.Explanation);
      default: return Status{};
    }
  });
}

Status decodeHits(od::value v, std::optional<SearchHits>& out) {
  auto t = typeOf(v, "SearchResult.hits");
  if (!t) return std::unexpected(t.error());
  if (*t == od::json_type::null) return {};
  SearchHits hits;
  Status st = forFields(v, "SearchResult.hits", [&](std::string_view key, od::value val) {
    switch (json::MatchField(key, {"total", "max_score", "hits"})) {
      case 0: return decodeTotal(val, hits.Total);
      case 1: return readOptDouble(val, "SearchHits.max_score", hits.MaxScore);
      case 2:
        return forElements(val, "SearchHits.hits", [&](od::value item) {
          SearchHit hit;
          if (Status st = decodeHit(item, hit); !st) return st;
          // Hits are appended in the order received, which is the ranking.
          hits.Hits.push_back(std::move(hit));
          return Status{};
        });
      default: return Status{};
    }
  });
  if (!st) return st;
  out = std::move(hits);
  return {};
}

// The bucket parts of an aggregation; any other form (a metric value, keyed buckets) is left to
// the aggregation's raw text.
Status decodeBuckets(od::value root, Aggregation& agg) {
  auto t = typeOf(root, "Aggregation");
  if (!t) return std::unexpected(t.error());
  // Tested here because forFields would turn an array into an error, whereas an unfamiliar form is
  // acceptable: its text is already in Raw.
  if (*t != od::json_type::object) return {};
  return forFields(root, "Aggregation", [&](std::string_view key, od::value val) -> Status {
    switch (json::MatchField(key, {"doc_count_error_upper_bound", "sum_other_doc_count",
                                   "buckets"})) {
      case 0:
        return readOptInt(val, "Aggregation.doc_count_error_upper_bound",
                          agg.DocCountErrorUpperBound);
      case 1: return readOptInt(val, "Aggregation.sum_other_doc_count", agg.SumOtherDocCount);
      case 2: {
        auto bt = typeOf(val, "Aggregation.buckets");
        if (!bt) return std::unexpected(bt.error());
        if (*bt != od::json_type::array) return {};  // keyed buckets stay in Raw
        return forElements(val, "Aggregation.buckets", [&](od::value item) {
          AggregationBucket bucket;
          // Other members of a bucket, nested aggregations among them, are skipped here and can be
          // found only in the Raw text of the enclosing aggregation.
          Status st = forFields(item, "Aggregation.buckets", [&](std::string_view k,
                                                                 od::value bv) -> Status {
            switch (json::MatchField(k, {"key", "key_as_string", "doc_count"})) {
              // Raw text keeps the kind visible: the string key "5" is stored with its quotes and
              // the number 5 without them.
              case 0: return readRaw(bv, "AggregationBucket.key", bucket.Key);
              case 1: {
                std::string s;
                if (Status st2 = readString(bv, "AggregationBucket.key_as_string", s); !st2) {
                  return st2;
                }
                bucket.KeyAsString = std::move(s);
                return {};
              }
              case 2: return readInt(bv, "AggregationBucket.doc_count", bucket.DocCount);
              default: return {};
            }
          });
          if (!st) return st;
          // Reached only when the bucket was read in full, so Buckets never holds a partly decoded
          // one.
          agg.Buckets.push_back(std::move(bucket));
          return Status{};
        });
      }
      default: return {};
    }
  });
}

// The aggregation is decoded again from its own text, since its raw text and its parts are both
// wanted and the on-demand reader gives one or the other. A second parser is needed because the
// one reading the whole response is still in use.
Status decodeAggregationBody(std::string_view raw, Aggregation& agg) {
  // One extra parser per thread is enough, since decodeBuckets does not come back to this function
  // and two aggregation bodies are never open at once.
  thread_local od::parser parser;
  auto done = decodeDocument<bool>(parser, raw, "Aggregation", [&](od::value root, bool&) {
    return decodeBuckets(root, agg);
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

Status decodeAggregations(od::value v, std::map<std::string, Aggregation>& out) {
  return forFields(v, "SearchResult.aggregations", [&](std::string_view key, od::value val) {
    Aggregation agg;
    if (Status st = readRaw(val, "SearchResult.aggregations", agg.Raw); !st) return st;
    // Raw is empty for a null aggregation, which leaves nothing to parse. The name is still
    // recorded below.
    if (!agg.Raw.empty()) {
      // Passing agg.Raw together with `agg` works because decodeBuckets writes to the other
      // members only, and the text is copied before parsing.
      if (Status st = decodeAggregationBody(agg.Raw, agg); !st) return st;
    }
    // If a name is repeated, the later aggregation replaces the earlier one whole, rather than
    // mixing buckets of both.
    out[std::string(key)] = std::move(agg);
    return Status{};
  });
}

// Serves both a whole search response and each element of a multi-search. In the latter, a search
// that failed carries its own error and status beside the others' hits.
Status decodeSearchResult(od::value v, SearchResult& out) {
  return forFields(v, "SearchResult", [&](std::string_view key, od::value val) {
    switch (json::MatchField(key, {"took", "timed_out", "_shards", "hits", "aggregations",
                                   "error", "status"})) {
      case 0: return readInt(val, "SearchResult.took", out.TookInMillis);
      case 1: return readBool(val, "SearchResult.timed_out", out.TimedOut);
      case 2: return decodeShards(val, out.Shards);
      case 3: return decodeHits(val, out.Hits);
      case 4: return decodeAggregations(val, out.Aggregations);
      case 5: return readOptError(val, "SearchResult.error", out.Error);
      case 6: return readInt(val, "SearchResult.status", out.Status);
      default: return Status{};
    }
  });
}

// Reads the object under the action name, for example the part after "index": in
// {"index":{"_id":"1","status":201}}. The action name itself is stored by DecodeBulkResponse.
Status decodeBulkItem(od::value v, BulkItemResult& item) {
  return forFields(v, "BulkResponse.items", [&](std::string_view key, od::value val) {
    switch (json::MatchField(key, {"_index", "_type", "_id", "_version", "result", "status",
                                   "error"})) {
      case 0: return readString(val, "BulkResponseItem._index", item.Index);
      case 1: return readString(val, "BulkResponseItem._type", item.Type);
      case 2: return readString(val, "BulkResponseItem._id", item.Id);
      case 3: return readInt(val, "BulkResponseItem._version", item.Version);
      case 4: return readString(val, "BulkResponseItem.result", item.Result);
      case 5: return readInt(val, "BulkResponseItem.status", item.Status);
      // Stays empty for an item that went through, and this is what ClassifyBulkItem and
      // InsertBatchDocument look at beside the status.
      case 6: return readOptError(val, "BulkResponseItem.error", item.Error);
      default: return Status{};
    }
  });
}

}  // namespace

Result<SearchResult> DecodeSearchResult(std::string_view body) {
  return decodeDocument<SearchResult>(responseParser(), body, "SearchResult", decodeSearchResult);
}

Result<MultiSearchResult> DecodeMultiSearchResult(std::string_view body) {
  return decodeDocument<MultiSearchResult>(
      responseParser(), body, "MultiSearchResult", [](od::value v, MultiSearchResult& out) {
        return forFields(v, "MultiSearchResult", [&](std::string_view key, od::value val) {
          switch (json::MatchField(key, {"took", "responses"})) {
            case 0: return readInt(val, "MultiSearchResult.took", out.TookInMillis);
            case 1:
              return forElements(val, "MultiSearchResult.responses", [&](od::value item) {
                SearchResult r;
                if (Status st = decodeSearchResult(item, r); !st) return st;
                // Each element adds one entry, failed searches included, so a position in
                // Responses is the position in the answer.
                out.Responses.push_back(std::move(r));
                return Status{};
              });
            default: return Status{};
          }
        });
      });
}

Result<BulkResponse> DecodeBulkResponse(std::string_view body) {
  auto decode = [](od::value v, BulkResponse& out) {
    return forFields(v, "BulkResponse", [&](std::string_view key, od::value val) {
      switch (json::MatchField(key, {"took", "errors", "items"})) {
        case 0: return readInt(val, "BulkResponse.took", out.Took);
        case 1: return readBool(val, "BulkResponse.errors", out.Errors);
        case 2:
          return forElements(val, "BulkResponse.items", [&](od::value item) {
            // Added before the element is read, so Items keeps one entry per element in the order
            // of the answer. The reference stays valid because nothing else is appended to Items
            // until this callback returns.
            auto& actions = out.Items.emplace_back();
            return forFields(item, "BulkResponse.items", [&](std::string_view action,
                                                             od::value outcome) {
              auto t = typeOf(outcome, "BulkResponse.items");
              if (!t) return Status(std::unexpected(t.error()));
              // The action is recorded before its outcome is known; a null outcome leaves the
              // second part empty, which InsertBatchDocument skips.
              auto& entry = actions.emplace_back(std::string(action), std::nullopt);
              if (*t == od::json_type::null) return Status{};
              // The optional must hold an item before decodeBulkItem can fill it through the
              // reference.
              entry.second.emplace();
              return decodeBulkItem(outcome, *entry.second);
            });
          });
        default: return Status{};
      }
    });
  };
  return decodeDocument<BulkResponse>(responseParser(), body, "BulkResponse", decode);
}

Result<PingResult> DecodePingResult(std::string_view body) {
  auto decode = [](od::value v, PingResult& out) {
    return forFields(v, "PingResult", [&](std::string_view key, od::value val) {
      switch (json::MatchField(key, {"name", "cluster_name", "cluster_uuid", "version",
                                     "tagline"})) {
        case 0: return readString(val, "PingResult.name", out.Name);
        case 1: return readString(val, "PingResult.cluster_name", out.ClusterName);
        case 2: return readString(val, "PingResult.cluster_uuid", out.ClusterUUID);
        case 3: {
          PingVersion& ver = out.Version;
          // A missing or null version leaves every field of `ver` at its default, so that is not
          // an error.
          return forFields(val, "PingResult.version", [&](std::string_view k, od::value x) {
            switch (json::MatchField(
                k, {"number", "build_flavor", "build_type", "build_hash", "build_date",
                    "build_snapshot", "lucene_version", "minimum_wire_compatibility_version",
                    "minimum_index_compatibility_version"})) {
              case 0: return readString(x, "PingVersion.number", ver.Number);
              case 1: return readString(x, "PingVersion.build_flavor", ver.BuildFlavor);
              case 2: return readString(x, "PingVersion.build_type", ver.BuildType);
              case 3: return readString(x, "PingVersion.build_hash", ver.BuildHash);
              case 4: return readString(x, "PingVersion.build_date", ver.BuildDate);
              case 5: return readBool(x, "PingVersion.build_snapshot", ver.BuildSnapshot);
              case 6: return readString(x, "PingVersion.lucene_version", ver.LuceneVersion);
              case 7:
                return readString(x, "PingVersion.minimum_wire_compatibility_version",
                                  ver.MinimumWireCompatibilityVersion);
              case 8:
                return readString(x, "PingVersion.minimum_index_compatibility_version",
                                  ver.MinimumIndexCompatibilityVersion);
              default: return Status{};
            }
          });
        }
        case 4: return readString(val, "PingResult.tagline", out.TagLine);
        default: return Status{};
      }
    });
  };
  return decodeDocument<PingResult>(responseParser(), body, "PingResult", decode);
}

Result<IndicesCreateResult> DecodeIndicesCreateResult(std::string_view body) {
  return decodeDocument<IndicesCreateResult>(
      responseParser(), body, "IndicesCreateResult", [](od::value v, IndicesCreateResult& out) {
        return forFields(v, "IndicesCreateResult", [&](std::string_view key, od::value val) {
          switch (json::MatchField(key, {"acknowledged", "shards_acknowledged", "index"})) {
            // This flag is what CreateIndex returns. If the answer lacks it, the default from the
            // struct remains.
            case 0: return readBool(val, "IndicesCreateResult.acknowledged", out.Acknowledged);
            case 1:
              return readBool(val, "IndicesCreateResult.shards_acknowledged",
                              out.ShardsAcknowledged);
            case 2: return readString(val, "IndicesCreateResult.index", out.Index);
            default: return Status{};
          }
        });
      });
}

// Gives nothing both when the body has no error and when it cannot be parsed, for instance an HTML
// page from a proxy. The parse error is dropped, so callers need a description of their own, such
// as the status.
std::optional<ErrorDetails> DecodeErrorBody(std::string_view body) {
  auto r = decodeDocument<std::optional<ErrorDetails>>(
      responseParser(), body, "ErrorResponse", [](od::value v, std::optional<ErrorDetails>& out) {
        auto t = typeOf(v, "ErrorResponse");
        if (!t) return Status(std::unexpected(t.error()));
        // A body that is an array carries no error member and is treated as having none, instead
        // of failing in forFields.
        if (*t != od::json_type::object) return Status{};
        return forFields(v, "ErrorResponse", [&](std::string_view key, od::value val) {
          if (json::MatchField(key, {"error"}) != 0) return Status{};
          return readOptError(val, "ErrorResponse.error", out);
        });
      });
  if (!r) return std::nullopt;
  // Moved explicitly because *r is part of a Result, not a local of the return type, and would
  // otherwise be copied.
  return std::move(*r);
}

}  // namespace norvask::es
