// Snapshots of the ledger for state sync: written from a consistent view of the store at a
// height, kept on disk, served in chunks to peers, and checked chunk by chunk when a new node
// restores one.
//
// Format 1. The records (every ledger record and the chain state record, in key order) are
// split into chunks of at most kSnapshotChunkBytes; a record is never split, so a record larger
// than that stands alone. A record is its key's length and its value's length (4 bytes each,
// little-endian), then the key and the value. The snapshot's metadata is the block time of its
// height (8 bytes, little-endian Unix nanoseconds) followed by the SHA-256 of each chunk; its
// hash is the SHA-256 of the metadata. The chain state record is written with every schema's
// last update time set to that block time: the stored times are each node's own clock, and a
// snapshot must be the same bytes on every node, or a joining node could fetch it from one peer
// only. The set hash is not part of a snapshot: a restore recomputes it from the records and
// checks the resulting application hash against the one the consensus engine's light client
// verified.
//
// On disk, under the snapshot folder: one folder per snapshot named by its height in 20 digits,
// holding "metadata" and "chunk-<index>"; a snapshot being written lives in "tmp-<height>"
// until it is complete.
//
// Thread-safety: SnapshotStore's members may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "kvstore/kvstore.h"

namespace norvask::app {

inline constexpr uint32_t kSnapshotFormat = 1;
inline constexpr size_t kSnapshotChunkBytes = 4 << 20;
// The metadata of more chunks would not fit the consensus engine's 4 MB snapshot message.
inline constexpr uint32_t kMaxSnapshotChunks = 100'000;

struct SnapshotInfo {
  uint64_t height = 0;
  uint32_t format = kSnapshotFormat;
  uint32_t chunks = 0;
  std::string hash;
  std::string metadata;
  int64_t bytes = 0;  // of its chunks
};

// The parts of a snapshot's metadata; fails unless it is 8 + 32 × chunks bytes.
struct SnapshotMetadata {
  int64_t block_time = 0;
  std::vector<std::string> chunk_hashes;
};
Result<SnapshotMetadata> ParseSnapshotMetadata(std::string_view metadata, uint32_t chunks);
std::string Sha256(std::string_view bytes);

// Calls `fn` for each record of a chunk; fails on a chunk that does not parse.
Status ForEachSnapshotRecord(std::string_view chunk,
                             const std::function<void(std::string_view, std::string_view)>& fn);

// Writes the snapshot of `view` at `height` into `dir` (created when missing) and answers what
// was written; a failure leaves no complete snapshot behind. `chunk_bytes` is for tests.
Result<SnapshotInfo> WriteSnapshot(const kvstore::View& view, const std::string& dir,
                                   uint64_t height, int64_t block_time,
                                   size_t chunk_bytes = kSnapshotChunkBytes);

class SnapshotStore {
 public:
  // `keep` is how many of the newest snapshots are kept (at least one).
  SnapshotStore(std::string dir, uint32_t keep);
  // Waits for a snapshot being written.
  ~SnapshotStore();
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  // Removes what an interrupted run left (unfinished snapshots) and the snapshots beyond the
  // newest `keep`. Called at start-up and after each snapshot.
  void Prune();
  // Writes the snapshot of `view` on a thread of its own and returns at once; skipped (and
  // logged) while the previous one is still being written.
  void Take(std::unique_ptr<kvstore::View> view, uint64_t height, int64_t block_time);
  // Waits until no snapshot is being written.
  void Wait();
  // The complete snapshots, newest first.
  std::vector<SnapshotInfo> List() const;
  // A chunk's bytes; fails for a snapshot or chunk that is not here.
  Result<std::string> LoadChunk(uint64_t height, uint32_t format, uint32_t chunk) const;
  const std::string& Dir() const { return dir_; }

 private:
  const std::string dir_;
  const uint32_t keep_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool busy_ = false;  // guarded by mu_
  std::thread writer_;  // guarded by mu_
};

// The snapshots found in `dir`, newest first (for the operator tool; unreadable ones left out).
std::vector<SnapshotInfo> ListSnapshots(const std::string& dir);

}  // namespace norvask::app
