#include "json/generic.h"

#include <gtest/gtest.h>

#include <string>

namespace norvask::json {
namespace {

TEST(WriteGeneric, WritesWhatARoundTripThroughAGenericValueGives) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      // Keys in byte order; of repeated keys the last one.
      {R"({"b":1,"a":{"z":true,"Z":null},"b":2})", R"({"a":{"Z":null,"z":true},"b":2})"},
      // Every number is a 64-bit float.
      {"[1.0, -0.0, 1e21, 1E-7, 9007199254740993, 18446744073709551615, 0.1]",
       "[1,-0,1e+21,1e-7,9007199254740992,18446744073709552000,0.1]"},
      // Strings are escaped anew.
      {R"(["\u00e9", "<a&b>", "\/", "\u2028"])", R"(["é","\u003ca\u0026b\u003e","/","\u2028"])"},
      {R"([[], {}, "", false])", R"([[],{},"",false])"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    Parser parser;
    auto e = parser.Parse(c.in);
    ASSERT_TRUE(e.has_value()) << c.in;
    Writer w;
    WriteGeneric(w, *e);
    EXPECT_FALSE(w.Err().has_value()) << c.in;
    EXPECT_EQ(w.Str(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace norvask::json
