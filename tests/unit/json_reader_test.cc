/*
 * Checks the way from JSON text to typed values: a Parser builds an element tree, the Read
 * functions convert one element each or return an error worded like Go's encoding/json, and
 * MatchField finds the field a key belongs to. To the Read functions null is the zero value of the
 * type, not an error. Numbers too large for simdjson take a separate way through FindBigNumbers
 * and ParseWithBigNumbers. Elements refer to memory of the parser that made them, so a test has to
 * be done with an element before it parses again.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/writer.h"

namespace norvask::json {
namespace {

// Parses `text` and returns the value of its top-level "v" key.
class ReaderTest : public ::testing::Test {
 protected:
  // Callers pass the bare value and the object around it is added here: V("5") parses {"v":5}. The
  // element is good only until the next V call, since that call reuses parser_.
  Element V(const std::string& value) {
    auto doc = parser_.Parse("{\"v\":" + value + "}");
    EXPECT_TRUE(doc.has_value()) << value;
    Element v;
    EXPECT_EQ((*doc)["v"].get(v), simdjson::SUCCESS);
    return v;
  }
  Parser parser_;
};

TEST_F(ReaderTest, SyntaxErrorsFail) {
  for (const char* bad : {"", "[1,2", "{\"a\":}", "nul", "1 2", "{'a':1}"}) {
    auto r = parser_.Parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // With position 0 rfind can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(r.error().Message().rfind("json: syntax error: ", 0), 0u) << r.error().Message();
  }
}

// The way a number is written decides, not its value: 1.0 and 1e3 are whole but count as floats
// and are refused. The message shows the parsed number instead of the source text, which is why
// 1e3 is reported as 1000.0. 9223372036854775808 is one above the int64 maximum.
TEST_F(ReaderTest, Int64AcceptsOnlyIntegersThatFit) {
  EXPECT_EQ(ReadInt64(V("5"), "State.height"), 5);
  EXPECT_EQ(ReadInt64(V("-0"), "State.height"), 0);
  EXPECT_EQ(ReadInt64(V("-9223372036854775808"), "x"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ReadInt64(V("9223372036854775807"), "x"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ReadInt64(V("null"), "State.height"), 0);
  const struct {
    const char* json;
    const char* what;
  } bad[] = {
      {"1.0", "number 1.0"},
      {"1e3", "number 1000.0"},
      {"-2.5", "number -2.5"},
      {"9223372036854775808", "number 9223372036854775808"},
      {"\"5\"", "string"},
      {"true", "bool"},
      {"[1]", "array"},
      {"{}", "object"},
  };
  for (const auto& c : bad) {
    auto r = ReadInt64(V(c.json), "State.height");
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().Message(), std::string("json: cannot unmarshal ") + c.what +
                                       " into Go struct field State.height of type int64");
  }
  // With an empty field name the message speaks of a Go value instead of a struct field.
  auto r = ReadInt64(V("1.5"), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: cannot unmarshal number 1.5 into Go value of type int64");
}

TEST_F(ReaderTest, Uint64RejectsNegativesAndFractions) {
  EXPECT_EQ(ReadUint64(V("18446744073709551615"), "x"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ReadUint64(V("7"), "x"), 7u);
  EXPECT_EQ(ReadUint64(V("null"), "x"), 0u);
  for (const char* bad : {"-1", "1.0", "\"1\"", "false"}) {
    auto r = ReadUint64(V(bad), "Validator.power");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Message().find("Validator.power of type uint64"), std::string::npos);
  }
  // The blank after -1 in the search text keeps a longer number such as -10 from passing.
  EXPECT_NE(ReadUint64(V("-1"), "x").error().Message().find("number -1 "), std::string::npos);
}

TEST_F(ReaderTest, DoubleAcceptsEveryNumber) {
  EXPECT_EQ(ReadDouble(V("1"), "x"), 1.0);
  EXPECT_EQ(ReadDouble(V("-2.5e-3"), "x"), -0.0025);
  // 2^64-1 has no exact double. Both the parsed value and the literal here round to 2^64, so the
  // comparison holds.
  EXPECT_EQ(ReadDouble(V("18446744073709551615"), "x"), 18446744073709551615.0);
  EXPECT_EQ(ReadDouble(V("null"), "x"), 0.0);
  auto neg_zero = ReadDouble(V("-0.0"), "x");
  ASSERT_TRUE(neg_zero.has_value());
  // -0.0 equals 0.0 in a comparison, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(*neg_zero));
  auto r = ReadDouble(V("\"1.5\""), "Meta.took");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "json: cannot unmarshal string into Go struct field Meta.took of type float64");
}

// Integers turn big one step outside the uint64 maximum or the int64 minimum, floats where they
// round to infinity. The exponent alone does not decide: 0.0001e313 is 1e309 and overflows,
// 1000e-310 is 1e-307 and fits, and a zero mantissa stays zero under any exponent.
TEST(BigNumbers, FoundWhereSimdjsonRefusesThem) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* literal;
    bool big;
    bool integer;
    double value;  // the nearest double, when big
  } cases[] = {
      {"18446744073709551615", false, false, 0},
      {"-9223372036854775808", false, false, 0},
      {"18446744073709551616", true, true, 18446744073709551616.0},
      {"-9223372036854775809", true, true, -9223372036854775808.0},
      {"100000000000000000000", true, true, 1e20},
      {"123456789012345678901234567890", true, true, 1.2345678901234568e29},
      {"1.7976931348623158e308", false, false, 0},
      {"1.7976931348623159e308", true, false, inf},
      {"1e400", true, false, inf},
      {"-1E+400", true, false, -inf},
      {"0.0001e313", true, false, inf},
      {"1e-400", false, false, 0},  // too small is zero, as simdjson and Go read it
      {"1000e-310", false, false, 0},
      {"0e999999999999999999999", false, false, 0},
      {"0.000e999999999999999999999", false, false, 0},
      {"-0", false, false, 0},
  };
  Parser parser;
  for (const auto& c : cases) {
    const std::string text = std::string("[1, ") + c.literal + "]";
    // Each literal goes both ways, so the scan has to report exactly those that the plain parse
    // refuses.
    EXPECT_EQ(parser.Parse(text).has_value(), !c.big) << c.literal;
    auto found = FindBigNumbers(text);
    ASSERT_EQ(found.size(), c.big ? 1u : 0u) << c.literal;
    if (!c.big) continue;
    // The offset counts from the start of the whole text, and "[1, " is four characters long.
    EXPECT_EQ(found[0].offset, 4u);
    EXPECT_EQ(found[0].text, c.literal);
    EXPECT_EQ(found[0].integer, c.integer) << c.literal;
    // The value is rounded, so an integer just past the border can come back as the border:
    // -9223372036854775809 gives -9223372036854775808.0.
    EXPECT_EQ(found[0].value, c.value) << c.literal;
  }
  // Strings, escaped quotes included, and malformed literals are passed over.
  EXPECT_TRUE(FindBigNumbers(R"(["100000000000000000000", "\"100000000000000000000"])").empty());
  // Neither run of digits is a JSON number, though both are long enough to be big: one goes on
  // with -1, the other has leading zeros.
  EXPECT_TRUE(FindBigNumbers("[-100000000000000000000-1, 00100000000000000000000]").empty());
  // 400 digits are far beyond the largest double, hence inf as the value while integer stays true.
  const BigNumber long_one{0, std::string(400, '9'), inf, true};
  EXPECT_EQ(long_one.Shown(), std::string(40, '9') + "... (400 characters)");
}

TEST(BigNumbers, StandInsAreTheirOwnEvenBesideTheSmallestDoubles) {
  Parser parser;
  // The user's 5e-324 is the first stand-in's value: the stand-ins move elsewhere.
  const std::string text =
      R"({"a": 100000000000000000000, "b": [5e-324, -1e400, 1e-323], "c": "1e400", "d": 1})";
  auto root = parser.ParseWithBigNumbers(text);
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  // The quoted "1e400" is a string and does not count.
  ASSERT_EQ(parser.BigNumbers().size(), 2u);
  const BigNumber* a = parser.BigNumberOf((*root)["a"].value_unsafe());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text, "100000000000000000000");
  const simdjson::dom::array b = (*root)["b"].get_array().value_unsafe();
  // A null pointer means an ordinary element; the user's tiny number must also keep its own value.
  EXPECT_EQ(parser.BigNumberOf(b.at(0).value_unsafe()), nullptr);
  EXPECT_EQ(b.at(0).get_double().value_unsafe(), 5e-324);
  ASSERT_NE(parser.BigNumberOf(b.at(1).value_unsafe()), nullptr);
  EXPECT_EQ(parser.BigNumberOf(b.at(1).value_unsafe())->text, "-1e400");
  EXPECT_EQ(parser.BigNumberOf(b.at(2).value_unsafe()), nullptr);
  EXPECT_EQ(b.at(2).get_double().value_unsafe(), 1e-323);
  EXPECT_EQ(parser.BigNumberOf((*root)["d"].value_unsafe()), nullptr);
  // A plain parse forgets them; a text that is broken besides still fails.
  ASSERT_TRUE(parser.Parse("[1]").has_value());
  EXPECT_TRUE(parser.BigNumbers().empty());
  // Each text starts with a big number and has one syntax error besides: a missing bracket, a
  // stray x, or the leading zero of 01.
  for (const char* bad : {"[100000000000000000000", "[1e400x]", "[1e400, 01]"}) {
    auto r = parser.ParseWithBigNumbers(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message().rfind("json: syntax error: ", 0), 0u) << r.error().Message();
  }
}

// Nothing is converted between kinds: 1 is not true and "true" is not a boolean. These messages
// say just "number", whereas the integer readers also show which number it was.
TEST_F(ReaderTest, BoolAndStringTakeOnlyTheirKind) {
  EXPECT_EQ(ReadBool(V("true"), "x"), true);
  EXPECT_EQ(ReadBool(V("null"), "x"), false);
  EXPECT_EQ(ReadString(V(R"("caf\u00e9 \"q\"")"), "x"), "caf\u00e9 \"q\"");
  EXPECT_EQ(ReadString(V("null"), "x"), "");
  EXPECT_EQ(ReadBool(V("1"), "Body.refresh").error().Message(),
            "json: cannot unmarshal number into Go struct field Body.refresh of type bool");
  EXPECT_EQ(ReadBool(V("\"true\""), "Body.refresh").error().Message(),
            "json: cannot unmarshal string into Go struct field Body.refresh of type bool");
  EXPECT_EQ(ReadString(V("5"), "TxInfo.type").error().Message(),
            "json: cannot unmarshal number into Go struct field TxInfo.type of type string");
  EXPECT_EQ(ReadString(V("[]"), "TxInfo.type").error().Message(),
            "json: cannot unmarshal array into Go struct field TxInfo.type of type string");
}

// A null item becomes an empty string and is not dropped, so positions in the list stay the same.
TEST_F(ReaderTest, StringListsTakeArraysOfStrings) {
  EXPECT_EQ(ReadStringList(V(R"(["a", null, "b"])"), "x"),
            (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(ReadStringList(V("[]"), "x"), std::vector<std::string>{});
  EXPECT_EQ(ReadStringList(V("null"), "x"), std::vector<std::string>{});
  EXPECT_EQ(ReadStringList(V(R"("a")"), "Req.ids").error().Message(),
            "json: cannot unmarshal string into Go struct field Req.ids of type []string");
  // A wrong item is reported with the item type string, a wrong value as a whole with []string,
  // which tells the two levels apart.
  EXPECT_EQ(ReadStringList(V("[1]"), "Req.ids").error().Message(),
            "json: cannot unmarshal number into Go struct field Req.ids of type string");
}

TEST_F(ReaderTest, BytesDecodePaddedStandardBase64) {
  EXPECT_EQ(ReadBytes(V(R"("aGVsbG8=")"), "x"), "hello");
  // The explicit length is needed because the first byte is zero, where a plain C string would
  // end.
  EXPECT_EQ(ReadBytes(V(R"("APv/")"), "x"), std::string("\0\xfb\xff", 3));
  // In the raw literal \n is still two characters; the JSON parser makes it a line break before
  // the base64 is decoded.
  EXPECT_EQ(ReadBytes(V(R"("aGVs\nbG8=")"), "x"), "hello");  // line breaks are skipped
  EXPECT_EQ(ReadBytes(V(R"("")"), "x"), "");
  EXPECT_EQ(ReadBytes(V("null"), "x"), "");
  // A leading blank is refused although line breaks are skipped. A lone "a" carries 6 bits, too
  // few for one byte.
  for (const char* bad : {
           R"("aGVsbG8")",    // padding missing
           R"("aGVsbG8==")",  // too much padding
           R"("aGV*bG8=")",   // outside the alphabet
           R"("aGVsbG8=x")",  // text after the padding
           R"("APv_")",       // URL-safe alphabet
           R"("a")",
           R"("====")",
           R"(" aGVsbG8=")",
       }) {
    auto r = ReadBytes(V(bad), "Validator.pub_key");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Message().find("Validator.pub_key"), std::string::npos);
    EXPECT_NE(r.error().Message().find("illegal base64 data"), std::string::npos);
  }
  // In Go byte is another name for uint8, so a byte slice is reported as []uint8.
  EXPECT_EQ(ReadBytes(V("5"), "Validator.pub_key").error().Message(),
            "json: cannot unmarshal number into Go struct field Validator.pub_key of type []uint8");
}

// The offset is subtracted to reach UTC: 10:05:07 at +01:00 is 09:05:07, the second 32707 of that
// day. Half a second becomes 500000000 in nsec, and the offset itself is kept as 3600 seconds.
TEST_F(ReaderTest, TimesParseRFC3339) {
  auto t = ReadTime(V(R"("2026-12-16T10:05:07.5+01:00")"), "x");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->unix_sec, 1797411907);
  EXPECT_EQ(t->nsec, 500000000);
  EXPECT_EQ(t->offset_sec, 3600);
  EXPECT_TRUE(ReadTime(V("null"), "x")->IsZero());
  // This text has a blank in place of the T and no offset. The error has to carry both the field
  // name and the refused text.
  auto bad = ReadTime(V(R"("2026-12-16 10:05:07")"), "Block.time");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("Block.time"), std::string::npos);
  EXPECT_NE(bad.error().Message().find("2026-12-16 10:05:07"), std::string::npos);
  EXPECT_EQ(ReadTime(V("0"), "Block.time").error().Message(),
            "json: cannot unmarshal number into Go struct field Block.time of type time.Time");
}

// The result is an index into names, or -1. Folding works on Unicode characters, so matching texts
// can differ in byte length: the Kelvin sign takes three bytes in UTF-8 and k takes one, and
// comparing lengths first would lose that match. Underscores count as characters. Two different
// invalid bytes do not match, even though a decoder might turn both into the same replacement
// character.
TEST(MatchField, ExactThenWithoutCase) {
  const struct {
    const char* key;
    std::initializer_list<std::string_view> names;
    int want;
  } cases[] = {
      {"name", {"type", "name"}, 1},
      {"NAME", {"type", "name"}, 1},
      {"Name", {"name", "Name"}, 1},  // an exact match wins over an earlier folded one
      {"NAME", {"Name", "name"}, 0},  // else the first folded match
      {"schema_name", {"schemaName", "SchemaName"}, -1},
      {"", {"a"}, -1},
      {"nam", {"name"}, -1},
      {"names", {"name"}, -1},
      {"\u00c4PFEL", {"\u00e4pfel"}, 0},
      {"\u212a", {"k"}, 0},  // Kelvin sign folds to k
      {"\u017f", {"S"}, 0},  // long s folds to s
      {"\U00010400x", {"\U00010428X"}, 0},  // Deseret, beyond the Basic Multilingual Plane
      {"\u1c90", {"\u10d0"}, 0},            // Georgian Mtavruli (Unicode 11.0) folds to Mkhedruli
      {"\u1c89", {"\u1c8a"}, -1},           // a pair only from Unicode 16.0
      {"\xff", {"\xfe"}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchField(c.key, c.names), c.want) << c.key;
}

// Both readers name every kind alike, with Go's words unless told Avro's word for a boolean.
TEST_F(ReaderTest, KindNamesOfBothReaders) {
  // The three number rows cover the signed, unsigned and floating-point types that simdjson's DOM
  // keeps apart; all of them share one name.
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"[1]", "array"},
      {"{}", "object"},
      {"-3", "number"},
      {"18446744073709551615", "number"},
      {"1.5e3", "number"},
      {R"("s")", "string"},
      {"false", "bool"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindName(V(c.value)), c.want) << c.value;
    // Avro's messages name a boolean by their own word and every other kind alike.
    const std::string avro = std::string_view(c.want) == "bool" ? "boolean" : c.want;
    EXPECT_EQ(KindName(V(c.value), "boolean"), avro) << c.value;
    simdjson::ondemand::parser od;
    // On-demand parsing reads past the end of the text, so it needs the padding that padded_string
    // adds. The text and the parser both have to outlive doc, which reads from them lazily.
    simdjson::padded_string text(std::string(c.value));
    simdjson::ondemand::document doc;
    ASSERT_EQ(od.iterate(text).get(doc), simdjson::SUCCESS) << c.value;
    simdjson::ondemand::json_type t{};
    ASSERT_EQ(doc.type().get(t), simdjson::SUCCESS) << c.value;
    EXPECT_EQ(KindName(t), c.want) << c.value;
  }
}

// The pattern callers follow: walk an object once, picking fields by MatchField.
TEST_F(ReaderTest, RecordDecodingIgnoresUnknownKeysAndKeepsZeroes) {
  // HEIGHT and apphash match by folding. App_Hash does not, because of its underscore, so its null
  // never reaches the field. "AQI=" is base64 for the bytes 1 and 2.
  auto doc =
      parser_.Parse(R"({"HEIGHT":12,"extra":{"deep":[1]},"App_Hash":null,"apphash":"AQI="})");
  ASSERT_TRUE(doc.has_value());
  // Neither start value is an expected result, so a key that fails to match shows up at the end.
  int64_t height = -1;
  std::string app_hash = "unset";
  simdjson::dom::object obj;
  ASSERT_EQ(doc->get(obj), simdjson::SUCCESS);
  for (auto [key, value] : obj) {
    // The case labels are positions in this list and have to be changed together with it.
    switch (MatchField(key, {"height", "appHash"})) {
      case 0: height = *ReadInt64(value, "State.height"); break;
      case 1: app_hash = *ReadBytes(value, "State.appHash"); break;
      default: break;
    }
  }
  EXPECT_EQ(height, 12);
  EXPECT_EQ(app_hash, std::string("\x01\x02"));
}

TEST_F(ReaderTest, MinifyWritesCompactText) {
  auto doc = parser_.Parse(" { \"a\" : [ 1 , true , null , \"x y\" ] , \"b\" : { } } ");
  ASSERT_TRUE(doc.has_value());
  // The blank inside "x y" is part of a string and stays.
  EXPECT_EQ(Minify(*doc), R"({"a":[1,true,null,"x y"],"b":{}})");
}

// The values are ones that need care on the way out: markup, U+2028 and a control character need
// escapes, the bytes are not valid UTF-8 and start with a zero, and the time is the zero time.
TEST_F(ReaderTest, WriterOutputReadsBack) {
  Writer w;
  w.BeginObject()
      .Key("s").String("<tag> & \u2028 \x01")
      .Key("f").Double(1e-7)
      .Key("b").Bytes(std::string("\x00\xff", 2))
      .Key("t").Time(Time{})
      .EndObject();
  auto doc = parser_.Parse(w.Str());
  ASSERT_TRUE(doc.has_value()) << w.Str();
  EXPECT_EQ(ReadString((*doc)["s"].value_unsafe(), "s"), "<tag> & \u2028 \x01");
  // An exact comparison, since the written digits have to lead back to the very same double.
  EXPECT_EQ(ReadDouble((*doc)["f"].value_unsafe(), "f"), 1e-7);
  EXPECT_EQ(ReadBytes((*doc)["b"].value_unsafe(), "b"), std::string("\x00\xff", 2));
  EXPECT_TRUE(ReadTime((*doc)["t"].value_unsafe(), "t")->IsZero());
}

}  // namespace
}  // namespace norvask::json
