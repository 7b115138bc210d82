// norvask-admin reindex: rebuilds a node's search index from its store while the node runs.
//
// Every document goes in with one version, the last version of the height of the store view it
// was read from, as an external_gte version. A document that the node writes afterwards carries
// a later version, so the older copy never replaces it: the cluster answers such a document with
// a version conflict, which counts as up to date. Running the command
// again after an interruption finishes the job: documents are keyed by their ids, so nothing is
// indexed twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/cli.h"
#include "app/state.h"
#include "base/error.h"
#include "es/client.h"
#include "es/response.h"
#include "kvstore/kvstore.h"

namespace norvask::admin {

inline constexpr int64_t kDefaultReindexBatch = 1000;
inline constexpr int64_t kMaxReindexBatch = 100'000;

// The version of every document of one reindex run: the last version of the view's height
// (app::LastVersionOf). The node versions each document by its block and its position in it, so
// every copy the node indexed from a block the view holds is at most this version, every copy of
// a later block above it, and every node reindexing the same height writes the same version.
int64_t SnapshotVersion(const app::State& state);

// The NDJSON body of a bulk request indexing `docs` (id, JSON) into `index`, each with `version`
// of type external_gte.
std::string BuildReindexBulkBody(std::string_view index,
                                 const std::vector<std::pair<std::string, std::string>>& docs,
                                 int64_t version);


struct SchemaReindex {
  int64_t Documents = 0;  // stored documents of the schema
  int64_t Indexed = 0;
  int64_t UpToDate = 0;
  int64_t Refused = 0;
  bool IndexCreated = false;
  std::string Error;  // why the schema was skipped, when it was
};

struct ReindexResult {
  std::map<std::string, SchemaReindex, std::less<>> Schemas;
  std::vector<std::string> Refusals;  // "schema/id: reason", the first few
  int64_t Version = 0;
  std::chrono::steady_clock::duration Elapsed{};
  bool Failed() const;
};

struct ReindexOptions {
  std::vector<std::string> Schemas;  // empty: every stored schema
  int64_t Batch = kDefaultReindexBatch;
};

// Creates each missing index with its schema's mapping and indexes the selected schemas'
// documents of `store`; progress lines go to `progress`.
Result<ReindexResult> Reindex(const kvstore::DB& store, const es::Client& client,
                              const ReindexOptions& opts, std::ostream& progress);

// "documents done/total (percent), rate docs/s, time left".
std::string ProgressLine(int64_t done, int64_t total, std::chrono::steady_clock::duration elapsed);

int RunReindex(const Args& args, Context& ctx);

}  // namespace norvask::admin
