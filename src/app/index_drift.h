// How far the search index has drifted from the key-value store: the stored schemas and
// documents read back, the document count of an index, and the background task that exports
// the difference per schema.
//
// Thread-safety: the free functions only read the store and the cluster and may run from any
// thread. IndexLagMonitor runs its checks on a thread of its own; Start and RequestStop are
// called from one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "es/client.h"
#include "kvstore/kvstore.h"

namespace norvask::app {

// The mapping the node gives a schema's index when it commits the schema.
Result<std::string> IndexMappingOfSchema(std::string_view schemaText);

// The schemas in the store ("_s:" records) by name, with their schema text.
Result<std::map<std::string, std::string>> StoredSchemas(const kvstore::DB& db);

// One "_d:_" record. The schema is the record's own "_schema_name": the key alone cannot tell
// schema "a" with id "b_1" from schema "a_b" with id "1". Schema is empty when the record does
// not name a schema that its key agrees with (the record cannot be attributed).
struct StoredDocument {
  std::string_view Schema;
  std::string_view ID;
  std::string_view JSON;  // the stored value, the document as the index receives it
};

// Calls `fn` for every stored document in key order until it returns false.
Status ForEachStoredDocument(const kvstore::DB& db,
                             const std::function<bool(const StoredDocument&)>& fn);

// Stored documents per schema; records that cannot be attributed are left out.
Result<std::map<std::string, int64_t>> CountStoredDocuments(const kvstore::DB& db);

// The schema named by a stored document's "_schema_name", or nullopt when the value is not a
// JSON object with that key as a string.
std::optional<std::string> StoredSchemaName(std::string_view json);

// GET /{index}/_count: the index's searchable documents, or nullopt when the index is missing.
Result<std::optional<int64_t>> IndexDocumentCount(const es::Client& client, std::string_view index);

// Every `interval`, per stored schema, store count minus index count, handed to `report`. A
// missing index counts as empty; when the cluster cannot be asked about a schema its last
// figure stays. Never touches the consensus path: it reads the store and the cluster only.
class IndexLagMonitor {
 public:
  using Report = std::function<void(const std::string& schema, int64_t lag)>;

  IndexLagMonitor(const kvstore::DB& db, const es::Client& client, std::chrono::seconds interval,
                  Report report);
  ~IndexLagMonitor();
  IndexLagMonitor(const IndexLagMonitor&) = delete;
  IndexLagMonitor& operator=(const IndexLagMonitor&) = delete;

  // One round of checks on the calling thread.
  Status CheckOnce();
  // Runs a round at once and then every interval, on a thread of its own.
  void Start();
  // Ends the thread after its current round; returns at once. The destructor waits for it.
  void RequestStop();

 private:
  void loop();

  const kvstore::DB& db_;
  const es::Client& client_;
  const std::chrono::seconds interval_;
  const Report report_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace norvask::app
