// Snapshot files: the record stream read across chunk boundaries, the metadata, snapshots written
// and served in small chunks against a real store, damage on disk, the serve hold, and the
// bounded ListSnapshots answer.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/snapshot.h"
#include "app/tx.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "log_capture.h"
#include "test_dir.h"

namespace norvask::app {
namespace {

namespace fs = std::filesystem;
namespace pb = abci::pb;
using ::testing::HasSubstr;
using ::testing::Not;
using Records = std::vector<std::pair<std::string, std::string>>;

// Gives the low n bytes of v, least significant first: le(258, 4) is 02 01 00 00. Higher bytes are
// dropped without notice, and n must not pass 8, where the shift would reach the width of v.
std::string le(uint64_t v, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// Takes lengths rather than strings, so that a test can declare a record of many megabytes without
// building its key or value.
std::string head(uint64_t klen, uint64_t vlen) { return le(klen, 4) + le(vlen, 4); }

std::string record(std::string_view key, std::string_view value) {
  return head(key.size(), value.size()) + std::string(key) + std::string(value);
}

// A fixed part of 20 bytes, then the hashes: three hashes of 32 bytes make 116 bytes in all.
// Nothing is checked here, so a case can pass a total that contradicts the number of hashes. The
// cast keeps the bits of a negative time, which lets -5 come back as -5.
std::string metadataOf(int64_t block_time, uint32_t chunk_size, uint64_t total,
                       const std::vector<std::string>& hashes) {
  std::string out = le(static_cast<uint64_t>(block_time), 8) + le(chunk_size, 4) + le(total, 8);
  for (const auto& h : hashes) out += h;
  return out;
}

// What a reader gives for the chunks: the records, and how feeding and finishing went.
struct readOut {
  Records records;
  Status fed;
  Status finished;
};

readOut readAll(const std::vector<std::string>& chunks) {
  readOut out;
  // One reader serves the whole list, because the unfinished tail of a chunk has to be carried
  // over to the next Feed.
  SnapshotRecordReader reader;
  for (const auto& chunk : chunks) {
    out.fed = reader.Feed(chunk, [&](std::string_view key, std::string_view value) -> Status {
      // The views are copied into strings here, so the records stay valid after the reader and the
      // chunk are gone.
      out.records.emplace_back(key, value);
      return {};
    });
    // Stopping at once keeps the first error in `fed`; a later Feed would overwrite it.
    if (!out.fed) break;
  }
  // Called even after a failed Feed, so that the tests can also check that a failed stream does
  // not finish well.
  out.finished = reader.Finish();
  return out;
}

// PrintToString escapes the unprintable bytes of the record heads, and the separators show where
// the stream was cut.
std::string describe(const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += ::testing::PrintToString(c) + " | ";
  return out;
}

// In ascending key order. The encoded sizes are 44, 13, 12 and 29 bytes, so the stream is 98 bytes
// long with records ending at 44, 57, 69 and 98. The third has an empty value, so it ends right
// after its key.
const Records kRecords = {
    {"_d:_book_b1", R"({"id":"b1","title":"one"})"},
    {"_s:a", "x"},
    {"_s:b", ""},
    {"k", std::string(20, 'v')},
};

std::string streamOf(const Records& records) {
  std::string out;
  for (const auto& [k, v] : records) out += record(k, v);
  return out;
}

TEST(SnapshotRecordReader, RecordsCutAtEveryByteAcrossTwoAndThreeChunksComeOutWhole) {
  const std::string s = streamOf(kRecords);
  // Both bounds are inclusive, so the first or the last chunk may be empty. For the 98 bytes this
  // tries 4950 pairs of cuts, among them those inside a head, a key and a value.
  for (size_t p = 0; p <= s.size(); ++p) {
    for (size_t q = p; q <= s.size(); ++q) {
      std::vector<std::string> chunks = {s.substr(0, p), s.substr(p, q - p), s.substr(q)};
      // With p equal to q the middle piece would be empty; this is the case of two chunks.
      if (p == q) chunks = {s.substr(0, p), s.substr(p)};
      readOut got = readAll(chunks);
      ASSERT_TRUE(got.fed) << describe(chunks) << got.fed.error().Message();
      ASSERT_TRUE(got.finished) << describe(chunks) << got.finished.error().Message();
      ASSERT_EQ(got.records, kRecords) << describe(chunks);
    }
  }
}

TEST(SnapshotRecordReader, AStreamCutShortAnywhereButAtARecordEndFailsAtTheEnd) {
  const std::string s = streamOf(kRecords);
  std::vector<size_t> ends;
  // The running sum is pushed after each addition, which gives the offset just past each record:
  // 44, 57, 69, 98.
  for (size_t at = 0; const auto& [k, v] : kRecords) ends.push_back(at += 8 + k.size() + v.size());
  // Starts at 1 because `ends` holds no 0, and stops before the full length, where nothing would
  // be missing.
  for (size_t cut = 1; cut < s.size(); ++cut) {
    // The records that lie wholly before the cut: a cut at 60 leaves two, ending at 44 and 57, and
    // three bytes of the third.
    const size_t whole =
        std::count_if(ends.begin(), ends.end(), [&](size_t e) { return e <= cut; });
    const bool boundary = std::find(ends.begin(), ends.end(), cut) != ends.end();
    // In one chunk, and in two cut in the middle.
    for (const auto& chunks :
         {std::vector<std::string>{s.substr(0, cut)},
          std::vector<std::string>{s.substr(0, cut / 2), s.substr(cut / 2, cut - cut / 2)}}) {
      readOut got = readAll(chunks);
      // A record still incomplete is no error while feeding, since more chunks may follow; only
      // Finish can tell that the stream is cut short.
      EXPECT_TRUE(got.fed) << cut;
      EXPECT_EQ(got.records.size(), whole) << cut;
      EXPECT_EQ(static_cast<bool>(got.finished), boundary) << cut;
      if (!boundary) {
        EXPECT_THAT(got.finished.error().Message(), HasSubstr("ends inside the record")) << cut;
      }
    }
  }
}

TEST(SnapshotRecordReader, BadRecordsAreRefused) {
  const std::string empty_key = record("", "v");
  // A record one byte over the limit, refused from its head alone: nothing of it is buffered.
  const std::string too_large = head(1, kMaxSnapshotRecordBytes - 8);
  // 8 bytes of head, 1 of key and the limit less 9 of value add up to exactly the limit, so Feed
  // must accept the head and wait for the rest.
  const std::string largest = head(1, kMaxSnapshotRecordBytes - 9);
  // In the case of the carried record the first chunk ends at byte 9, one byte into the key. The
  // second chunk therefore completes a buffered record and goes straight on with the oversized
  // head.
  struct Case {
    std::string what;
    std::vector<std::string> chunks;
    size_t records;     // delivered before the failure
    std::string error;  // of Feed; empty when feeding succeeds
  } cases[] = {
      {"an empty key", {record("_s:a", "1") + empty_key}, 1, "empty key"},
      {"an empty key, its head split",
       {record("_s:a", "1") + empty_key.substr(0, 3), empty_key.substr(3)},
       1,
       "empty key"},
      {"a record over the limit", {too_large}, 0, "more than the 67108864 allowed"},
      {"a record over the limit, its head split",
       {record("_s:a", "1") + too_large.substr(0, 5), too_large.substr(5)},
       1,
       "more than the 67108864 allowed"},
      {"a record over the limit after a carried one",
       {record("_s:a", "12").substr(0, 9), record("_s:a", "12").substr(9) + too_large},
       1,
       "more than the 67108864 allowed"},
      {"the largest record allowed is awaited", {largest}, 0, ""},
  };
  for (const Case& c : cases) {
    readOut got = readAll(c.chunks);
    EXPECT_EQ(got.records.size(), c.records) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(got.fed) << c.what;
    } else {
      ASSERT_FALSE(got.fed) << c.what;
      EXPECT_THAT(got.fed.error().Message(), HasSubstr(c.error)) << c.what;
    }
    // Holds for the accepted case too: its stream consists of a head alone, so it ends inside the
    // record.
    EXPECT_FALSE(got.finished) << c.what;
  }
}

TEST(SnapshotRecordReader, TheCallbacksErrorIsReturnedAndTheStreamStaysFailed) {
  const std::string s = streamOf(kRecords);
  SnapshotRecordReader reader;
  int calls = 0;
  // Accepts the first record and refuses the second; the counter shows whether the reader calls
  // again after that.
  auto fn = [&](std::string_view key, std::string_view) -> Status {
    ++calls;
    if (key == "_s:a") return Fail("the records are out of order");
    return {};
  };
  // The failing record spans the two chunks.
  const size_t cut = 8 + kRecords[0].first.size() + kRecords[0].second.size() + 6;
  ASSERT_TRUE(reader.Feed(s.substr(0, cut), fn));
  Status st = reader.Feed(s.substr(cut), fn);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the records are out of order");
  EXPECT_EQ(calls, 2) << "nothing after the failing record";
  // The record is well formed, so the refusal can only come from the earlier failure, and the
  // callback must not run again.
  EXPECT_FALSE(reader.Feed(record("_s:z", "1"), fn));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(reader.Finish());
}

TEST(SnapshotMetadataParse, Cases) {
  const std::string h(32, 'h');
  auto hashes = [&](size_t n) { return std::vector<std::string>(n, h); };
  // The declared number of chunks fixes the length at 20 + 32 × chunks. Three chunks need 116
  // bytes, so two hashes (84) or one extra byte (117) fail. The number must also equal the total
  // divided by the chunk size, rounded up: 12 bytes in chunks of 4 need 3, not 2. The last case
  // needs that quotient at its full 64 bits.
  struct Case {
    std::string what;
    std::string metadata;
    uint32_t chunks;
    std::vector<size_t> sizes;  // of each chunk; empty when parsing fails
    std::string error;
  } cases[] = {
      {"a short last chunk", metadataOf(-5, 4, 10, hashes(3)), 3, {4, 4, 2}, ""},
      {"a full last chunk", metadataOf(7, 4, 8, hashes(2)), 2, {4, 4}, ""},
      {"one byte", metadataOf(7, 1, 1, hashes(1)), 1, {1}, ""},
      {"the largest chunks",
       metadataOf(7, kSnapshotChunkBytes, kSnapshotChunkBytes + 1, hashes(2)),
       2,
       {kSnapshotChunkBytes, 1},
       ""},
      {"no chunks", metadataOf(7, 4, 0, {}), 0, {}, "0 chunks"},
      {"too many chunks",
       metadataOf(7, 1, kMaxSnapshotChunks + 1, hashes(kMaxSnapshotChunks + 1)),
       kMaxSnapshotChunks + 1,
       {},
       "100001 chunks"},
      {"a hash missing", metadataOf(7, 4, 10, hashes(2)), 3, {}, "metadata of 84 bytes"},
      {"a byte too many", metadataOf(7, 4, 10, hashes(3)) + "x", 3, {}, "metadata of 117 bytes"},
      {"format 1", le(7, 8) + h, 1, {}, "metadata of 40 bytes"},
      {"chunks of 0 bytes", metadataOf(7, 0, 10, hashes(3)), 3, {}, "chunk size of 0"},
      {"chunks larger than allowed",
       metadataOf(7, kSnapshotChunkBytes + 1, kSnapshotChunkBytes + 1, hashes(1)),
       1,
       {},
       "chunk size of 1048577"},
      {"fewer chunks than the length needs", metadataOf(7, 4, 12, hashes(2)), 2, {}, "has 3"},
      {"more chunks than the length needs", metadataOf(7, 4, 8, hashes(3)), 3, {}, "has 2"},
      {"an empty stream", metadataOf(7, 4, 0, hashes(1)), 1, {}, "has 0"},
      {"a length near the top of 64 bits",
       metadataOf(7, 1, UINT64_MAX, hashes(1)),
       1,
       {},
       "has 18446744073709551615"},
  };
  for (const Case& c : cases) {
    auto got = ParseSnapshotMetadata(c.metadata, c.chunks);
    if (c.sizes.empty()) {
      // Must be an ASSERT: error() may be read only when parsing has failed.
      ASSERT_FALSE(got) << c.what;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error)) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    // The one case with a negative time shows that the sign survives the unsigned encoding.
    EXPECT_EQ(got->block_time, c.what == "a short last chunk" ? -5 : 7) << c.what;
    ASSERT_EQ(got->chunk_hashes.size(), c.sizes.size()) << c.what;
    for (uint32_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(got->ChunkSize(i), c.sizes[i]) << c.what << " chunk " << i;
      EXPECT_EQ(got->chunk_hashes[i], h) << c.what;
    }
    EXPECT_EQ(got->ChunkSize(c.chunks), 0u) << c.what << ": past the last chunk";
  }
}

// A store holding `records` (and a record that is not part of the ledger).
std::unique_ptr<kvstore::DB> storeOf(const std::string& dir, const Records& records) {
  // Opens or creates the store in `dir`; value() throws if that fails, which ends the test.
  auto db = kvstore::NewTMDB(dir).value();
  kvstore::Batch batch;
  for (const auto& [k, v] : records) batch.Put(k, v);
  // Tests that compare the restored records with `records` would find this one too if a snapshot
  // took every key of the store.
  batch.Put("_ix:00000000000000000001", "index bookkeeping, not in snapshots");
  // EXPECT rather than ASSERT, because ASSERT can return only from a function without a result.
  EXPECT_TRUE(db->Write(batch));
  return db;
}

// The records of the snapshot, read through the store's LoadChunk.
Result<Records> restored(SnapshotStore& store, const SnapshotInfo& info) {
  Records out;
  SnapshotRecordReader reader;
  // The chunks go to one reader in index order, since a record may begin in one and end in the
  // next.
  for (uint32_t i = 0; i < info.chunks; ++i) {
    auto chunk = store.LoadChunk(info.height, kSnapshotFormat, i);
    if (!chunk) return std::unexpected(chunk.error());
    Status fed = reader.Feed(*chunk, [&](std::string_view k, std::string_view v) -> Status {
      out.emplace_back(k, v);
      return {};
    });
    if (!fed) return std::unexpected(fed.error());
  }
  // Without this check a stream that lost its tail would pass as a shorter but valid list of
  // records.
  if (Status s = reader.Finish(); !s) return std::unexpected(s.error());
  return out;
}

TEST(Snapshots, WrittenInSmallChunksListedAndServedWithRecordsAcrossChunks) {
  testing::TempDir dir;
  // Listed in key order, because the comparison at the end is of sequences. Encoded they take 44,
  // 319, 32 and 17 bytes, 412 in all.
  Records records = {
      {"_d:_book_b1", R"({"id":"b1","title":"one"})"},
      {"_d:_book_b2", std::string(300, 'x')},  // larger than every chunk size below but one
      {"_s:book", R"({"type":"record"})"},
      {"_vt:key", "10"},
  };
  auto db = storeOf(dir / "db", records);
  // One view serves all the chunk sizes, so each snapshot holds the same records.
  auto view = db->NewView();
  const int64_t block_time = 1'700'000'000'123'456'789;
  // The smallest size is below the 8 bytes of a record head, so even heads are split. The 412
  // bytes make 138, 59, 7, 2 and 1 chunks.
  for (size_t chunk_bytes : {size_t{3}, size_t{7}, size_t{64}, size_t{256}, kSnapshotChunkBytes}) {
    SCOPED_TRACE(chunk_bytes);
    // A folder for each size, since all the snapshots have height 12 and each store is expected to
    // list just one.
    const std::string out = dir / fmt::format("snaps-{}", chunk_bytes);
    auto info = WriteSnapshot(*view, out, 12, block_time, chunk_bytes);
    ASSERT_TRUE(info) << info.error().Message();
    const uint64_t total = streamOf(records).size();
    EXPECT_EQ(info->bytes, static_cast<int64_t>(total));
    // Division rounded up: at 64 bytes, 412 gives 7 chunks, of which the last holds 28 bytes.
    EXPECT_EQ(info->chunks, (total + chunk_bytes - 1) / chunk_bytes);
    // The metadata contains the hash of every chunk, so this one hash fixes the content of the
    // whole snapshot.
    EXPECT_EQ(info->hash, Sha256(info->metadata));
    auto metadata = ParseSnapshotMetadata(info->metadata, info->chunks);
    ASSERT_TRUE(metadata) << metadata.error().Message();
    EXPECT_EQ(metadata->block_time, block_time);
    EXPECT_EQ(metadata->chunk_size, chunk_bytes);
    EXPECT_EQ(metadata->total_bytes, total);
    for (uint32_t i = 0; i < info->chunks; ++i) {
      // The folder is the height padded to 20 digits, enough for any 64-bit height, so that names
      // sort as heights do.
      EXPECT_EQ(fs::file_size(fs::path(out) / fmt::format("00000000000000000012/chunk-{}", i)),
                metadata->ChunkSize(i));
    }
    SnapshotStore store(out, 2);
    auto listed = store.List();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].height, 12u);
    EXPECT_EQ(listed[0].metadata, info->metadata);
    EXPECT_EQ(listed[0].hash, info->hash);
    EXPECT_EQ(listed[0].bytes, info->bytes);
    auto got = restored(store, *info);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, records);
    EXPECT_FALSE(store.LoadChunk(12, kSnapshotFormat, info->chunks)) << "past the last chunk";
    EXPECT_FALSE(store.LoadChunk(12, 1, 0)) << "format 1 is not served";
    EXPECT_FALSE(store.LoadChunk(13, kSnapshotFormat, 0)) << "no such height";
  }
  for (size_t bad : {size_t{0}, kSnapshotChunkBytes + 1}) {
    EXPECT_FALSE(WriteSnapshot(*view, dir / "bad", 12, block_time, bad)) << bad;
  }
}

