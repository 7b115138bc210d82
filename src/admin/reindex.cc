/*
 * Copies stored documents into the search cluster in bulk requests. RunReindex parses the options,
 * opens the node and prints the report; Reindex does the work, first making sure the selected
 * indexes exist, then scanning the store once and gathering documents into one pending batch per
 * schema. A full batch goes to sendBatch on another thread while the scan goes on, and its outcome
 * is added to the totals before the next one leaves. A schema whose index is unavailable is
 * skipped, while a bulk request that fails as a whole ends the run.
 */
#include "admin/reindex.h"

#include <algorithm>
#include <charconv>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "admin/node_access.h"
#include "app/app.h"
#include "app/buffer.h"
#include "app/index_drift.h"
#include "app/index_journal.h"
#include "app/schema_service.h"
#include "avro/schema.h"
#include "json/writer.h"

namespace norvask::admin {
namespace {

// Applied within a batch and again for the whole run, so a cluster that refuses everything cannot
// fill memory with messages.
constexpr size_t kMaxRefusalsKept = 20;
constexpr int kBulkAttempts = 3;
constexpr auto kBulkRetryWait = std::chrono::seconds(1);
constexpr auto kProgressEvery = std::chrono::seconds(1);

// Gives two units at most: 42.3 becomes "42s", 125 becomes "2m05s" and 3725 becomes "1h02m", its
// last 5 seconds dropped.
std::string formatSeconds(double seconds) {
  if (seconds < 60) return fmt::format("{:.0f}s", seconds);
  const auto whole = static_cast<int64_t>(seconds);
  if (whole < 3600) return fmt::format("{}m{:02}s", whole / 60, whole % 60);
  return fmt::format("{}h{:02}m", whole / 3600, whole % 3600 / 60);
}

// Makes sure the index exists, creating it with the schema's mapping; whether it created it.
Result<bool> ensureIndex(const es::Client& client, const std::string& name,
                         std::string_view schemaText) {
  auto exists = client.CheckIndexExists(name);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return false;
  auto mapping = app::IndexMappingOfSchema(schemaText);
  if (!mapping) return std::unexpected(mapping.error());
  auto created = client.CreateIndex(name, *mapping);
  if (!created) {
    // The node may have created it in the meantime.
    auto again = client.CheckIndexExists(name);
    if (again && *again) return false;
    return std::unexpected(created.error());
  }
  return true;
}

// Documents of one schema as (id, JSON) pairs. The batch owns its strings because it is sent from
// another thread after the scan has moved on.
struct batch {
  std::string schema;
  std::vector<std::pair<std::string, std::string>> docs;
};

// The counts of one request. Documents without a usable answer count as refused, so that they
// still show in the progress and make the run fail.
struct batchOutcome {
  std::string schema;
  int64_t indexed = 0, upToDate = 0, refused = 0;
  bool failed = false;  // the request as a whole got no usable answer
  std::vector<std::string> refusals;
};

// Sending the same body again does no harm: ids and versions are unchanged, and external_gte
// accepts a version equal to the stored one.
batchOutcome sendBatch(const es::ESClient& es, const batch& b, int64_t version) {
  batchOutcome out;
  out.schema = b.schema;
  const std::string body = BuildReindexBulkBody(b.schema, b.docs, version);
  es::ESRequest req;
  req.Method = "POST";
  req.Path = "/_bulk";
  req.Body = body;
  req.ContentType = "application/x-ndjson";
  // The loop runs at least once, so this initial error is always replaced.
  Result<es::BulkResponse> bulk = std::unexpected(Error("no attempt"));
  for (int attempt = 1; attempt <= kBulkAttempts; ++attempt) {
    auto resp = es.PerformRequest(req);
    if (!resp) {
      bulk = std::unexpected(resp.error());
    } else if (resp->StatusCode >= 300) {
      bulk = std::unexpected(es::StatusError(*resp));
    } else {
      // Any answer with a status below 300 ends the attempts. If its body cannot be decoded, the
      // error stays in bulk and the batch is reported as failed without another try.
      bulk = es::DecodeBulkResponse(resp->Body);
      break;
    }
    if (attempt < kBulkAttempts) std::this_thread::sleep_for(kBulkRetryWait);
  }
  if (!bulk) {
    out.failed = true;
    out.refused = static_cast<int64_t>(b.docs.size());
    out.refusals.push_back(fmt::format("{}: bulk request of {} documents failed: {}", b.schema,
                                       b.docs.size(), bulk.error()));
    return out;
  }
  int64_t answered = 0;
  for (const auto& actions : bulk->Items) {
    for (const auto& [action, item] : actions) {
      if (!item) continue;
      ++answered;
      switch (es::ClassifyBulkItem(*item)) {
        case es::ItemFate::Indexed: ++out.indexed; break;
        case es::ItemFate::UpToDate: ++out.upToDate; break;
        case es::ItemFate::Refused:
        // Items are not sent again one by one: one that could be retried counts as refused here,
        // and a later run of the command picks it up.
        case es::ItemFate::Retry:
          ++out.refused;
          if (out.refusals.size() < kMaxRefusalsKept) {
            out.refusals.push_back(fmt::format(
                "{}/{}: {}", b.schema, item->Id,
                item->Error ? fmt::format("{}: {}", item->Error->Type, item->Error->Reason)
                            : fmt::format("status {}", item->Status)));
          }
          break;
      }
    }
  }
  // Documents the answer does not mention were not indexed.
  if (answered < static_cast<int64_t>(b.docs.size())) {
    // With 1000 documents sent and 990 answered, 10 are added to the refused ones.
    out.refused += static_cast<int64_t>(b.docs.size()) - answered;
    out.refusals.push_back(fmt::format("{}: {} documents missing from the bulk answer", b.schema,
                                       static_cast<int64_t>(b.docs.size()) - answered));
  }
  return out;
}

}  // namespace

int64_t SnapshotVersion(const app::State& state) { return app::LastVersionOf(state.Height); }

std::string BuildReindexBulkBody(std::string_view index,
                                 const std::vector<std::pair<std::string, std::string>>& docs,
                                 int64_t version) {
  // Only the id differs between action lines, so the text around it is built once. A whole line
  // reads {"index":{"_index":"a","_id":"7","version":5,"version_type":"external_gte"}}, with the
  // document on the next line.
  const std::string head = "{\"index\":{\"_index\":" + json::Quote(index) + ",\"_id\":";
  const std::string tail =
      fmt::format(",\"version\":{},\"version_type\":\"external_gte\"}}}}\n", version);
  size_t total = 0;
  for (const auto& [id, doc] : docs) {
    // The 2 stands for the quotes around the id and the 1 for the line break after the document.
    // Escapes in ids can add more, which the extra sixteenth reserved below usually absorbs.
    total += head.size() + id.size() + 2 + tail.size() + doc.size() + 1;
  }
  std::string body;
  body.reserve(total + total / 16);
  for (const auto& [id, doc] : docs) {
    body += head;
    json::AppendQuoted(body, id);
    body += tail;
    // Marks where this document begins, so that the replacement leaves the line breaks of the
    // action lines alone.
    const size_t start = body.size();
    body += doc;
    // A line break inside a document would end its line early; between tokens a blank means
    // the same.
    std::replace(body.begin() + static_cast<std::ptrdiff_t>(start), body.end(), '\n', ' ');
    body += '\n';
  }
  return body;
}

bool ReindexResult::Failed() const {
  for (const auto& [name, s] : Schemas) {
    if (s.Refused > 0 || !s.Error.empty()) return true;
  }
  return false;
}

// With 250 of 1000 documents after 5 seconds the rate is 50, and the remaining 750 need 15
// seconds: "documents 250/1000 (25.0%), 50 docs/s, 15s left". A total of zero gives 100% and
// "done", without a division by zero.
std::string ProgressLine(int64_t done, int64_t total, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  const double percent = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total)
                                   : 100.0;
  std::string left = "time left unknown";
  if (done >= total) {
    left = "done";
  } else if (rate > 0) {
    left = formatSeconds(static_cast<double>(total - done) / rate) + " left";
  }
  return fmt::format("documents {}/{} ({:.1f}%), {:.0f} docs/s, {}", done, total, percent, rate,
                     left);
}

