/*
 * Turns the ledger records of a store view into chunk files on disk, checks those files before
 * they are listed or handed out, and puts their record stream back together for a restore.
 * WriteSnapshot builds everything in a temporary folder and renames it last; checkSnapshot and
 * ParseSnapshotMetadata then decide what counts as a snapshot. SnapshotStore runs one writer
 * thread at a time and shares busy_, writer_ and served_ under mu_, while file contents are read
 * and written outside that lock. Pruning renames a folder under the same lock in which LoadChunk
 * marks its fetch.
 */
#include "app/snapshot.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "app/state.h"
#include "app/state_hash.h"
#include "base/fs.h"
#include "log/log.h"

namespace norvask::app {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMetadataHead = 20;  // block time, chunk size, stream length
// 20 + 32 × 100,000 = 3,200,020 bytes; it bounds what checkSnapshot reads before the chunk count
// is known.
constexpr size_t kMaxMetadataBytes = kMetadataHead + 32 * size_t{kMaxSnapshotChunks};

// Lowest byte first whatever the host's byte order: 300 in 4 bytes becomes 2c 01 00 00. Bits above
// the n-th byte are dropped, so callers must bound v first.
void appendLE(std::string& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// `b` must hold at least n bytes, with n at most 8. The cast to unsigned char keeps a byte of 0x80
// or more from sign-extending over the higher bytes.
uint64_t readLE(std::string_view b, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(b[i])} << (8 * i);
  return v;
}

// Twenty digits is the width of the largest uint64_t, so every height gets a name of one fixed
// length: 1500 becomes 00000000000000001500.
std::string folderName(uint64_t height) { return fmt::format("{:020}", height); }
std::string chunkName(uint32_t i) { return fmt::format("chunk-{}", i); }

// Accepts just the names folderName makes, which leaves out the "tmp-" folders.
std::optional<uint64_t> heightOfFolder(std::string_view name) {
  if (name.size() != 20 || name.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t h = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), h);
  // Twenty digits can still be too large: the limit is 18446744073709551615, so twenty nines end
  // here with an out-of-range error.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return h;
}

// Writes the file and syncs it to disk.
Status writeFileSynced(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string_view op = "write";
  int err = WriteAll(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) {
    err = errno;
    op = "fsync";
  }
  // The file is closed whatever happened before, and the first error is the one reported. A failed
  // close counts too, since some file systems report a failed write only there.
  if (::close(fd) != 0 && err == 0) {
    err = errno;
    op = "close";
  }
  if (err != 0) return Fail(PathError(op, path, err));
  return {};
}

// Syncs a folder's entries (the names of the files created, removed or renamed in it) to disk.
Status syncFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // errno is saved at once because the close that follows may change it.
  int err = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return Fail(PathError("fsync", path, err));
  return {};
}

// Gives the size without reading the file, for the cheap form of checkSnapshot.
Result<size_t> fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is not a regular file", path));
  return static_cast<size_t>(st.st_size);
}

// The whole file, which must be `want` bytes (or, with `at_most`, no more than that).
Result<std::string> readFile(const std::string& path, size_t want, bool at_most = false) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("stat", path, err));
  }
  const auto size = static_cast<size_t>(st.st_size);
  // Compared before the buffer is allocated, so a file of the wrong size costs no memory.
  if (at_most ? size > want : size != want) {
    ::close(fd);
    return Fail(fmt::format("{} is {} bytes, {} {}", path, size,
                            at_most ? "more than the largest allowed," : "not the expected", want));
  }
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes here means that the file shrank after fstat; errno is not set in that
    // case, so EIO stands in for it.
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return out;
}

// The chain state record as every node writes it into a snapshot of the block at `block_time`
// (Unix nanoseconds): the same on every node that committed the same blocks.
Result<std::string> snapshotStateRecord(std::string_view stored, int64_t block_time) {
  State s = NewState();
  // A record that does not decode ends the whole snapshot: WriteSnapshot passes the error on
  // instead of copying the stored bytes.
  if (Status d = DecodeStateInto(stored, s); !d) return std::unexpected(d.error());
  const Time t = TimeFromUnixNanos(block_time);
  for (auto& [name, schema] : s.SchemaState) schema.LastUpdateTime = t;
  return EncodeState(s);
}

