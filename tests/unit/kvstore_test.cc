/*
 * Exercises the key-value store through real folders on disk: reopening, bulk loading of table
 * files, emptying, and refusing writes when space is short. Each test opens its store in a
 * temporary folder of its own, so no data passes between tests. Results are checked by reading
 * back through Get, Has and Iterate, not only by the status of the write.
 */
#include "kvstore/kvstore.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_dir.h"

namespace norvask::kvstore {
namespace {

TEST(KVStore, OpensUnderKvstoreAndKeepsData) {
  testing::TempDir dir;
  // The test creates neither a nor a/b, so opening has to make the missing parents.
  const std::string root = dir / "a/b";
  {
    // The inner block ends the first handle's life before the same folder is opened again below.
    auto db = NewTMDB(root);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->Set("k1", "v1"));
    ASSERT_TRUE((*db)->Set("k2", ""));
    ASSERT_TRUE((*db)->Set("k3", std::string("\0x", 2)));
    ASSERT_TRUE((*db)->Delete("k1"));
  }
  struct stat st;
  ASSERT_EQ(stat((root + "/kvstore").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  auto db = NewTMDB(root);  // reopened: the writes are still there
  ASSERT_TRUE(db) << db.error().Message();
  // Get separates failure from absence: the outer result holds an error, the inner optional is
  // empty for a missing key. A stored empty value, as for k2, is therefore still a value.
  EXPECT_EQ((*db)->Get("k1").value(), std::nullopt);
  EXPECT_EQ((*db)->Get("k2").value(), std::optional<std::string>(""));
  EXPECT_TRUE((*db)->Has("k2").value());
  EXPECT_FALSE((*db)->Has("k1").value());

  std::vector<std::string> keys;
  // The start key is included in the walk.
  ASSERT_TRUE((*db)->Iterate("k2", [&](std::string_view k, std::string_view) {
    keys.emplace_back(k);
    return true;
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"k2", "k3"}));
}

TEST(KVStore, UnusableFolderFails) {
  testing::TempDir dir;
  std::FILE* f = std::fopen((dir / "file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(NewTMDB(dir / "file"));
}

// Table files written outside the store move in whole and at once, newer than what the store held;
// DropAll then empties the store again.
TEST(KVStore, TablesMoveInWholeAndDropAllEmptiesTheStore) {
  testing::TempDir dir;
  auto db = NewTMDB(dir / "s").value();
  ASSERT_TRUE(db->Set("b", "old"));
  ASSERT_TRUE(db->Set("z", "only in the store"));
  ASSERT_TRUE(db->DropAll());
  std::vector<std::string> files;
  TableWriter w;
  for (const auto& [first, last] : {std::pair{'a', 'c'}, std::pair{'d', 'f'}}) {
    files.push_back(dir / std::string(1, first) + ".sst");
    ASSERT_TRUE(w.Open(files.back()));
    for (char k = first; k <= last; ++k) ASSERT_TRUE(w.Put(std::string(1, k), "new"));
    EXPECT_FALSE(w.Put("a", "x")) << "keys must ascend";
    // The refused key must not spoil the table: it can still be finished with the keys already
    // put.
    ASSERT_TRUE(w.Finish());
  }
  ASSERT_TRUE(db->Ingest(files));
  std::string seen;
  ASSERT_TRUE(db->Iterate("", [&](std::string_view k, std::string_view v) {
    EXPECT_EQ(v, "new");
    seen += k;
    return true;
  }));
  EXPECT_EQ(seen, "abcdef") << "the range deletion keeps z away, not the newer tables";
  EXPECT_FALSE(std::filesystem::exists(files[0])) << "moved, not copied";

  ASSERT_TRUE(db->DropAll());
  ASSERT_TRUE(db->Set("after", "1"));
  seen.clear();
  ASSERT_TRUE(db->Iterate("", [&](std::string_view k, std::string_view) {
    seen += k;
    return true;
  }));
  EXPECT_EQ(seen, "after");
}

// Below the free-space floor no write reaches the store, with an error that says why; deletions
// still go through.
TEST(KVStore, WritesStopAtTheFreeSpaceFloor) {
  testing::TempDir dir;
  auto db = NewTMDB(dir / "s").value();
  ASSERT_TRUE(db->Set("k", "v"));
  // 2^62 bytes is far more than a disk has free, so the floor is surely crossed.
  db->SetMinFreeBytes(uint64_t{1} << 62);
  auto failed = db->Set("k2", "v");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("db_min_free_bytes"), std::string::npos);
  Batch batch;
  batch.Put("k3", "v");
  EXPECT_FALSE(db->Write(batch));
  EXPECT_FALSE(db->WriteSync(batch));
  EXPECT_TRUE(db->Delete("k"));
  db->SetMinFreeBytes(0);
  // The same batch, refused twice above, is still intact and goes through once the floor is
  // lifted.
  EXPECT_TRUE(db->Write(batch));
  EXPECT_FALSE(db->Get("k2").value());
}

}  // namespace
}  // namespace norvask::kvstore