// Everything that can fail as a whole (client, schemas, state, counts) is read before the first
// index is created, so an early error leaves the cluster unchanged.
Result<ReindexResult> Reindex(const kvstore::DB& store, const es::Client& client,
                              const ReindexOptions& opts, std::ostream& progress) {
  const auto start = std::chrono::steady_clock::now();
  auto es = client.GetClient();
  if (!es) return std::unexpected(es.error());
  auto schemas = app::StoredSchemas(store);
  if (!schemas) return std::unexpected(schemas.error());
  std::vector<std::string> names;
  for (const auto& [name, text] : *schemas) names.push_back(name);
  auto selected = SelectSchemas(names, opts.Schemas);
  if (!selected) return std::unexpected(selected.error());
  auto state = app::ReadStoredState(store);
  if (!state) return std::unexpected(state.error());
  auto counts = app::CountStoredDocuments(store);
  if (!counts) return std::unexpected(counts.error());

  ReindexResult result;
  result.Version = SnapshotVersion(*state);
  int64_t total = 0;
  for (const std::string& name : *selected) {
    // This creates the schema's entry even when it has no documents. The scan below relies on it:
    // a schema without an entry was not selected.
    SchemaReindex& s = result.Schemas[name];
    if (auto c = counts->find(name); c != counts->end()) s.Documents = c->second;
    auto created = ensureIndex(client, name, schemas->at(name));
    if (!created) {
      // The error is kept with the schema and the others go on. Its documents stay out of total,
      // since the scan passes over them.
      s.Error = fmt::format("index not available: {}", created.error());
      continue;
    }
    s.IndexCreated = *created;
    total += s.Documents;
  }

  // One bulk request in flight while the next batch is read from the store.
  std::optional<std::future<batchOutcome>> inFlight;
  int64_t done = 0;
  // Once a bulk request has failed on every attempt the cluster is out of reach: the run stops
  // instead of failing every further batch the same way.
  std::optional<std::string> abandoned;
  auto lastProgress = start;
  // Waits for the request in flight, if there is one, and adds its outcome to the result. It runs
  // on the calling thread, as does every other change to result, so no lock is needed.
  auto collect = [&] {
    if (!inFlight) return;
    batchOutcome o = inFlight->get();
    // A future can be read only once; emptying the slot makes a further collect return at once.
    inFlight.reset();
    SchemaReindex& s = result.Schemas[o.schema];
    s.Indexed += o.indexed;
    s.UpToDate += o.upToDate;
    s.Refused += o.refused;
    done += o.indexed + o.upToDate + o.refused;
    if (o.failed && !abandoned) {
      abandoned = o.refusals.empty() ? "bulk request failed" : o.refusals.front();
    }
    for (auto& r : o.refusals) {
      if (result.Refusals.size() < kMaxRefusalsKept) result.Refusals.push_back(std::move(r));
    }
    const auto now = std::chrono::steady_clock::now();
    // Looked at only when a batch has come back, so slow requests make the lines rarer than
    // kProgressEvery.
    if (now - lastProgress >= kProgressEvery) {
      lastProgress = now;
      progress << "reindex: " << ProgressLine(done, total, now - start) << "\n" << std::flush;
    }
  };
  auto send = [&](batch&& b) {
    // Collecting first keeps it to one request at a time and makes the scan wait when the cluster
    // is slower than the store.
    collect();
    // The batch moves into the task, while the client is only referred to; it stays valid because
    // the task is waited for before this function returns.
    inFlight = std::async(std::launch::async, [&es = **es, b = std::move(b), v = result.Version] {
      return sendBatch(es, b, v);
    });
  };

  std::map<std::string, batch> pending;
  // A batch size below 1 from a direct caller is raised to 1; RunReindex has already rejected such
  // values.
  const size_t batchSize = static_cast<size_t>(std::max<int64_t>(1, opts.Batch));
  Status read = app::ForEachStoredDocument(store, [&](const app::StoredDocument& d) {
    // Returning false ends the scan. The flag is set in collect, so a failure is noticed at the
    // first document after the send that collected it.
    if (abandoned) return false;
    if (d.Schema.empty()) return true;
    auto it = result.Schemas.find(d.Schema);
    // Skips documents of schemas that were not selected or whose index is unavailable.
    if (it == result.Schemas.end() || !it->second.Error.empty()) return true;
    batch& b = pending[it->first];
    b.schema = it->first;
    b.docs.emplace_back(std::string(d.ID), std::string(d.JSON));
    if (b.docs.size() >= batchSize) {
      send(std::move(b));
      // The batch has been moved from; removing it lets the schema's next document start a new
      // one. The name in it->first belongs to result.Schemas and survives the removal.
      pending.erase(it->first);
    }
    return true;
  });
  // Sends the partly filled batches: 2500 documents in batches of 1000 leave 500 for here. Each
  // send may collect a failure, so the flag is checked again for every schema.
  for (auto& [name, b] : pending) {
    if (!b.docs.empty() && !abandoned) send(std::move(b));
  }
  // The last request is still open at this point, and its counts are needed for both the error
  // text and the result.
  collect();
  if (!read) return std::unexpected(read.error());
  if (abandoned) return Fail(fmt::format("stopped after {} of {} documents: {}", done, total,
                                         *abandoned));
  result.Elapsed = std::chrono::steady_clock::now() - start;
  progress << "reindex: " << ProgressLine(done, total, result.Elapsed) << "\n" << std::flush;
  return result;
}