struct checkedSnapshot {
  SnapshotInfo info;
  SnapshotMetadata metadata;
};

// The snapshot in `folder` when its metadata parses and its chunk files have the sizes it gives;
// with `hashes`, every chunk is read and must match its hash too. The error says what is wrong.
Result<checkedSnapshot> checkSnapshot(const fs::path& folder, uint64_t height, bool hashes) {
  auto metadata = readFile((folder / "metadata").string(), kMaxMetadataBytes, true);
  if (!metadata) return std::unexpected(metadata.error());
  const size_t size = metadata->size();
  // Lengths of the two formats leave different remainders modulo 32 (20 and 8), so none fits both:
  // 84 bytes are 20 + 2 × 32, while 72 bytes are 8 + 2 × 32.
  if (size >= kMetadataHead && (size - kMetadataHead) % 32 == 0) {
    // Format 2; parsed below.
  } else if (size >= 8 && (size - 8) % 32 == 0) {
    return Fail("it is of format 1, which this node no longer writes or serves");
  } else {
    return Fail(fmt::format("its metadata of {} bytes is of no known format", size));
  }
  // Metadata of exactly 20 bytes gives 0 chunks here, which ParseSnapshotMetadata refuses.
  const auto chunks = static_cast<uint32_t>((size - kMetadataHead) / 32);
  auto parsed = ParseSnapshotMetadata(*metadata, chunks);
  if (!parsed) return std::unexpected(parsed.error());
  for (uint32_t i = 0; i < chunks; ++i) {
    const std::string path = (folder / chunkName(i)).string();
    const size_t want = parsed->ChunkSize(i);
    // readFile enforces the size as well, so this branch needs no separate stat. One chunk is in
    // memory at a time.
    if (hashes) {
      auto bytes = readFile(path, want);
      if (!bytes) return std::unexpected(bytes.error());
      if (Sha256(*bytes) != parsed->chunk_hashes[i]) {
        return Fail(fmt::format("{} does not match its hash in the metadata", path));
      }
      continue;
    }
    auto got = fileSize(path);
    if (!got) return std::unexpected(got.error());
    if (*got != want) {
      return Fail(fmt::format("{} is {} bytes, not the expected {}", path, *got, want));
    }
  }
  checkedSnapshot out;
  out.info.height = height;
  out.info.chunks = chunks;
  // Hashed before the next line moves the metadata away.
  out.info.hash = Sha256(*metadata);
  out.info.metadata = std::move(*metadata);
  out.info.bytes = static_cast<int64_t>(parsed->total_bytes);
  out.metadata = std::move(*parsed);
  return out;
}

}  // namespace

