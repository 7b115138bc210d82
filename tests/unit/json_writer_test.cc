/*
 * Pins down the exact JSON text that the writer and its two helpers, string quoting and float
 * formatting, produce. The helper tests and the base64 test run tables of inputs against literal
 * expected text, so a change in a single escape or digit fails. The writer tests chain calls into
 * whole documents and compare Str(), which shows that separators come from the writer and not from
 * the caller. Values JSON cannot hold are checked through both the text and Err().
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace norvask::json {
namespace {

TEST(Quote, EscapesLikeGo) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text/with slash", R"("plain text/with slash")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      // Other control bytes, backspace and form feed included, use the six-character form.
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"caf\u00e9 \u4e16 \U0001F600", "\"caf\u00e9 \u4e16 \U0001F600\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      // Each byte of an invalid sequence becomes one replacement character.
      {"\xff", R"("\ufffd")"},
      {"a\xc0\x80" "b", R"("a\ufffd\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"x\xe2\x82", R"("x\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    // The leading bracket must survive: AppendQuoted adds to the string and does not replace it.
    std::string out = "[";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, std::string("[") + c.want);
  }
}

// Exponent form starts at 1e21 and below 1e-6: 999999999999999900000 stays plain, 9.99e-7 does
// not. 9007199254740993 is 2^53 + 1, which no double holds, so the literal is already rounded to
// ...992.
TEST(FormatFloat, ShortestFormInGoNotation) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      // Shortest digits padded with zeros, not the exact binary value 123456789012345677877.
      {1.2345678901234568e20, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

TEST(Writer, PlacesCommasAndColons) {
  Writer w;
  w.BeginObject().Key("height").Int(5);
  w.Key("items").BeginArray().Bool(true).Null().String("x");
  w.BeginObject().EndObject().BeginArray().EndArray().EndArray();
  w.Key("nested").BeginObject().Key("a").BeginArray().Uint(1).EndArray();
  // Raw counts as a value like the others, so the next key still gets its comma.
  w.Key("b").Raw(R"({"r":1})").EndObject();
  w.Key("<k>").Double(0.5).EndObject();
  const std::string want =
      R"({"height":5,"items":[true,null,"x",{},[]],"nested":{"a":[1],"b":{"r":1}},)"
      R"("\u003ck\u003e":0.5})";
  EXPECT_EQ(w.Str(), want);
  EXPECT_FALSE(w.Err().has_value());
  EXPECT_EQ(w.Take(), want);
}

TEST(Writer, TopLevelScalarsAndIntegerLimits) {
  Writer a;
  a.BeginArray()
      .Int(std::numeric_limits<int64_t>::min())
      .Int(std::numeric_limits<int64_t>::max())
      .Uint(std::numeric_limits<uint64_t>::max())
      .Int(0)
      .EndArray();
  EXPECT_EQ(a.Str(), "[-9223372036854775808,9223372036854775807,18446744073709551615,0]");
  Writer s;
  s.String("only");
  EXPECT_EQ(s.Str(), R"("only")");
}

// A bad value is written as null, so the array keeps its three elements. In the infinity rows the
// later NaN must not replace the recorded error.
TEST(Writer, NonFiniteFloatsRecordTheFirstError) {
  const struct {
    double v;
    const char* err;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.BeginArray().Double(1).Double(c.v).Double(std::nan("")).EndArray();
    EXPECT_EQ(w.Str(), "[1,null,null]");
    ASSERT_TRUE(w.Err().has_value());
    EXPECT_EQ(w.Err()->Message(), c.err);
  }
}

// Empty input gives null, not an empty string. Bytes 00 fb ff encode to APv/, whose slash belongs
// to the standard alphabet, not the URL one.
TEST(Writer, BytesAsPaddedStandardBase64) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "null"},
      {"a", R"("YQ==")"},
      {"ab", R"("YWI=")"},
      {"abc", R"("YWJj")"},
      {std::string("\0\xfb\xff", 3), R"("APv/")"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.BeginObject().Key("b").Bytes(c.in).EndObject();
    EXPECT_EQ(w.Str(), std::string(R"({"b":)") + c.want + "}");
  }
}

TEST(Writer, TimesInRFC3339WithNanoseconds) {
  Time offset;
  offset.unix_sec = 1797411907;
  offset.nsec = 120000000;
  // The offset shifts the written clock, 09:05:07Z becoming 10:05:07+01:00, and 120000000 ns
  // shrinks to .12.
  offset.offset_sec = 3600;
  Writer w;
  w.BeginArray().Time(Time{}).Time(offset).EndArray();
  EXPECT_EQ(w.Str(), R"(["0001-01-01T00:00:00Z","2026-12-16T10:05:07.12+01:00"])");
}

}  // namespace
}  // namespace norvask::json
