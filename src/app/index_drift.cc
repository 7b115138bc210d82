/*
 * Compares the key-value store with the search cluster, one schema at a time. A check reads the
 * schema records, walks the document records once to count them by schema, then asks the cluster
 * for each index's count and reports the difference. Document records go through a single visitor,
 * which settles a record's schema from its JSON and its key together. The monitor repeats the
 * check on its own thread until it is told to stop.
 */
#include "app/index_drift.h"

#include <fmt/format.h>

#include "app/buffer.h"
#include "app/schema_service.h"
#include "avro/schema.h"
#include "json/reader.h"
#include "log/log.h"

namespace norvask::app {
namespace {

constexpr std::string_view kDocRecordPrefix = "_d:_";

}  // namespace

Result<std::string> IndexMappingOfSchema(std::string_view schemaText) {
  auto schema = avro::ParseSchema(schemaText);
  if (!schema) return Fail(fmt::format("parse schema: {}", schema.error()));
  auto props = ParseSchema2ESIndexMapping(**schema, {});
  if (!props) return std::unexpected(props.error());
  ESIndexMapping mapping;
  mapping.Properties = std::move(*props);
  return mapping.JSON();
}

Result<std::map<std::string, std::string>> StoredSchemas(const kvstore::DB& db) {
  std::map<std::string, std::string> out;
  Status s = db.Iterate(kSchemaKeyPrefix, [&](std::string_view key, std::string_view value) {
    // The first key outside the prefix ends the scan.
    if (!key.starts_with(kSchemaKeyPrefix)) return false;
    out.emplace(std::string(key.substr(kSchemaKeyPrefix.size())), std::string(value));
    return true;
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

std::optional<std::string> StoredSchemaName(std::string_view json) {
  // Each call has a parser of its own: callers run on several threads.
  thread_local json::Parser parser;
  auto doc = parser.Parse(json);
  if (!doc) return std::nullopt;
  std::string_view name;
  if ((*doc)["_schema_name"].get_string().get(name) != simdjson::SUCCESS) return std::nullopt;
  // Copied out because the view points into the parser's memory, which the next Parse on this
  // thread reuses.
  return std::string(name);
}

Status ForEachStoredDocument(const kvstore::DB& db,
                             const std::function<bool(const StoredDocument&)>& fn) {
  // Backs the Schema view handed to `fn` and is overwritten by a later record, so a callback must
  // copy what it keeps, as CountStoredDocuments does.
  std::string schema;
  return db.Iterate(kDocRecordPrefix, [&](std::string_view key, std::string_view value) {
    if (!key.starts_with(kDocRecordPrefix)) return false;
    const std::string_view rest = key.substr(kDocRecordPrefix.size());
    StoredDocument doc{.Schema = {}, .ID = {}, .JSON = value};
    // For key "_d:_a_b_1", `rest` is "a_b_1": the name "a_b" gives id "1", the name "a" gives id
    // "b_1". The size test must come before the '_' test, which would otherwise index past the
    // end.
    if (auto name = StoredSchemaName(value);
        name && !name->empty() && rest.size() > name->size() && rest.starts_with(*name) &&
        rest[name->size()] == '_') {
      schema = std::move(*name);
      doc.Schema = schema;
      doc.ID = rest.substr(schema.size() + 1);
    }
    return fn(doc);
  });
}

Result<std::map<std::string, int64_t>> CountStoredDocuments(const kvstore::DB& db) {
  std::map<std::string, int64_t> counts;
  Status s = ForEachStoredDocument(db, [&](const StoredDocument& d) {
    if (!d.Schema.empty()) ++counts[std::string(d.Schema)];
    return true;
  });
  if (!s) return std::unexpected(s.error());
  return counts;
}

Result<std::optional<int64_t>> IndexDocumentCount(const es::Client& client,
                                                  std::string_view index) {
  auto es = client.GetClient();
  if (!es) return std::unexpected(es.error());
  es::ESRequest req;
  req.Method = "GET";
  req.Path = es::IndexPath(index, "/_count");
  auto resp = (*es)->PerformRequest(req);
  if (!resp) return std::unexpected(resp.error());
  // A missing index is an answer, not an error: CheckOnce turns the empty optional into 0.
  if (resp->StatusCode == 404) return std::optional<int64_t>();
  if (resp->StatusCode >= 300) return std::unexpected(es::StatusError(*resp));
  json::Parser parser;
  auto doc = parser.Parse(resp->Body);
  if (!doc) return std::unexpected(doc.error());
  int64_t count = 0;
  // An answer without an integer count fails here; taken as 0 it would report the whole schema as
  // lagging.
  if ((*doc)["count"].get_int64().get(count) != simdjson::SUCCESS) {
    return Fail(fmt::format("count of index {}: no count in the answer", index));
  }
  return std::optional<int64_t>(count);
}

IndexLagMonitor::IndexLagMonitor(const kvstore::DB& db, const es::Client& client,
                                 std::chrono::seconds interval, Report report)
    : db_(db), client_(client), interval_(interval), report_(std::move(report)) {}

IndexLagMonitor::~IndexLagMonitor() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
}

Status IndexLagMonitor::CheckOnce() {
  auto schemas = StoredSchemas(db_);
  if (!schemas) return std::unexpected(schemas.error());
  auto counts = CountStoredDocuments(db_);
  if (!counts) return std::unexpected(counts.error());
  // One failing index does not keep the remaining schemas from being reported; the first error is
  // returned after the loop.
  std::optional<Error> first;
  for (const auto& [name, text] : *schemas) {
    auto indexed = IndexDocumentCount(client_, name);
    if (!indexed) {
      if (!first) first = indexed.error();
      continue;
    }
    auto stored = counts->find(name);
    const int64_t store = stored == counts->end() ? 0 : stored->second;
    // The sign matters: 5 stored and 3 indexed gives 2, while 3 stored and 5 indexed gives -2.
    report_(name, store - indexed->value_or(0));
  }
  if (first) return std::unexpected(*first);
  return {};
}

// Call it once: assigning to a std::thread that is still joinable terminates the process.
void IndexLagMonitor::Start() { thread_ = std::thread([this] { loop(); }); }

void IndexLagMonitor::RequestStop() {
  {
    // Set under the mutex so that the change cannot fall between the loop's test of the flag and
    // its wait, where the notification would be lost.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

void IndexLagMonitor::loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // The round runs unlocked, so RequestStop never waits for the store or the cluster.
    lock.unlock();
    if (Status s = CheckOnce(); !s) log::Warnf("index lag check failed: err={}", s.error());
    lock.lock();
    // The predicate lets a stop cut the interval short and keeps a spurious wake-up from starting
    // a round early.
    cv_.wait_for(lock, interval_, [this] { return stop_; });
  }
}

}  // namespace norvask::app
