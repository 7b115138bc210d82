// Snapshots of the ledger for state sync: written from a consistent view of the store at a
// height, kept on disk, served in chunks to peers, and checked chunk by chunk when a new node
// restores one.
//
// Format 2. A snapshot is one stream of records: every ledger record and the chain state
// record, in key order. A record is its key's length and its value's length (4 bytes each,
// little-endian), then the key and the value; none is larger than kMaxSnapshotRecordBytes. The
// stream is cut into chunks of exactly `chunk_size` bytes, the last one holding what is left (1
// to `chunk_size` bytes), so a record may span chunks. Every chunk, and so every answer to the
// consensus engine, stays far below the 4 MiB its gRPC client accepts whatever the records hold.
// The snapshot's metadata is the block time of its height (8 bytes, little-endian Unix
// nanoseconds), the chunk size (4 bytes, little-endian), the stream's length in bytes (8 bytes,
// little-endian) and the SHA-256 of each chunk; its hash is the SHA-256 of the metadata. The
// chain state record is written with every schema's last update time set to that block time:
// the stored times are each node's own clock, and a snapshot must be the same bytes on every
// node, or a joining node could fetch it from one peer only. The set hash is not part of a
// snapshot: a restore recomputes it from the records and checks the resulting application hash
// against the one the consensus engine's light client verified.
//
// On disk, under the snapshot folder: one folder per snapshot named by its height in 20 digits,
// holding "metadata" and "chunk-<index>"; a snapshot being written lives in "tmp-<height>"
// until it is complete, its files and folders synced to disk before and after the rename, so
// that a power loss leaves either the whole snapshot or an unfinished one that start-up
// removes. A snapshot is listed and served only while its chunk files have the sizes its
// metadata gives, and a chunk only when it matches its hash: a damaged one is never offered as
// good. Format 1 (records never split, chunks up to 4 MiB, metadata of block time and hashes
// only) is no longer written or served; start-up removes what is left of it. The two are told
// apart by the metadata's length: 8 + 32 × chunks bytes against 20 + 32 × chunks.
//
// Thread-safety: SnapshotStore's members may be called from any thread; SnapshotRecordReader
// is used by one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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

inline constexpr uint32_t kSnapshotFormat = 2;
// The largest chunk the format allows, and the one this node writes: a chunk answer must stay
// below the consensus engine's 4 MiB gRPC limit, and a chunk is hashed again each time it is
// served.
inline constexpr size_t kSnapshotChunkBytes = 1 << 20;
// The metadata of more chunks would not fit the consensus engine's 4 MB snapshot message.
inline constexpr uint32_t kMaxSnapshotChunks = 100'000;
// Of one record (key, value and its 8 bytes of lengths): what a restore may have to hold at once.
inline constexpr size_t kMaxSnapshotRecordBytes = 64 << 20;
// Bytes of one ListSnapshots answer: the newest snapshot's metadata always fits (at most
// 20 + 32 × kMaxSnapshotChunks bytes), and the answer stays well below the 4 MiB the consensus
// engine's gRPC client accepts.
inline constexpr size_t kListSnapshotsBudget = 3'500'000;
static_assert(kListSnapshotsBudget > 20 + 32 * size_t{kMaxSnapshotChunks} + 64);
static_assert(kListSnapshotsBudget < 4'000'000);

struct SnapshotInfo {
  uint64_t height = 0;
  uint32_t format = kSnapshotFormat;
  uint32_t chunks = 0;
  std::string hash;
  std::string metadata;
  int64_t bytes = 0;  // of its chunks
};

// The parts of a snapshot's metadata.
struct SnapshotMetadata {
  int64_t block_time = 0;
  uint32_t chunk_size = 0;
  uint64_t total_bytes = 0;
  std::vector<std::string> chunk_hashes;
  // The exact size chunk `i` must have (0 for a chunk the snapshot does not have).
  size_t ChunkSize(uint32_t i) const;
};
// Fails unless metadata is 20 + 32 × chunks bytes, 1 <= chunks <= kMaxSnapshotChunks,
// 1 <= chunk_size <= kSnapshotChunkBytes, and chunks == ceil(total_bytes / chunk_size).
Result<SnapshotMetadata> ParseSnapshotMetadata(std::string_view metadata, uint32_t chunks);
std::string Sha256(std::string_view bytes);