// Answers the 32 raw bytes, not hex, which is the form the metadata stores and the comparisons
// expect.
std::string Sha256(std::string_view bytes) {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

// With 2,500,000 bytes in chunks of 1,048,576, chunks 0 and 1 are full and chunk 2 holds 2,500,000
// - 2,097,152 = 402,848. The last subtraction cannot wrap for parsed metadata, because the parser
// ties the number of chunks to the total.
size_t SnapshotMetadata::ChunkSize(uint32_t i) const {
  const size_t chunks = chunk_hashes.size();
  if (i >= chunks || chunk_size == 0) return 0;
  if (i + 1 < chunks) return chunk_size;
  return static_cast<size_t>(total_bytes - uint64_t{chunk_size} * (chunks - 1));
}

Result<SnapshotMetadata> ParseSnapshotMetadata(std::string_view metadata, uint32_t chunks) {
  if (chunks == 0 || chunks > kMaxSnapshotChunks) {
    return Fail(fmt::format("snapshot of {} chunks (1 to {} allowed)", chunks, kMaxSnapshotChunks));
  }
  // Must come before the reads below, which use fixed offsets without checking the length
  // themselves.
  if (metadata.size() != kMetadataHead + 32 * size_t{chunks}) {
    return Fail(
        fmt::format("snapshot metadata of {} bytes for {} chunks", metadata.size(), chunks));
  }
  SnapshotMetadata m;
  m.block_time = static_cast<int64_t>(readLE(metadata, 8));
  m.chunk_size = static_cast<uint32_t>(readLE(metadata.substr(8), 4));
  m.total_bytes = readLE(metadata.substr(12), 8);
  // Zero has to be refused before the division below.
  if (m.chunk_size == 0 || m.chunk_size > kSnapshotChunkBytes) {
    return Fail(fmt::format("snapshot chunk size of {} bytes (1 to {} allowed)", m.chunk_size,
                            kSnapshotChunkBytes));
  }
  // Written so that no stream length overflows.
  const uint64_t want = m.total_bytes / m.chunk_size + (m.total_bytes % m.chunk_size != 0 ? 1 : 0);
  // Two full chunks of 1,048,576 bytes give 2, one more byte gives 3. An empty stream gives 0 and
  // fails, as chunks is at least 1. This equality is also what keeps the last chunk's size between
  // 1 and chunk_size.
  if (want != chunks) {
    return Fail(fmt::format("a snapshot of {} bytes in chunks of {} has {} chunks, not {}",
                            m.total_bytes, m.chunk_size, want, chunks));
  }
  m.chunk_hashes.reserve(chunks);
  for (uint32_t i = 0; i < chunks; ++i) {
    m.chunk_hashes.emplace_back(metadata.substr(kMetadataHead + 32 * size_t{i}, 32));
  }
  return m;
}

// `head` must hold 8 bytes. Both lengths are widened to 64 bits, so even two lengths of
// 4,294,967,295 add up without wrapping before the limit is tested. An empty value is allowed, an
// empty key is not; `at` only serves the messages.
Result<size_t> SnapshotRecordReader::recordSize(std::string_view head, uint64_t at) {
  const uint64_t klen = readLE(head, 4), vlen = readLE(head.substr(4), 4);
  if (klen == 0) return Fail(fmt::format("snapshot record at byte {} has an empty key", at));
  const uint64_t size = 8 + klen + vlen;
  if (size > kMaxSnapshotRecordBytes) {
    return Fail(fmt::format("snapshot record at byte {} is {} bytes, more than the {} allowed", at,
                            size, kMaxSnapshotRecordBytes));
  }
  return static_cast<size_t>(size);
}

// A record that lies whole within the chunk is delivered straight from it without a copy; one that
// is cut gathers in pending_ until complete. The views given to fn point into one of these two
// buffers, so fn must copy what it wants to keep after it returns.
Status SnapshotRecordReader::Feed(std::string_view chunk, const RecordFn& fn) {
  if (failed_) return Fail("the snapshot's record stream failed before");
  auto fail = [this](Error e) -> Status {
    failed_ = true;
    return std::unexpected(std::move(e));
  };
  // Needs a complete record: the key's length is read again from the head, and whatever follows
  // the key is the value.
  auto deliver = [&](std::string_view record) -> Status {
    const size_t klen = static_cast<size_t>(readLE(record, 4));
    return fn(record.substr(8, klen), record.substr(8 + klen));
  };
  while (!chunk.empty()) {
    if (!pending_.empty()) {
      // A record the previous chunks cut short: its head first, then the rest.
      auto take = [&](size_t upto) {
        const size_t n = std::min(upto - pending_.size(), chunk.size());
        pending_.append(chunk.substr(0, n));
        chunk.remove_prefix(n);
        offset_ += n;
      };
      // Zero means that the head itself was cut. A record with a 3-byte key and a 10-byte value is
      // 21 bytes; if the last chunk ended 5 bytes into it, 3 more complete the head, the size
      // becomes 21, and the take below asks for the other 13.
      if (pending_size_ == 0) {
        take(8);
        if (pending_.size() < 8) break;
        // Exactly 8 bytes of the record have been consumed at this point, so offset_ - 8 is where
        // it starts.
        auto size = recordSize(pending_, offset_ - 8);
        if (!size) return fail(size.error());
        pending_size_ = *size;
      }
      take(pending_size_);
      // The chunk is used up here; the next call goes on from pending_ and the size already known.
      if (pending_.size() < pending_size_) break;
      Status s = deliver(pending_);
      // Carried records are few (at most one per chunk); a large one's memory goes at once.
      std::string().swap(pending_);
      // Together with the emptied pending_, this puts the reader back at a record boundary, so the
      // rest of the chunk takes the direct path below.
      pending_size_ = 0;
      if (!s) return fail(s.error());
      continue;
    }
    // Too short to tell the record's size, so pending_size_ stays 0 and the next call completes
    // the head first.
    if (chunk.size() < 8) {
      pending_.assign(chunk);
      offset_ += chunk.size();
      break;
    }
    auto size = recordSize(chunk.substr(0, 8), offset_);
    if (!size) return fail(size.error());
    if (chunk.size() < *size) {
      // Grows with the bytes that arrive, not with what the head declares.
      pending_.assign(chunk);
      pending_size_ = *size;
      offset_ += chunk.size();
      break;
    }
    Status s = deliver(chunk.substr(0, *size));
    chunk.remove_prefix(*size);
    offset_ += *size;
    if (!s) return fail(s.error());
  }
  return {};
}

// The difference is where the cut record starts: with 100 bytes fed and 5 pending, the message
// names byte 95. A reader that was never fed succeeds.
Status SnapshotRecordReader::Finish() const {
  if (failed_) return Fail("the snapshot's record stream failed");
  if (!pending_.empty()) {
    return Fail(
        fmt::format("the snapshot ends inside the record at byte {}", offset_ - pending_.size()));
  }
  return {};
}

// Walks the view once and streams it out, so the ledger is never held whole: what stays in memory
// is the current record, one chunk buffer and the growing metadata.
Result<SnapshotInfo> WriteSnapshot(const kvstore::View& view, const std::string& dir,
                                   uint64_t height, int64_t block_time, size_t chunk_bytes) {
  if (chunk_bytes == 0 || chunk_bytes > kSnapshotChunkBytes) {
    return Fail(fmt::format("snapshot chunks of {} bytes (1 to {} allowed)", chunk_bytes,
                            kSnapshotChunkBytes));
  }
  const fs::path tmp = fs::path(dir) / fmt::format("tmp-{}", folderName(height));
  const fs::path final = fs::path(dir) / folderName(height);
  std::error_code ec;
  // Chunks left by an earlier attempt at this height must go, or those with higher indexes would
  // end up in the new snapshot's folder. The result of this removal is overwritten by
  // create_directories, whose own result is the one tested.
  fs::remove_all(tmp, ec);
  fs::create_directories(tmp, ec);
  if (ec) return Fail(fmt::format("create {}: {}", tmp.string(), ec.message()));

  SnapshotInfo info;
  info.height = height;
  std::string metadata(kMetadataHead, '\0');  // the head is filled in at the end
  uint64_t total = 0;
  std::string chunk;
  chunk.reserve(chunk_bytes);
  // Carries the reason out of the lambdas and the iteration callback, which can only answer false.
  std::optional<Error> failed;
  auto flush = [&]() -> bool {
    // Tested before writing, so the highest index is 99,999.
    if (info.chunks == kMaxSnapshotChunks) {
      failed = Error(fmt::format("the ledger needs more than {} chunks", kMaxSnapshotChunks));
      return false;
    }
    if (Status s = writeFileSynced((tmp / chunkName(info.chunks)).string(), chunk); !s) {
      failed = s.error();
      return false;
    }
    // Hashes are appended in index order, which is how the parser assigns them to chunks.
    metadata += Sha256(chunk);
    ++info.chunks;
    chunk.clear();
    return true;
  };
  // Appends to the stream, writing out each chunk as it fills.
  auto put = [&](std::string_view bytes) -> bool {
    total += bytes.size();
    while (!bytes.empty()) {
      // With chunk_bytes of 10 and 7 bytes held, a 5-byte piece gives 3, the chunk is written, and
      // the other 2 start the next one. A full chunk is flushed at once, so a stream ending on a
      // boundary leaves no empty chunk behind.
      const size_t n = std::min(bytes.size(), chunk_bytes - chunk.size());
      chunk.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (chunk.size() == chunk_bytes && !flush()) return false;
    }
    return true;
  };
  Status st = view.Iterate("", [&](std::string_view key, std::string_view value) {
    // Declared outside the branch because `value` becomes a view into it and is still read by the
    // last put.
    std::string state;
    // Tested ahead of IsLedgerKey because this record is rewritten instead of copied.
    if (key == kStateKey) {
      auto record = snapshotStateRecord(value, block_time);
      if (!record) {
        failed = Error("the chain state record: " + record.error().Message());
        return false;
      }
      state = std::move(*record);
      value = state;
    } else if (!IsLedgerKey(key)) {
      return true;
    }
    // Measured after the state record was replaced, since that is what gets written. The limit is
    // the one SnapshotRecordReader applies, so a restore does not refuse a record for its size,
    // and it keeps both lengths within their 4 bytes.
    const size_t size = 8 + key.size() + value.size();
    if (size > kMaxSnapshotRecordBytes) {
      failed =
          Error(fmt::format("the record under {:.64} is {} bytes, more than the {} a snapshot "
                            "allows",
                            key, size, kMaxSnapshotRecordBytes));
      return false;
    }
    std::string head;
    appendLE(head, key.size(), 4);
    appendLE(head, value.size(), 4);
    return put(head) && put(key) && put(value);
  });
  if (!st) failed = st.error();
  // Writes the shorter last chunk. The answer can be ignored because flush also sets `failed`.
  if (!failed && !chunk.empty()) flush();
  if (!failed && info.chunks == 0) failed = Error("the store holds no ledger records");
  if (!failed) {
    std::string head;
    appendLE(head, static_cast<uint64_t>(block_time), 8);
    appendLE(head, chunk_bytes, 4);
    appendLE(head, total, 8);
    // 8 + 4 + 8 bytes replace the 20 placeholder bytes, so the hashes behind them do not move.
    metadata.replace(0, kMetadataHead, head);
    if (Status s = writeFileSynced((tmp / "metadata").string(), metadata); !s) failed = s.error();
  }
  // The files' names must be on disk before the folder takes its final name, and the new name
  // before the snapshot is offered: a power loss then leaves no snapshot that looks complete but
  // is not.
  if (!failed) {
    if (Status s = syncFolder(tmp.string()); !s) failed = s.error();
  }
  if (!failed) {
    // A rename cannot replace a folder that has files in it, so an earlier snapshot of this height
    // is removed first. The rename then overwrites `ec`, and only its result is tested.
    fs::remove_all(final, ec);
    fs::rename(tmp, final, ec);
    if (ec) failed = Error(fmt::format("rename {}: {}", tmp.string(), ec.message()));
  }
  if (!failed) {
    if (Status s = syncFolder(dir); !s) {
      failed = s.error();
      // By now the folder has its final name, so the cleanup of `tmp` below would miss it.
      fs::remove_all(final, ec);
    }
  }
  if (failed) {
    fs::remove_all(tmp, ec);
    return std::unexpected(*failed);
  }
  info.hash = Sha256(metadata);
  info.metadata = std::move(metadata);
  info.bytes = static_cast<int64_t>(total);
  return info;
}

// A folder that cannot be opened gives an empty list. Entries that fail the check are left out
// silently, and chunks are compared by size only, which keeps the call cheap; their hashes are
// checked in LoadChunk.
std::vector<SnapshotInfo> ListSnapshots(const std::string& dir) {
  std::vector<SnapshotInfo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    auto height = heightOfFolder(entry.path().filename().string());
    if (!height || !entry.is_directory(ec)) continue;
    if (auto checked = checkSnapshot(entry.path(), *height, false)) {
      out.push_back(std::move(checked->info));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.height > b.height; });
  return out;
}