TEST(Snapshots, ARecordOverTheLimitFailsTheWriteAndLeavesNothing) {
  testing::TempDir dir;
  const std::string key = "_d:_book_big";
  // The limit counts the head and the key as well: 67108864 - 8 - 12 leaves 67108844 bytes for the
  // value.
  const size_t value_at_limit = kMaxSnapshotRecordBytes - 8 - key.size();
  auto db = storeOf(dir / "db", {{"_s:book", "{}"}, {key, std::string(value_at_limit, 'x')}});
  // At the limit it is written, spanning many chunks.
  auto info = WriteSnapshot(*db->NewView(), dir / "snaps", 5, 0);
  ASSERT_TRUE(info) << info.error().Message();
  // With chunks of 1048576 bytes the large record alone fills 64, and the 17 bytes of `_s:book`
  // need one more.
  EXPECT_GT(info->chunks, 64u);

  kvstore::Batch batch;
  batch.Put(key, std::string(value_at_limit + 1, 'x'));
  ASSERT_TRUE(db->Write(batch));
  auto failed = WriteSnapshot(*db->NewView(), dir / "snaps", 6, 0);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("more than the 67108864"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "snaps")) {
    left.push_back(e.path().filename().string());
  }
  // The whole folder is compared, so a half-written folder under any name would fail this as well
  // as one for height 6.
  EXPECT_THAT(left, ::testing::ElementsAre("00000000000000000005"));
}

