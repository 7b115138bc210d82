// Index existence, index creation and bulk indexing.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>

#include "es/client.h"
#include "json/writer.h"
#include "log/log.h"

namespace norvask::es {

namespace {

// With index a, id 1 and version 5 filled in, the four pieces give
// {"index":{"_index":"a","_id":"1","version":5,"version_type":"external_gte"}} and its line break.
// With external_gte the cluster takes a write whose version equals or exceeds the stored one.
constexpr std::string_view kBulkActionHead = "{\"index\":{\"_index\":";
constexpr std::string_view kBulkActionId = ",\"_id\":";
constexpr std::string_view kBulkActionVersion = ",\"version\":";
constexpr std::string_view kBulkActionTail = ",\"version_type\":\"external_gte\"}}\n";

// Document versions: wall-clock nanoseconds, but always above the last one handed out, so that a
// clock stepping back cannot make a newer write lose to an older one.
int64_t nextVersion() {
  // Shared by all threads of the process. It starts at 0 in a new process, so order across a
  // restart rests on the clock alone.
  static std::atomic<int64_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t prev = last.load(std::memory_order_relaxed);
  int64_t next;
  do {
    // With last at 100, a clock reading of 90 gives 101 and a reading of 250 gives 250. If another
    // thread moved last meanwhile, the failed exchange reloads prev and next is worked out again,
    // so no two calls share a version.
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}

void appendInt(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters, 19 digits and a sign, so to_chars cannot run out of
  // room and its error code can be ignored.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// The line logged for a bulk item the cluster refused.
std::string failedItemLine(const BulkItemResult& item) {
  std::string line = fmt::format(
      "_norvask_esDriver_InsertBatchDocument||Index={}||Type={}||Id={}||Status={}||Result={}"
      "||err=<nil>",
      item.Index, item.Type, item.Id, item.Status, item.Result);
  if (item.Error) {
    const ErrorDetails& e = *item.Error;
    // CausedBy is raw JSON text, not a decoded string, so a missing cause is printed as the JSON
    // word null.
    line += fmt::format(
        "||errType={}||errReason={}||errCausedBy={}||errResourceId={}||errResourceType={}"
        "||errPhase={}",
        e.Type, e.Reason, e.CausedBy.empty() ? "null" : e.CausedBy, e.ResourceId, e.ResourceType,
        e.Phase);
  }
  return line;
}

ESRequest bulkRequest(std::string_view body) {
  ESRequest req;
  req.Method = "POST";
  req.Path = "/_bulk";
  req.Body = body;
  req.ContentType = "application/x-ndjson";
  return req;
}

// Appends one index action and its document line.
void appendAction(std::string& body, std::string_view quoted_index, std::string_view id,
                  int64_t version, std::string_view doc) {
  body += kBulkActionHead;
  body += quoted_index;
  body += kBulkActionId;
  json::AppendQuoted(body, id);
  body += kBulkActionVersion;
  appendInt(body, version);
  body += kBulkActionTail;
  // Marks where the document begins, so that the loop below leaves alone the line break that ends
  // the action line.
  const size_t doc_start = body.size();
  body += doc;
  // A line break can only be blank space between tokens of a JSON text, but it would end the
  // document's line early; a blank means the same.
  if (std::memchr(doc.data(), '\n', doc.size()) != nullptr) {
    for (size_t i = doc_start; i < body.size(); ++i) {
      if (body[i] == '\n') body[i] = ' ';
    }
  }
  body += '\n';
}

}  // namespace

std::string BuildBulkBody(std::string_view index, const Documents& docs) {
  const std::string quoted_index = json::Quote(index);
  // 20 is room for the longest version number and the final 1 is the line break after the
  // document. The 2 added per document below is for the quotes around its id.
  const size_t fixed = kBulkActionHead.size() + quoted_index.size() + kBulkActionId.size() +
                       kBulkActionVersion.size() + 20 + kBulkActionTail.size() + 1;
  size_t total = 0;
  for (const auto& [id, doc] : docs) total += fixed + id.size() + 2 + doc.size();
  std::string body;
  body.reserve(total + total / 16);  // room for escapes in ids

  // Each document draws its own version, so later ones in the loop get higher numbers, and
  // building the same batch again gives new versions.
  for (const auto& [id, doc] : docs) appendAction(body, quoted_index, id, nextVersion(), doc);
  return body;
}

// Versions come from the caller here, so the same documents always give the same body and a batch
// can be sent again without outranking newer writes.
std::string BuildVersionedBulkBody(std::string_view index,
                                   const std::vector<VersionedDocument>& docs) {
  const std::string quoted_index = json::Quote(index);
  const size_t fixed = kBulkActionHead.size() + quoted_index.size() + kBulkActionId.size() +
                       kBulkActionVersion.size() + 20 + kBulkActionTail.size() + 1;
  size_t total = 0;
  for (const auto& d : docs) total += fixed + d.ID.size() + 2 + d.JSON.size();
  std::string body;
  body.reserve(total + total / 16);
  for (const auto& d : docs) appendAction(body, quoted_index, d.ID, d.Version, d.JSON);
  return body;
}

ItemFate ClassifyBulkItem(const BulkItemResult& item) {
  // Must come first: a 409 would otherwise fall through to Refused, though the cluster already
  // holds a newer version of the document.
  if (item.Status == 409 ||
      (item.Error && item.Error->Type == "version_conflict_engine_exception")) {
    return ItemFate::UpToDate;
  }
  // Tested before the error object, so a 503 with error details is still Retry, while a 400 goes
  // on to Refused.
  if (item.Status == 429 || item.Status >= 500) return ItemFate::Retry;
  // The lower bound also catches an item that came without a status and still holds 0.
  if (item.Error || item.Status >= 300 || item.Status < 200) return ItemFate::Refused;
  return ItemFate::Indexed;
}

VersionedBulk Client::IndexVersioned(std::string_view index,
                                     const std::vector<VersionedDocument>& docs) const {
  VersionedBulk out;
  // An empty batch sends nothing and returns the default result, with no failure set.
  if (docs.empty()) return out;
  auto es = GetClient();
  if (!es) {
    out.Failure = es.error();
    out.Transient = true;
    return out;
  }
  const std::string body = BuildVersionedBulkBody(index, docs);
  auto resp = (*es)->PerformRequest(bulkRequest(body));
  if (!resp) {
    out.Failure = resp.error();
    out.Transient = true;
  } else if (resp->StatusCode >= 300) {
    out.Failure = StatusError(*resp);
    // A 429 or 503 may pass on a later try; a 400 or 413 would meet the same answer again, so it
    // is not transient.
    out.Transient = resp->StatusCode == 429 || resp->StatusCode >= 500;
  } else if (auto decoded = DecodeBulkResponse(resp->Body)) {
    out.Answer = std::move(*decoded);
  } else {
    out.Failure = decoded.error();
    // The cluster may have indexed the batch even though its answer cannot be read. Sending it
    // again is harmless, as the versions are equal and external_gte accepts that.
    out.Transient = true;
  }
  return out;
}

Result<bool> Client::CheckIndexExists(std::string_view schemaName) const {
  auto es = GetClient();
  if (!es) return std::unexpected(es.error());
  ESRequest req;
  req.Method = "HEAD";
  req.Path = IndexPath(schemaName);
  auto resp = (*es)->PerformRequest(req);
  std::optional<Error> err;
  if (!resp) {
    err = resp.error();
  } else if (resp->StatusCode == 200) {
    return true;
  } else if (resp->StatusCode == 404) {
    return false;
  } else {
    // Neither yes nor no: a 403 or 503 says nothing about the index, so it must not be reported as
    // absent.
    err = StatusError(*resp);
  }
  log::Errorf("_norvask_esDriver_CheckIndexExists_out||schema={}||err={}", schemaName, *err);
  return std::unexpected(*err);
}

Result<bool> Client::CreateIndex(std::string_view indexName, std::string_view mapping) const {
  auto es = GetClient();
  if (!es) return std::unexpected(es.error());
  ESRequest req;
  req.Method = "PUT";
  req.Path = IndexPath(indexName);
  req.Body = mapping;
  auto resp = (*es)->PerformRequest(req);
  std::optional<Error> err;
  if (!resp) {
    err = resp.error();
  } else if (resp->StatusCode >= 300) {
    err = StatusError(*resp);
  } else if (auto created = DecodeIndicesCreateResult(resp->Body); !created) {
    // created stays in scope in the else branch below, which runs only when decoding succeeded.
    err = created.error();
  } else {
    return created->Acknowledged;
  }
  log::Errorf("_norvask_esDriver_CreateIndex_out||index={}||err={}", indexName, *err);
  return std::unexpected(*err);
}

Result<std::map<std::string, BulkOutcome>> Client::InsertBatchDocument(
    std::string_view schemaName, const Documents& docs) const {
  std::map<std::string, BulkOutcome> results;
  if (docs.empty()) return results;
  // Callers hold a connected client; one that is not gets the reason instead of a request.
  auto es = GetClient();
  if (!es) return std::unexpected(es.error());
  // Every id gets an entry up front, and the loop over the answer touches refused items only. The
  // end hint makes each insertion cheap when docs are in key order.
  for (const auto& entry : docs) results.emplace_hint(results.end(), entry.first, BulkOutcome{});

  const std::string body = BuildBulkBody(schemaName, docs);
  auto resp = (*es)->PerformRequest(bulkRequest(body));

  // Placeholder only; each branch below replaces it.
  Result<BulkResponse> bulk = std::unexpected(Error(""));
  if (!resp) {
    bulk = std::unexpected(resp.error());
  } else if (resp->StatusCode >= 300) {
    bulk = std::unexpected(StatusError(*resp));
  } else {
    bulk = DecodeBulkResponse(resp->Body);
  }
  if (!bulk) {
    // Make whatever part of the batch the cluster did take durable and visible before the
    // caller reports the failure.
    Refresh(schemaName);
    Flush(schemaName);
    return std::unexpected(bulk.error());
  }

  for (const auto& actions : bulk->Items) {
    for (const auto& [action, outcome] : actions) {
      // An action whose outcome was null in the answer has no id to report against.
      if (!outcome) continue;
      // A 5xx answer without an error object is a refusal all the same.
      const bool refused = outcome->Error.has_value() || outcome->Status >= 400;
      if (!refused) continue;
      BulkOutcome& r = results[outcome->Id];
      r.ok = false;
      r.reason = outcome->Error ? fmt::format("{}: {}", outcome->Error->Type, outcome->Error->Reason)
                                : fmt::format("status {}", outcome->Status);
      // Checked first so that the line is not formatted for nothing when debug logging is off.
      if (log::Process().Enabled(log::Level::Debug)) {
        log::Debugf("{}", failedItemLine(*outcome));
      }
    }
  }
  return results;
}

}  // namespace norvask::es