int RunReindex(const Args& args, Context& ctx) {
  ReindexOptions opts;
  opts.Schemas = args.GetAll("schema");
  if (args.Has("batch")) {
    auto n = ParseInt64(args.Get("batch"));
    // Options are checked before the node is opened, so a mistyped number costs no store view.
    if (!n || *n < 1 || *n > kMaxReindexBatch) {
      return ctx.UsageError(fmt::format("--batch \"{}\" is not a number from 1 to {}",
                                        args.Get("batch"), kMaxReindexBatch));
    }
    opts.Batch = *n;
  }
  auto node = NodeAccess::Open(args.Get("config"));
  if (!node) return ctx.Failure(node.error().Message());
  // Progress goes to the error stream, which keeps the report on the output stream free of it.
  auto result = Reindex((*node)->Store(), (*node)->ES(), opts, ctx.Err());
  if (!result) return ctx.Failure(result.error().Message());

  std::ostream& out = ctx.Out();
  int64_t documents = 0, indexed = 0, upToDate = 0, refused = 0;
  for (const auto& [name, s] : result->Schemas) {
    out << fmt::format("{}: {} documents, {} indexed, {} up to date, {} refused{}{}\n", name,
                       s.Documents, s.Indexed, s.UpToDate, s.Refused,
                       s.IndexCreated ? " (index created)" : "",
                       s.Error.empty() ? "" : "; skipped: " + s.Error);
    documents += s.Documents;
    indexed += s.Indexed;
    upToDate += s.UpToDate;
    refused += s.Refused;
  }
  const double seconds = std::chrono::duration<double>(result->Elapsed).count();
  out << fmt::format(
      "reindexed {} schemas, {} documents in {:.1f}s ({:.0f} docs/s): {} indexed, {} up to "
      "date, {} refused; version {}\n",
      result->Schemas.size(), documents, seconds,
      seconds > 0 ? static_cast<double>(documents) / seconds : 0.0, indexed, upToDate, refused,
      result->Version);
  for (const std::string& r : result->Refusals) out << "refused: " << r << "\n";
  // The full report is printed before the failure is returned, so the operator sees which schemas
  // and documents were affected.
  if (result->Failed()) return ctx.Failure("some documents or schemas were not indexed");
  return kExitOK;
}

}  // namespace norvask::admin