// Damage at rest: each case breaks one file of the newest snapshot, of several chunks, beside an
// intact older one.
TEST(Snapshots, DamagedSnapshotsAreNeitherListedNorServedAndGoAtStartUp) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& folder)> damage;
    bool listed;         // sizes still right: listed, but the damaged chunk is not served
    std::string reason;  // in the removal's log line
  } cases[] = {
      {"a chunk truncated",
       [](const fs::path& f) { fs::resize_file(f / "chunk-1", fs::file_size(f / "chunk-1") - 1); },
       false, "chunk-1 is 63 bytes, not the expected 64"},
      {"a chunk emptied", [](const fs::path& f) { fs::resize_file(f / "chunk-2", 0); }, false,
       "chunk-2 is 0 bytes"},
      {"a chunk grown",
       [](const fs::path& f) { std::ofstream(f / "chunk-1", std::ios::app) << "x"; }, false,
       "chunk-1 is 65 bytes"},
      {"a chunk missing", [](const fs::path& f) { fs::remove(f / "chunk-0"); }, false,
       "chunk-0: no such file"},
      {"the metadata truncated",
       [](const fs::path& f) {
         // Six chunks make 212 bytes of metadata; the 211 left fit neither that count nor the 40
         // bytes of format 1.
         fs::resize_file(f / "metadata", fs::file_size(f / "metadata") - 1);
       },
       false, "of no known format"},
      {"a chunk altered in place",
       [](const fs::path& f) {
         std::fstream c(f / "chunk-1", std::ios::in | std::ios::out | std::ios::binary);
         // Offset 10 of the second chunk is offset 74 of the stream, the first byte of the key
         // `_s:s2`. The length of the file stays the same, so only the hash can show the change.
         c.seekp(10);
         c.put('!');
       },
       true, "chunk-1 does not match its hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    Records records;
    // Each record takes 8 + 5 + 20 = 33 bytes, so the stream has 330: five full chunks of 64 and
    // one of 10. The chunks damaged above are all full ones.
    for (int i = 0; i < 10; ++i) {
      records.emplace_back(fmt::format("_s:s{}", i), std::string(20, 'v'));
    }
    auto db = storeOf(dir / "db", records);
    const std::string snaps = dir / "snaps";
    ASSERT_TRUE(WriteSnapshot(*db->NewView(), snaps, 7, 0, 64));
    ASSERT_TRUE(WriteSnapshot(*db->NewView(), snaps, 8, 0, 64));
    c.damage(fs::path(snaps) / "00000000000000000008");

    // Only one is kept, so what Prune leaves shows whether the damaged snapshot was counted.
    SnapshotStore store(snaps, 1);
    std::vector<uint64_t> heights;
    for (const auto& s : store.List()) heights.push_back(s.height);
    const std::vector<uint64_t> want =
        c.listed ? std::vector<uint64_t>{8, 7} : std::vector<uint64_t>{7};
    EXPECT_EQ(heights, want);
    EXPECT_EQ(ListSnapshots(snaps).size(), heights.size()) << "the operator tool sees the same";
    // Fails in every case: either the whole snapshot is refused for its sizes, or this chunk for
    // its hash.
    EXPECT_FALSE(store.LoadChunk(8, kSnapshotFormat, 1));
    EXPECT_EQ(static_cast<bool>(store.LoadChunk(8, kSnapshotFormat, 0)), c.listed)
        << "an intact chunk of a snapshot whose files all have their sizes";
    EXPECT_TRUE(store.LoadChunk(7, kSnapshotFormat, 1));

    // At start-up the damaged one goes, and the intact one takes its place among those kept.
    testing::ProcessLogCapture log;
    // Prune goes further than List and checks contents too. If it counted the damaged height 8 as
    // the one to keep, it would remove the intact height 7.
    store.Prune();
    EXPECT_FALSE(fs::exists(fs::path(snaps) / "00000000000000000008"));
    EXPECT_TRUE(fs::exists(fs::path(snaps) / "00000000000000000007"));
    EXPECT_THAT(log.Text(), HasSubstr("removing the snapshot of height 8: "));
    EXPECT_THAT(log.Text(), HasSubstr(c.reason));
    EXPECT_THAT(log.Text(), Not(HasSubstr("height 7")));
  }
}

