#include "json/compact.h"

#include <gtest/gtest.h>

#include <string>

namespace norvask::json {
namespace {

TEST(CompactTest, KeepsTokensAndEscapesHTMLCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" [ 1 , 1.0e3 , -0 ] ", "[1,1.0e3,-0]"},
      // Escapes stay as written, blanks inside strings stay.
      {R"({"a b" : "q\"<\u00e9>&"})", R"({"a b":"q\"\u003c\u00e9\u003e\u0026"})"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x82\xAC\"", R"("\u2028\u2029)"
                                                   "\xE2\x82\xAC\""},
      {"\"a\\\\\" ", "\"a\\\\\""},
  };
  for (const Case& c : cases) {
    auto got = CompactJSON(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // A byte that is not valid UTF-8 is refused just like broken syntax or a second top-level value.
  for (std::string_view bad : {"", "{", "[1,]", "1 2", "\"\xFF\""}) {
    EXPECT_FALSE(CompactJSON(bad).has_value()) << bad;
  }
}

// Without HTML escaping only the blanks between tokens go; every string stays as written.
TEST(CompactTest, WithoutEscapingStringsStayByteForByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" { \"a\" : [ 1 , \"<b> & c\" ] } ", R"({"a":[1,"<b> & c"]})"},
      {"\"\xE2\x80\xA8 \\\" \xE2\x80\xA9\"", "\"\xE2\x80\xA8 \\\" \xE2\x80\xA9\""},
      {"[ \"\\\\\" , \" \" ]", R"(["\\"," "])"},
  };
  for (const Case& c : cases) {
    auto got = CompactJSON(c.in, Escape::None);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
    // The x shows that existing content is kept in front.
    std::string appended = "x";
    AppendCompact(appended, c.in, Escape::None);
    EXPECT_EQ(appended, "x" + c.want) << c.in;
  }
  EXPECT_FALSE(CompactJSON("[1,", Escape::None).has_value());
}

}  // namespace
}  // namespace norvask::json
