#include "base/gotext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace norvask {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDuration, MatchesGoDurationString) {
  constexpr int64_t kSec = 1000000000;
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {12345, "12.345\u00b5s"},
      {12000, "12\u00b5s"},
      {1500000, "1.5ms"},
      {1234567, "1.234567ms"},
      {100000000, "100ms"},
      {999999999, "999.999999ms"},
      {kSec, "1s"},
      {kSec + kSec / 2, "1.5s"},
      {kSec + 1, "1.000000001s"},
      {60 * kSec, "1m0s"},
      {90 * kSec, "1m30s"},
      {3600 * kSec, "1h0m0s"},
      {(2 * 3600 + 3 * 60 + 4) * kSec + kSec / 2, "2h3m4.5s"},
      {-1500000, "-1.5ms"},
      {-90 * kSec, "-1m30s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
  }
}

Time at(int64_t unix_sec, int32_t nsec = 0, int32_t offset = 0) {
  Time t;
  t.unix_sec = unix_sec;
  t.nsec = nsec;
  t.offset_sec = offset;
  return t;
}

TEST(FormatRFC3339, Table) {
  const struct {
    Time t;
    const char* nano;
    const char* whole;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {at(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {at(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {at(-2203891200), "1900-03-01T00:00:00Z", "1900-03-01T00:00:00Z"},
      {at(951782400 + 3661), "2000-02-29T01:01:01Z", "2000-02-29T01:01:01Z"},
      {at(253402214400 + 86399, 999999999), "9999-12-31T23:59:59.999999999Z",
       "9999-12-31T23:59:59Z"},
      // Trailing zeros of the fraction are dropped, leading ones kept.
      {at(1797411907, 100000000), "2026-12-16T09:05:07.1Z", "2026-12-16T09:05:07Z"},
      {at(1797411907, 123400000), "2026-12-16T09:05:07.1234Z", "2026-12-16T09:05:07Z"},
      {at(1797411907, 1), "2026-12-16T09:05:07.000000001Z", "2026-12-16T09:05:07Z"},
      // The wall clock is shown in the offset's zone.
      {at(1797411907, 0, 3600), "2026-12-16T10:05:07+01:00", "2026-12-16T10:05:07+01:00"},
      {at(1797411907, 0, -(9 * 3600 + 30 * 60)), "2026-12-15T23:35:07-09:30",
       "2026-12-15T23:35:07-09:30"},
      {at(0, 0, -3600), "1969-12-31T23:00:00-01:00", "1969-12-31T23:00:00-01:00"},
      {at(0, 500000000, 14 * 3600), "1970-01-01T14:00:00.5+14:00", "1970-01-01T14:00:00+14:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.whole);
  }
}

TEST(ParseRFC3339, AcceptsAndKeepsOffset) {
  const struct {
    const char* in;
    Time want;
  } cases[] = {
      {"0001-01-01T00:00:00Z", Time{}},
      {"2026-12-16T09:05:07Z", at(1797411907)},
      {"2026-12-16T10:05:07+01:00", at(1797411907, 0, 3600)},
      {"2026-12-16T09:05:07-00:00", at(1797411907)},
      {"2026-12-15T23:35:07-09:30", at(1797411907, 0, -(9 * 3600 + 30 * 60))},
      {"2026-12-16T09:05:07.5Z", at(1797411907, 500000000)},
      {"2026-12-16T09:05:07.000000001Z", at(1797411907, 1)},
      // Digits past nanoseconds are cut off, not rounded.
      {"2026-12-16T09:05:07.1234567899Z", at(1797411907, 123456789)},
      {"2000-02-29T00:00:00Z", at(951782400)},
      {"9999-12-31T23:59:59.999999999Z", at(253402214400 + 86399, 999999999)},
      {"1970-01-01T00:00:00+23:59", at(-(23 * 3600 + 59 * 60), 0, 23 * 3600 + 59 * 60)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseRFC3339, RoundTripsFormattedText) {
  for (const char* s : {"0001-01-01T00:00:00Z", "1969-07-20T20:17:40.25-04:00",
                        "2026-12-16T10:05:07.1234+01:00", "9999-12-31T23:59:59.999999999Z"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(FormatRFC3339Nano(*t), s);
  }
}

TEST(ParseRFC3339, Rejects) {
  for (const char* s : {
           "",
           "2026-12-16",
           "2026-12-16T09:05:07",         // no zone
           "2026-12-16 09:05:07Z",        // blank for T
           "2026-12-16t09:05:07Z",        // lower-case t
           "2026-12-16T09:05:07z",        // lower-case z
           "2026-12-16T9:05:07Z",         // one-digit hour
           "2026-13-01T00:00:00Z",        // month
           "2026-02-29T00:00:00Z",        // not a leap year
           "2100-02-29T00:00:00Z",        // century, not a leap year
           "2026-04-31T00:00:00Z",        // day past month end
           "2026-12-16T24:00:00Z",        // hour
           "2026-12-16T09:60:00Z",        // minute
           "2026-12-16T09:05:60Z",        // leap second
           "2026-12-16T09:05:07.Z",       // dot without digits
           "2026-12-16T09:05:07,5Z",      // comma fraction
           "2026-12-16T09:05:07+01",      // short offset
           "2026-12-16T09:05:07+0100",    // offset without colon
           "2026-12-16T09:05:07+24:00",   // offset hour
           "2026-12-16T09:05:07+01:60",   // offset minute
           "2026-12-16T09:05:07Zjunk",    // trailing text
           "+2026-12-16T09:05:07Z",
       }) {
    auto t = ParseRFC3339(s);
    EXPECT_FALSE(t.has_value()) << s;
    if (!t) {
      EXPECT_NE(t.error().Message().find(GoQuote(s)), std::string::npos);
    }
  }
}

TEST(TimeNow, UsesLocalOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // POSIX zone strings count west of UTC: "XXX-2" is two hours east.
  setenv("TZ", "XXX-2", 1);
  tzset();
  const Time t = Time::Now();
  EXPECT_EQ(t.offset_sec, 7200);
  EXPECT_GE(t.nsec, 0);
  EXPECT_LT(t.nsec, 1000000000);
  EXPECT_FALSE(t.IsZero());
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(GoQuote, Table) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"Init chain success", R"("Init chain success")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\u00e9llo \u4e16\u754c \U0001F600", "\"h\u00e9llo \u4e16\u754c \U0001F600\""},
      // Printable means letters, marks, numbers, punctuation, symbols: other spaces, format and
      // control characters, private use and unassigned code points are escaped.
      {"\u00a0", R"("\u00a0")"},
      {"\u0085", R"("\u0085")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      // Invalid UTF-8, byte by byte.
      {"\xff", R"("\xff")"},
      {"a\xc0\x80", R"("a\xc0\x80")"},      // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GoQuote(c.in), c.want) << c.in;
  }
}

TEST(GoList, BlankSeparatedInBrackets) {
  EXPECT_EQ(GoList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(GoList(std::vector<std::string>{"a", "b c", ""}), "[a b c ]");
  EXPECT_EQ(GoList(std::vector<int64_t>{1, -2, 3}), "[1 -2 3]");
  EXPECT_EQ(GoList(std::vector<Error>{Error("x failed"), Error("y")}), "[x failed y]");
}

class ExpandEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NV_TEST_A", "alpha", 1);
    setenv("NV_TEST_EMPTY", "", 1);
    unsetenv("NV_TEST_UNSET");
  }
  void TearDown() override {
    unsetenv("NV_TEST_A");
    unsetenv("NV_TEST_EMPTY");
  }
};

TEST_F(ExpandEnvTest, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"$NV_TEST_A/log", "alpha/log"},
      {"${NV_TEST_A}x", "alphax"},
      {"$NV_TEST_Ax", ""},  // the name runs to the last letter
      {"$NV_TEST_A-x", "alpha-x"},
      {"$NV_TEST_A$NV_TEST_A", "alphaalpha"},
      {"/a/$NV_TEST_UNSET/b", "/a//b"},
      {"${NV_TEST_UNSET}", ""},
      {"$NV_TEST_EMPTY.", "."},
      {"cost: 5$", "cost: 5$"},  // a final $ stays
      {"$", "$"},
      {"a$/b", "a$/b"},  // no name follows: the $ stays
      {"${}x", "x"},     // bad syntax is dropped
      {"${NV_TEST_A", "NV_TEST_A"},
      {"$1x", "x"},  // special names are one character
      {"${1}x", "x"},
      {"${NV_TEST_A}}", "alpha}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandEnv(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace norvask
