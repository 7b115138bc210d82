#include "base/lthash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex_util.h"

namespace norvask {
namespace {

std::string hexDigest(const LtHash16& h) {
  const auto d = h.Digest();
  return testutil::Hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

LtHash16 of(const std::vector<std::string>& records) {
  LtHash16 h;
  for (const auto& r : records) h.Add(r);
  return h;
}

// Digests computed by a separate implementation (Python: hashlib's BLAKE2b and the RFC 8439
// ChaCha20 of the cryptography package). Every node of a network must compute these bytes.
TEST(LtHash16, DigestsMatchAnIndependentImplementation) {
  const struct {
    std::vector<std::string> records;
    const char* digest;
  } cases[] = {
      {{}, "200823e5158b3774c11b5c61850ada762f8264144a9bebec3ebac5a2adde67b8"},
      {{"a", "b"}, "1e2743cd9d11e76d041eea0480404d42f8dae0586d1b2c1e123135c915a860d3"},
      {{std::string("\0\0\0\3key\0\0\0\5value", 16)},
       "5f1c6c0f6e57b181a43360cae444a6352d944657ead041dafd6fc16078d4ad43"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexDigest(of(c.records)), c.digest);
}

TEST(LtHash16, IsAMultisetHashUpdatedInAnyOrder) {
  const LtHash16 ab = of({"a", "b"});
  EXPECT_EQ(of({"b", "a"}), ab);
  EXPECT_NE(of({"a", "a", "b"}), ab);        // multiplicity counts
  EXPECT_NE(of({"ab"}), ab);                  // so does where one record ends
  EXPECT_NE(of({"a", "c"}), ab);

  LtHash16 h = of({"a", "b", "c"});
  h.Remove("c");
  EXPECT_EQ(h, ab);
  h.Update("b", "B");
  EXPECT_EQ(h, of({"a", "B"}));
  h.Remove("a");
  h.Remove("B");
  EXPECT_TRUE(h.IsEmpty());
  EXPECT_EQ(h, LtHash16());
  // Removing what was never added wraps around, and adding it back returns to empty.
  h.Remove("x");
  EXPECT_FALSE(h.IsEmpty());
  h.Add("x");
  EXPECT_TRUE(h.IsEmpty());
}

TEST(LtHash16, StatesCombineAndSurviveTheirBytes) {
  const LtHash16 left = of({"a", "b"}), right = of({"c", std::string(5000, 'z')});
  LtHash16 both = left;
  both.Add(right);
  EXPECT_EQ(both, of({"c", "a", std::string(5000, 'z'), "b"}));
  both.Remove(right);
  EXPECT_EQ(both, left);

  const std::string bytes = right.Bytes();
  ASSERT_EQ(bytes.size(), LtHash16::kBytes);
  auto back = LtHash16::FromBytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, right);
  EXPECT_EQ(hexDigest(*back), hexDigest(right));
  for (size_t size : {size_t{0}, LtHash16::kBytes - 1, LtHash16::kBytes + 1}) {
    auto bad = LtHash16::FromBytes(std::string(size, '\1'));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), fmt::format("lthash state is {} bytes, not 2048", size));
  }
}

}  // namespace
}  // namespace norvask
