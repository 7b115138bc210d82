// norvask-admin check-index: per schema, how the search index compares with the store.
//
// Document counts of both sides, and the ids: all of them up to kFullCompareLimit per side, a
// uniform sample of that many beyond. A store id the index lacks is missing; an index id that
// the store lacks, also after the store view is brought up to date, is extra (so documents the
// node commits during the check do not count).
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "admin/cli.h"
#include "base/error.h"
#include "es/client.h"
#include "kvstore/kvstore.h"

namespace norvask::admin {

inline constexpr size_t kFullCompareLimit = 100'000;
inline constexpr size_t kExamplesKept = 10;

// A uniform sample of at most `limit` texts from a stream of unknown length (reservoir
// sampling): every text seen has the same chance to be kept. Keeps all of them while there are
// at most `limit`.
class IDSample {
 public:
  IDSample(size_t limit, uint64_t seed) : limit_(limit), rng_(seed) {}
  void Add(std::string_view id);
  // Whether every text seen is kept.
  bool Complete() const { return seen_ <= limit_; }
  uint64_t Seen() const { return seen_; }
  const std::vector<std::string>& IDs() const { return ids_; }

 private:
  size_t limit_;
  std::mt19937_64 rng_;
  uint64_t seen_ = 0;
  std::vector<std::string> ids_;
};

struct SchemaCheck {
  std::string Schema;
  int64_t StoreCount = 0;
  std::optional<int64_t> IndexCount;  // nullopt: the index does not exist
  bool Sampled = false;               // ids of at least one side were sampled
  int64_t StoreIDsChecked = 0;
  int64_t IndexIDsChecked = 0;
  int64_t MissingFromIndex = 0;
  int64_t ExtraInIndex = 0;
  std::vector<std::string> MissingExamples;  // the first few
  std::vector<std::string> ExtraExamples;

  bool InSync() const;
};

// The table: one row per schema under a header line.
std::string FormatCheckTable(const std::vector<SchemaCheck>& checks);
// The same as one compact JSON document: {"in_sync":..,"schemas":[...]}.
std::string FormatCheckJSON(const std::vector<SchemaCheck>& checks);

// Compares the selected schemas (empty: all) of `store` with their indices. `store` must be a
// secondary view: it is brought up to date to confirm extra ids.
Result<std::vector<SchemaCheck>> CheckIndex(kvstore::DB& store, const es::Client& client,
                                            const std::vector<std::string>& schemas,
                                            size_t limit = kFullCompareLimit);

// The exit status of a check that ran: 0 in sync, kExitDrift when any schema differs.
inline constexpr int kExitDrift = 3;

int RunCheckIndex(const Args& args, Context& ctx);

}  // namespace norvask::admin
