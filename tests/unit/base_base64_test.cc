#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace norvask {
namespace {

TEST(Base64Std, EncodesAndDecodesPaddedStandardAlphabet) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xfb\xff", 3), "APv/"},  // the "+" and "/" of the standard alphabet
      {"\xfb\xef", "++8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Std(c.bytes), c.text);
    std::string out = "{\"tx\":\"";
    AppendBase64Std(out, c.bytes);
    EXPECT_EQ(out, std::string("{\"tx\":\"") + c.text);
    auto back = DecodeBase64Std(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64Std, DecodingUsesTheWholeTextOrNamesTheFirstBadByte) {
  const struct {
    const char* text;
    const char* ignore;
    const char* want;  // the bytes, or the error when it starts with "illegal"
  } cases[] = {
      {"aGVs\r\nbG8=", "\r\n", "hello"},
      {"aGVs\r\nbG8=", nullptr, "illegal base64 data at input byte 4"},
      {"aGV*bG8=", nullptr, "illegal base64 data at input byte 3"},
      {"APv_", nullptr, "illegal base64 data at input byte 3"},  // URL-safe alphabet
      {"aGVsbG8=x", nullptr, "illegal base64 data at input byte 8"},
      {"aGVsbG8", nullptr, "illegal base64 data at input byte"},  // padding missing
      {"aGVsbG8==", nullptr, "illegal base64 data at input byte"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64Std(c.text, c.ignore);
    const std::string want = c.want;
    if (want.starts_with("illegal")) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_TRUE(got.error().Message().starts_with(want))
          << c.text << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, want);
    }
  }
}

}  // namespace
}  // namespace norvask
