// The index journal: what each committed block still has to do in the search index, written in
// the block's own Commit batch so that no committed document can be lost to a crash or an
// outage, and removed by the indexer once done. Also the documents' external versions, which
// come from the block and not from a clock, so that every node, every restart and a reindex
// agree on which copy of a document is the newer one.
//
// Records: "_ix:" + the height in 20 decimal digits (key order is height order) holds one
// block's entries; "_ixh" holds the height up to which every block's entries are done.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvask::app {

inline constexpr std::string_view kJournalPrefix = "_ix:";
inline constexpr std::string_view kIndexedHeightKey = "_ixh";

// Versions of documents: kVersionBase + height * 2^20 + position within the block (positions past
// 2^20 - 1 take the last one, so that no block's versions reach the next block's). The base,
// 2^62, is above every wall-clock nanosecond version written before (until the year 2116), so
// an index that holds those keeps taking the node's updates.
inline constexpr int64_t kVersionBase = int64_t{1} << 62;
inline constexpr int64_t kPositionsPerBlock = int64_t{1} << 20;
int64_t DocumentVersion(int64_t height, int64_t position);
// Above every version of a block up to `height`, below every later block's.
int64_t LastVersionOf(int64_t height);

struct JournalEntry {
  enum class Kind { CreateIndex, Document };
  Kind kind = Kind::Document;
  std::string schema;
  std::string id;       // documents: the id in the index
  std::string key;      // documents: the store key of the document's record
  int64_t version = 0;  // documents
  std::string mapping;  // indices: the mapping the index is created with
};

struct JournalBlock {
  int64_t height = 0;
  int64_t time_unix_nanos = 0;  // the block's header time
  std::vector<JournalEntry> entries;  // in the block's order
};

std::string JournalKey(int64_t height);
// The height of a journal key, or nullopt for another key.
std::optional<int64_t> JournalHeight(std::string_view key);

std::string EncodeJournalBlock(const JournalBlock& block);
Result<JournalBlock> DecodeJournalBlock(int64_t height, std::string_view value);

}  // namespace norvask::app