// A `keep` of 0 is raised to 1. With a hold of 0 no snapshot is held, since no elapsed time is
// below zero.
SnapshotStore::SnapshotStore(std::string dir, uint32_t keep, std::chrono::seconds serve_hold)
    : dir_(std::move(dir)), keep_(std::max<uint32_t>(keep, 1)), hold_(serve_hold) {}

// A std::thread destroyed while joinable ends the process, hence the join. Joining under the lock
// cannot deadlock: the writer takes mu_ for the last time when it clears busy_, and Wait has
// already seen that.
SnapshotStore::~SnapshotStore() {
  Wait();
  std::lock_guard lock(mu_);
  if (writer_.joinable()) writer_.join();
}

void SnapshotStore::Prune() { prune(true); }

// With keep_ 2 and heights 500, 400, 300 and 200, of which 300 was fetched within the hold, 500
// and 400 fill the count, 300 stays beyond it and 200 goes. Folders are renamed under the lock but
// deleted after it, so that LoadChunk does not wait for the deletion.
void SnapshotStore::prune(bool verify) {
  std::error_code ec;
  std::vector<uint64_t> heights;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("tmp-")) {
      std::lock_guard lock(mu_);
      // Still set when the writer thread itself prunes, so temporary folders then stay until a
      // prune that runs with no writer.
      if (busy_) continue;  // the one being written
      log::Infof("snapshots: removing the unfinished snapshot {}", entry.path().string());
      std::error_code rec;
      fs::remove_all(entry.path(), rec);
    } else if (auto h = heightOfFolder(name)) {
      heights.push_back(*h);
    }
  }
  std::sort(heights.begin(), heights.end(), std::greater<>());

  // Newest first: a damaged snapshot leaves its place among the kept ones to an older one, and
  // one that goes anyway is not read through.
  uint32_t kept = 0;
  std::set<uint64_t> present;
  std::vector<std::pair<uint64_t, fs::path>> doomed;
  for (const uint64_t h : heights) {
    const fs::path folder = fs::path(dir_) / folderName(h);
    std::optional<clock::duration> fetched_ago;
    {
      // A snapshot leaves its name under the lock, so that LoadChunk either marks it fetched
      // before this decides, or finds it gone.
      std::lock_guard lock(mu_);
      const auto now = clock::now();
      if (auto it = served_.find(h); it != served_.end() && now - it->second.last_fetch < hold_) {
        fetched_ago = now - it->second.last_fetch;
      }
      if (kept >= keep_ && !fetched_ago) {
        const fs::path to = fs::path(dir_) / fmt::format("tmp-pruned-{}", folderName(h));
        std::error_code rec;
        // A leftover under this name would make the rename fail.
        fs::remove_all(to, rec);
        fs::rename(folder, to, rec);
        // If the rename failed, the folder is deleted under its own name instead.
        doomed.emplace_back(h, rec ? folder : to);
        served_.erase(h);
        continue;
      }
    }
    // Runs without the lock, as it reads every chunk. A snapshot that fails is dropped before it
    // is counted, so an older one can take its place.
    if (verify) {
      if (auto checked = checkSnapshot(folder, h, true); !checked) {
        log::Warnf("snapshots: removing the snapshot of height {}: {}", h, checked.error());
        {
          std::lock_guard lock(mu_);
          served_.erase(h);
        }
        std::error_code rec;
        fs::remove_all(folder, rec);
        continue;
      }
    }
    present.insert(h);
    if (kept < keep_) {
      ++kept;
    } else {
      // fetched_ago is set here: a snapshot beyond the count without a recent fetch was already
      // moved away above.
      log::Infof(
          "snapshots: keeping the snapshot of height {} beyond the newest {}: a peer fetched a "
          "chunk of it {}s ago",
          h, keep_, std::chrono::duration_cast<std::chrono::seconds>(*fetched_ago).count());
    }
  }
  {
    // What was kept of snapshots that are no longer there.
    std::lock_guard lock(mu_);
    std::erase_if(served_, [&](const auto& e) { return !present.contains(e.first); });
  }
  for (const auto& [h, path] : doomed) {
    log::Infof("snapshots: removing the snapshot of height {}: older than the newest {} kept", h,
               keep_);
    std::error_code rec;
    fs::remove_all(path, rec);
  }
}

