#include "app/snapshot.h"

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/state.h"
#include "app/state_hash.h"
#include "log/log.h"

namespace norvask::app {
namespace {

namespace fs = std::filesystem;

void appendU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t readLE(std::string_view b, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(b[i])} << (8 * i);
  return v;
}

std::string folderName(uint64_t height) { return fmt::format("{:020}", height); }

std::optional<uint64_t> heightOfFolder(std::string_view name) {
  if (name.size() != 20 || name.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stoull(std::string(name));
}

Status writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  if (!f) return Fail(fmt::format("write {}: failed", path.string()));
  return {};
}

// At most `limit` bytes of the file; fails when it is larger.
Result<std::string> readFile(const fs::path& path, size_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return Fail(fmt::format("read {}: {}", path.string(), ec.message()));
  if (size > limit) return Fail(fmt::format("read {}: larger than {} bytes", path.string(), limit));
  std::string out(size, '\0');
  std::ifstream f(path, std::ios::binary);
  f.read(out.data(), static_cast<std::streamsize>(size));
  if (!f) return Fail(fmt::format("read {}: failed", path.string()));
  return out;
}

// The chain state record as every node writes it into a snapshot of the block at `block_time`
// (Unix nanoseconds): the same on every node that committed the same blocks.
Result<std::string> snapshotStateRecord(std::string_view stored, int64_t block_time) {
  State s = NewState();
  if (Status d = DecodeStateInto(stored, s); !d) return std::unexpected(d.error());
  Time t;
  t.unix_sec = block_time / 1'000'000'000;
  t.nsec = static_cast<int32_t>(block_time % 1'000'000'000);
  if (t.nsec < 0) {
    t.nsec += 1'000'000'000;
    --t.unix_sec;
  }
  for (auto& [name, schema] : s.SchemaState) schema.LastUpdateTime = t;
  return EncodeState(s);
}

std::optional<SnapshotInfo> readInfo(const fs::path& folder, uint64_t height) {
  auto metadata = readFile(folder / "metadata", 8 + 32 * size_t{kMaxSnapshotChunks});
  if (!metadata || metadata->size() < 8 || (metadata->size() - 8) % 32 != 0) return std::nullopt;
  SnapshotInfo info;
  info.height = height;
  info.chunks = static_cast<uint32_t>((metadata->size() - 8) / 32);
  info.hash = Sha256(*metadata);
  info.metadata = std::move(*metadata);
  for (uint32_t i = 0; i < info.chunks; ++i) {
    std::error_code ec;
    const auto size = fs::file_size(folder / fmt::format("chunk-{}", i), ec);
    if (ec) return std::nullopt;
    info.bytes += static_cast<int64_t>(size);
  }
  return info;
}

}  // namespace

std::string Sha256(std::string_view bytes) {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

Result<SnapshotMetadata> ParseSnapshotMetadata(std::string_view metadata, uint32_t chunks) {
  if (chunks == 0 || chunks > kMaxSnapshotChunks) {
    return Fail(fmt::format("snapshot of {} chunks (1 to {} allowed)", chunks, kMaxSnapshotChunks));
  }
  if (metadata.size() != 8 + 32 * size_t{chunks}) {
    return Fail(
        fmt::format("snapshot metadata of {} bytes for {} chunks", metadata.size(), chunks));
  }
  SnapshotMetadata m;
  m.block_time = static_cast<int64_t>(readLE(metadata, 8));
  for (uint32_t i = 0; i < chunks; ++i) {
    m.chunk_hashes.emplace_back(metadata.substr(8 + 32 * i, 32));
  }
  return m;
}

Status ForEachSnapshotRecord(std::string_view chunk,
                             const std::function<void(std::string_view, std::string_view)>& fn) {
  size_t at = 0;
  while (at < chunk.size()) {
    if (chunk.size() - at < 8) return Fail(fmt::format("snapshot record cut short at byte {}", at));
    const uint64_t klen = readLE(chunk.substr(at), 4), vlen = readLE(chunk.substr(at + 4), 4);
    at += 8;
    if (klen == 0 || klen + vlen > chunk.size() - at) {
      return Fail(fmt::format("snapshot record at byte {} overruns its chunk", at - 8));
    }
    fn(chunk.substr(at, klen), chunk.substr(at + klen, vlen));
    at += klen + vlen;
  }
  return {};
}

Result<SnapshotInfo> WriteSnapshot(const kvstore::View& view, const std::string& dir,
                                   uint64_t height, int64_t block_time, size_t chunk_bytes) {
  const fs::path tmp = fs::path(dir) / fmt::format("tmp-{}", folderName(height));
  const fs::path final = fs::path(dir) / folderName(height);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  fs::create_directories(tmp, ec);
  if (ec) return Fail(fmt::format("create {}: {}", tmp.string(), ec.message()));
  auto cleanup = [&] { fs::remove_all(tmp, ec); };

  SnapshotInfo info;
  info.height = height;
  std::string metadata;
  metadata.resize(8);
  for (int i = 0; i < 8; ++i) {
    metadata[i] = static_cast<char>((static_cast<uint64_t>(block_time) >> (8 * i)) & 0xff);
  }
  std::string chunk;
  std::optional<Error> failed;
  auto flush = [&]() -> bool {
    if (chunk.empty()) return true;
    if (info.chunks == kMaxSnapshotChunks) {
      failed = Error(fmt::format("the ledger needs more than {} chunks", kMaxSnapshotChunks));
      return false;
    }
    if (Status s = writeFile(tmp / fmt::format("chunk-{}", info.chunks), chunk); !s) {
      failed = s.error();
      return false;
    }
    metadata += Sha256(chunk);
    info.bytes += static_cast<int64_t>(chunk.size());
    ++info.chunks;
    chunk.clear();
    return true;
  };
  Status st = view.Iterate("", [&](std::string_view key, std::string_view value) {
    std::string state;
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
    const size_t size = 8 + key.size() + value.size();
    if (!chunk.empty() && chunk.size() + size > chunk_bytes && !flush()) return false;
    appendU32(chunk, static_cast<uint32_t>(key.size()));
    appendU32(chunk, static_cast<uint32_t>(value.size()));
    chunk.append(key);
    chunk.append(value);
    return true;
  });
  if (st && !failed) flush();
  if (!st) failed = st.error();
  if (!failed && info.chunks == 0) failed = Error("the store holds no ledger records");
  if (!failed) {
    if (Status s = writeFile(tmp / "metadata", metadata); !s) failed = s.error();
  }
  if (!failed) {
    fs::remove_all(final, ec);
    fs::rename(tmp, final, ec);
    if (ec) failed = Error(fmt::format("rename {}: {}", tmp.string(), ec.message()));
  }
  if (failed) {
    cleanup();
    return std::unexpected(*failed);
  }
  info.hash = Sha256(metadata);
  info.metadata = std::move(metadata);
  return info;
}

std::vector<SnapshotInfo> ListSnapshots(const std::string& dir) {
  std::vector<SnapshotInfo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    auto height = heightOfFolder(entry.path().filename().string());
    if (!height || !entry.is_directory(ec)) continue;
    if (auto info = readInfo(entry.path(), *height)) out.push_back(std::move(*info));
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.height > b.height; });
  return out;
}

