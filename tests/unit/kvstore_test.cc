#include "kvstore/kvstore.h"

#include <sys/stat.h>

#include <vector>

#include <gtest/gtest.h>

#include "test_dir.h"

namespace norvask::kvstore {
namespace {

TEST(KVStore, OpensUnderKvstoreAndKeepsData) {
  testing::TempDir dir;
  const std::string root = dir / "a/b";
  {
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
  EXPECT_EQ((*db)->Get("k1").value(), std::nullopt);
  EXPECT_EQ((*db)->Get("k2").value(), std::optional<std::string>(""));
  EXPECT_TRUE((*db)->Has("k2").value());
  EXPECT_FALSE((*db)->Has("k1").value());

  std::vector<std::string> keys;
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

}  // namespace
}  // namespace norvask::kvstore