// Returns without waiting for the write. A height that comes while the writer is busy is dropped,
// not queued.
void SnapshotStore::Take(std::unique_ptr<kvstore::View> view, uint64_t height, int64_t block_time) {
  std::lock_guard lock(mu_);
  if (busy_) {
    log::Infof("snapshots: skipping height {}: the previous snapshot is still being written",
               height);
    return;
  }
  // The last writer has finished but still has to be joined, because assigning over a joinable
  // std::thread ends the process. With busy_ false it no longer needs mu_, so holding the lock
  // here is fine.
  if (writer_.joinable()) writer_.join();
  busy_ = true;
  // The thread owns the view, which therefore outlives this call.
  writer_ = std::thread([this, view = std::move(view), height, block_time] {
    const auto start = std::chrono::steady_clock::now();
    auto info = WriteSnapshot(*view, dir_, height, block_time);
    if (info) {
      log::Infof("snapshots: wrote the snapshot of height {}: {} chunks, {} bytes in {:.1f}s",
                 height, info->chunks, info->bytes,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    } else {
      log::Errorf("snapshots: the snapshot of height {} failed: {}", height, info.error());
    }
    {
      // Whatever was known of an earlier snapshot of this height no longer holds.
      std::lock_guard l(mu_);
      served_.erase(height);
    }
    // Runs after a failed write too, and before busy_ is cleared, so no other snapshot starts
    // while this prune is at work.
    prune(false);
    {
      std::lock_guard l(mu_);
      busy_ = false;
    }
    idle_.notify_all();
  });
}

void SnapshotStore::Wait() {
  std::unique_lock lock(mu_);
  // Returns at once when nothing is being written; the condition also covers spurious wake-ups.
  idle_.wait(lock, [this] { return !busy_; });
}

std::vector<SnapshotInfo> SnapshotStore::List() const { return ListSnapshots(dir_); }

// The lock is held only to look up and to mark, never while files are read, so several chunks can
// be loaded at the same time and alongside a snapshot being written.
Result<std::string> SnapshotStore::LoadChunk(uint64_t height, uint32_t format, uint32_t chunk) {
  if (format != kSnapshotFormat) return Fail(fmt::format("no snapshot of format {}", format));
  const fs::path folder = fs::path(dir_) / folderName(height);
  std::shared_ptr<const SnapshotMetadata> metadata;
  {
    std::lock_guard lock(mu_);
    if (auto it = served_.find(height); it != served_.end()) metadata = it->second.metadata;
  }
  if (!metadata) {
    // Read and checked once per snapshot: a peer fetches every chunk of the one it chose.
    auto checked = checkSnapshot(folder, height, false);
    if (!checked) return std::unexpected(checked.error());
    metadata = std::make_shared<const SnapshotMetadata>(std::move(checked->metadata));
  }
  // Must precede the uses of `chunk` below: it keeps the index into chunk_hashes in range.
  if (chunk >= metadata->chunk_hashes.size()) {
    return Fail(fmt::format("the snapshot of height {} has {} chunks", height,
                            metadata->chunk_hashes.size()));
  }
  {
    // Marked before the read: a prune either sees the fetch or has already taken the folder.
    std::lock_guard lock(mu_);
    served& s = served_[height];
    // Empty when this is the first load, or when a prune dropped the entry since the lookup above.
    // If another caller stored its metadata meanwhile, that one stays.
    if (!s.metadata) s.metadata = metadata;
    s.last_fetch = clock::now();
  }
  auto bytes = readFile((folder / chunkName(chunk)).string(), metadata->ChunkSize(chunk));
  if (!bytes) return std::unexpected(bytes.error());
  // Checked on every load, because the cached metadata says nothing about what has happened to the
  // chunk file since.
  if (Sha256(*bytes) != metadata->chunk_hashes[chunk]) {
    return Fail(
        fmt::format("chunk {} of the snapshot of height {} does not match its hash in the "
                    "metadata",
                    chunk, height));
  }
  return bytes;
}

}  // namespace norvask::app