// Reads the record stream chunk by chunk, carrying a record cut by a chunk boundary into the next
// chunk; holds at most one record's bytes between calls. Once a call failed, every later one
// fails too.
class SnapshotRecordReader {
 public:
  using RecordFn = std::function<Status(std::string_view key, std::string_view value)>;
  // Calls fn for each record the chunk completes, in order; fails on a record with an empty key
  // or larger than kMaxSnapshotRecordBytes (before buffering it), or when fn fails (its error is
  // returned).
  Status Feed(std::string_view chunk, const RecordFn& fn);
  // Fails unless the stream ended at a record boundary.
  Status Finish() const;

 private:
  // Checks the head (8 bytes) of the record starting at stream offset `at`; its whole size.
  Result<size_t> recordSize(std::string_view head, uint64_t at);

  std::string pending_;      // the start of a record the chunks so far cut short
  size_t pending_size_ = 0;  // that record's whole size once its head is in, else 0
  uint64_t offset_ = 0;      // stream bytes fed so far
  bool failed_ = false;
};

// Writes the snapshot of `view` at `height` into `dir` (created when missing) and answers what
// was written; a failure leaves no complete snapshot behind. `chunk_bytes` (1 to
// kSnapshotChunkBytes) is for tests.
Result<SnapshotInfo> WriteSnapshot(const kvstore::View& view, const std::string& dir,
                                   uint64_t height, int64_t block_time,
                                   size_t chunk_bytes = kSnapshotChunkBytes);

class SnapshotStore {
 public:
  // `keep` is how many of the newest snapshots are kept (at least one); a snapshot one of whose
  // chunks was served within the last `serve_hold` is kept besides them, so that a joining node
  // can fetch the rest of the snapshot it chose.
  SnapshotStore(std::string dir, uint32_t keep,
                std::chrono::seconds serve_hold = std::chrono::seconds{0});
  // Waits for a snapshot being written.
  ~SnapshotStore();
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  // For start-up: removes what an interrupted run left (unfinished snapshots), and the snapshots
  // beyond the newest `keep` intact ones that are not held; of those it keeps, every chunk is
  // read, and one of format 1 or whose chunks do not all have their size and hash is removed,
  // logged with why.
  void Prune();
  // Writes the snapshot of `view` on a thread of its own and returns at once, then removes the
  // snapshots beyond the newest `keep` that are not held; skipped (and logged) while the
  // previous one is still being written.
  void Take(std::unique_ptr<kvstore::View> view, uint64_t height, int64_t block_time);
  // Waits until no snapshot is being written.
  void Wait();
  // The complete snapshots whose chunk files have the sizes their metadata gives, newest first.
  std::vector<SnapshotInfo> List() const;
  // A chunk's bytes, once checked against the snapshot's metadata (size and hash); fails for a
  // snapshot or chunk that is not here or not intact. Holds the snapshot for `serve_hold`.
  Result<std::string> LoadChunk(uint64_t height, uint32_t format, uint32_t chunk);
  const std::string& Dir() const { return dir_; }

 private:
  using clock = std::chrono::steady_clock;
  // A snapshot peers fetch from: its metadata, read and its chunk sizes checked once, and when a
  // chunk was last served.
  struct served {
    std::shared_ptr<const SnapshotMetadata> metadata;
    clock::time_point last_fetch;
  };
  // `verify` reads every chunk of each snapshot it keeps; otherwise only the count and the holds
  // decide.
  void prune(bool verify);

  const std::string dir_;
  const uint32_t keep_;
  const std::chrono::seconds hold_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool busy_ = false;                  // guarded by mu_
  std::thread writer_;                 // guarded by mu_
  std::map<uint64_t, served> served_;  // guarded by mu_; by height
};

// The snapshots found in `dir` whose chunk files have the sizes their metadata gives, newest
// first (for the operator tool).
std::vector<SnapshotInfo> ListSnapshots(const std::string& dir);

}  // namespace norvask::app