SnapshotStore::SnapshotStore(std::string dir, uint32_t keep)
    : dir_(std::move(dir)), keep_(std::max<uint32_t>(keep, 1)) {}

SnapshotStore::~SnapshotStore() {
  Wait();
  std::lock_guard lock(mu_);
  if (writer_.joinable()) writer_.join();
}

void SnapshotStore::Prune() {
  std::error_code ec;
  std::vector<uint64_t> heights;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("tmp-")) {
      std::lock_guard lock(mu_);
      if (busy_) continue;  // the one being written
      log::Infof("snapshots: removing the unfinished snapshot {}", entry.path().string());
      fs::remove_all(entry.path(), ec);
    } else if (auto h = heightOfFolder(name)) {
      heights.push_back(*h);
    }
  }
  std::sort(heights.begin(), heights.end(), std::greater<>());
  for (size_t i = keep_; i < heights.size(); ++i) {
    log::Infof("snapshots: removing the snapshot of height {}", heights[i]);
    fs::remove_all(fs::path(dir_) / folderName(heights[i]), ec);
  }
}

void SnapshotStore::Take(std::unique_ptr<kvstore::View> view, uint64_t height, int64_t block_time) {
  std::lock_guard lock(mu_);
  if (busy_) {
    log::Infof("snapshots: skipping height {}: the previous snapshot is still being written",
               height);
    return;
  }
  if (writer_.joinable()) writer_.join();
  busy_ = true;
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
    Prune();
    {
      std::lock_guard l(mu_);
      busy_ = false;
    }
    idle_.notify_all();
  });
}

void SnapshotStore::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !busy_; });
}

std::vector<SnapshotInfo> SnapshotStore::List() const { return ListSnapshots(dir_); }

Result<std::string> SnapshotStore::LoadChunk(uint64_t height, uint32_t format,
                                             uint32_t chunk) const {
  if (format != kSnapshotFormat) return Fail(fmt::format("no snapshot of format {}", format));
  const fs::path folder = fs::path(dir_) / folderName(height);
  return readFile(folder / fmt::format("chunk-{}", chunk),
                  std::max(kSnapshotChunkBytes, size_t{64} << 20));
}

}  // namespace norvask::app
