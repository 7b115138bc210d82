/*
 * Builds Value objects directly and checks their JSON text, the failure on numbers JSON cannot
 * express, and what the accessors give when the kind does not match.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "avro/value.h"

namespace norvask::avro {
namespace {

// Keys come out in byte order whatever the insertion order: B, _, a, then é. The long is 2^53 + 1,
// which would end in 2 if it passed through a double. The explicit length 2 keeps the leading NUL,
// giving AP8=, while empty bytes are written as null.
TEST(AvroValueTest, WritesAsGoWritesTheSameValue) {
  Value::Map m;
  m.emplace("b", Value(int32_t{-3}));
  m.emplace("a", Value(int64_t{9007199254740993}));
  m.emplace("B", Value(1e21));
  m.emplace("\xc3\xa9", Value(0.000001));  // bytes above ASCII sort last
  m.emplace("_", Value(1e-7));
  m.emplace("n", Value());
  m.emplace("t", Value(true));
  m.emplace("by", Value::MakeBytes(std::string("\0\xff", 2)));
  m.emplace("e", Value::MakeBytes(""));
  m.emplace("s", Value("<a&b>"));
  m.emplace("l", Value(Value::List{Value(1.5), Value(Value::List{}), Value(Value::Map{})}));
  EXPECT_EQ(ToJSON(Value(std::move(m))),
            R"({"B":1e+21,"_":1e-7,"a":9007199254740993,"b":-3,"by":"AP8=","e":null,)"
            R"("l":[1.5,[],{}],"n":null,"s":"\u003ca\u0026b\u003e","t":true,"é":0.000001})");
}

// One bad number inside a list fails the whole ToJSON call; WriteJSON leaves the error in the
// writer, so its callers must check Err().
TEST(AvroValueTest, NonFiniteDoublesCannotBeWritten) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto r = ToJSON(Value(Value::List{Value(d)}));
    EXPECT_FALSE(r.has_value());
    json::Writer w;
    WriteJSON(Value(d), w);
    EXPECT_TRUE(w.Err().has_value());
  }
}

TEST(AvroValueTest, AccessorsOfAnotherKindGiveZeroValues) {
  const Value s("text");
  EXPECT_EQ(s.kind(), Value::Kind::String);
  EXPECT_EQ(s.AsInt(), 0);
  EXPECT_EQ(s.AsBytes(), "");
  EXPECT_TRUE(s.AsMap().empty());
  EXPECT_EQ(s.Find("x"), nullptr);
  // Text and bytes with the same content are different values.
  EXPECT_NE(Value("ab"), Value::MakeBytes("ab"));
  EXPECT_NE(Value(int32_t{1}), Value(int64_t{1}));
  Value v;
  // MutableMap turns the null value into a map, so no map has to be assigned first.
  v.MutableMap().emplace("k", Value(int64_t{5}));
  ASSERT_NE(v.Find("k"), nullptr);
  EXPECT_EQ(v.Find("k")->AsLong(), 5);
  EXPECT_EQ(KindName(Value::Kind::List), "array");
}

}  // namespace
}  // namespace norvask::avro