TEST(Snapshots, AFormat1SnapshotIsNotServedAndGoesAtStartUp) {
  testing::TempDir dir;
  const fs::path old = fs::path(dir.path()) / "00000000000000000004";
  fs::create_directories(old);
  const std::string chunk = record("_s:a", "1");
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the store looks at it.
  std::ofstream(old / "chunk-0", std::ios::binary) << chunk;
  // 8 bytes and a single hash, 40 in all, with no chunk size or total: the form that the metadata
  // parser refuses.
  std::ofstream(old / "metadata", std::ios::binary) << le(0, 8) + Sha256(chunk);

  SnapshotStore store(dir.path(), 2);
  EXPECT_TRUE(store.List().empty());
  EXPECT_FALSE(store.LoadChunk(4, 1, 0));
  EXPECT_FALSE(store.LoadChunk(4, kSnapshotFormat, 0));
  testing::ProcessLogCapture log;
  store.Prune();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_THAT(log.Text(), HasSubstr("removing the snapshot of height 4: it is of format 1"));
}

TEST(Snapshots, ASnapshotPeersFetchFromOutlivesTheKeepSettingForTheHold) {
  testing::TempDir dir;
  auto db = storeOf(dir / "db", {{"_s:a", "1"}});
  auto heights = [](SnapshotStore& s) {
    std::vector<uint64_t> out;
    for (const auto& i : s.List()) out.push_back(i.height);
    return out;
  };
  {
    SnapshotStore held(dir / "held", 1, std::chrono::hours(1));
    held.Take(db->NewView(), 10, 0);
    // Wait comes before each look at the store, so that the snapshot begun by Take is finished by
    // then.
    held.Wait();
    ASSERT_TRUE(held.LoadChunk(10, kSnapshotFormat, 0));  // a joiner chose 10
    held.Take(db->NewView(), 20, 0);
    held.Wait();
    // Keeping one would leave 20 alone; 10 stays beside it because a chunk of it was loaded within
    // the hour.
    EXPECT_EQ(heights(held), (std::vector<uint64_t>{20, 10}));
    held.Take(db->NewView(), 30, 0);
    held.Wait();
    EXPECT_EQ(heights(held), (std::vector<uint64_t>{30, 10})) << "only the fetched one is held";
    held.Prune();  // and at start-up
    EXPECT_EQ(heights(held), (std::vector<uint64_t>{30, 10}));
  }
  {
    // The same steps with a hold of zero: loading a chunk of 10 no longer protects it when 20
    // arrives.
    SnapshotStore unheld(dir / "unheld", 1, std::chrono::seconds(0));
    unheld.Take(db->NewView(), 10, 0);
    unheld.Wait();
    ASSERT_TRUE(unheld.LoadChunk(10, kSnapshotFormat, 0));
    unheld.Take(db->NewView(), 20, 0);
    unheld.Wait();
    EXPECT_EQ(heights(unheld), (std::vector<uint64_t>{20})) << "the hold is over";
    EXPECT_FALSE(unheld.LoadChunk(10, kSnapshotFormat, 0));
  }
}

// A snapshot of `chunks` one-byte chunks, made without a store: large metadata, few bytes.
void fakeSnapshot(const fs::path& dir, uint64_t height, uint32_t chunks) {
  const fs::path folder = dir / fmt::format("{:020}", height);
  fs::create_directories(folder);
  for (uint32_t i = 0; i < chunks; ++i) {
    const std::string path = (folder / fmt::format("chunk-{}", i)).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failed ASSERT leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, "x", 1), 1) << path;
    ::close(fd);
  }
  // Chunk size 1 and a total equal to the count keep the metadata consistent, and all chunks share
  // one hash. 100000 chunks give 3200020 bytes of metadata.
  std::ofstream(folder / "metadata", std::ios::binary)
      << metadataOf(0, 1, chunks, std::vector<std::string>(chunks, Sha256("x")));
}

TEST(Snapshots, ListSnapshotsStaysWithinItsBudgetNewestFirst) {
  RegisterTxServices();
  // Port 0 lets the system choose a free port, so tests running side by side do not collide.
  ASSERT_TRUE(metrics::Start(metrics::Config{"127.0.0.1:0", "norvask", {}, {}}));
  testing::TempDir dir;
  auto db = kvstore::NewTMDB(dir / "db").value();
  config::Config conf = config::Defaults();
  conf.App.IndexMode = "off";
  auto app = NewApp(conf, *db).value();
  auto store = std::make_shared<SnapshotStore>(dir / "snaps", 5);
  app->SetSnapshotStore(store);

  // The newest alone is the largest metadata a snapshot can have; with the next one the answer
  // would pass the budget, so the oldest, small as it is, is not listed either.
  ASSERT_NO_FATAL_FAILURE(fakeSnapshot(dir / "snaps", 30, kMaxSnapshotChunks));
  ASSERT_NO_FATAL_FAILURE(fakeSnapshot(dir / "snaps", 20, 10'000));
  ASSERT_NO_FATAL_FAILURE(fakeSnapshot(dir / "snaps", 10, 3));
  // The store itself lists all three, so the shorter answer below comes from the budget in the
  // application.
  ASSERT_EQ(store->List().size(), 3u);
  auto list = app->ListSnapshots({});
  // Heights 30 and 20 would need 3520040 bytes of metadata. The answer ends at the first snapshot
  // that does not fit instead of skipping it, which is why height 10, with 116 bytes, is absent.
  ASSERT_EQ(list.snapshots_size(), 1);
  EXPECT_EQ(list.snapshots(0).height(), 30u);
  EXPECT_EQ(list.snapshots(0).chunks(), kMaxSnapshotChunks);
  // Measures the encoded message, so field overhead counts against the budget along with the
  // metadata.
  EXPECT_LE(list.ByteSizeLong(), kListSnapshotsBudget);

  // Smaller ones fit together.
  fs::remove_all(fs::path(dir / "snaps") / fmt::format("{:020}", 30));
  // The folder was removed behind the store's back, and the next call already reflects it. The two
  // left need 320020 and 116 bytes of metadata.
  list = app->ListSnapshots({});
  ASSERT_EQ(list.snapshots_size(), 2);
  EXPECT_EQ(list.snapshots(0).height(), 20u);
  EXPECT_EQ(list.snapshots(1).height(), 10u);
  EXPECT_EQ(list.snapshots(0).hash(), Sha256(list.snapshots(0).metadata()));
}

}  // namespace
}  // namespace norvask::app
