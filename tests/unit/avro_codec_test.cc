/*
 * Tests a codec that is built from an Avro schema and turns JSON documents into typed values.
 * Codec::New reads the schema, refuses one that breaks the rules and decodes the field defaults;
 * DecodeJSON then reads a document against it, fills in absent fields and reports errors with the
 * path to the bad value. Many checks are table rows that compare the value written back by ToJSON
 * or a piece of the error text. The later tests cover nesting limits, use from two threads, wide
 * records and a schema that isn't a record.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "avro/codec.h"

namespace norvask::avro {
namespace {

// A record with one field "v" of the given type (and optional extra field JSON).
std::string oneField(const std::string& type, const std::string& extra = "") {
  // The type is pasted in as JSON text and extra goes right behind it, inside the field object, so
  // extra has to begin with a comma, as in , "default": 1. The namespace t is why types defined
  // inside the field show up in messages as t.F or t.I.
  return R"({"type": "record", "name": "R", "namespace": "t", "fields": [{"name": "v", "type": )" +
         type + extra + "}]}";
}

std::string errorOf(std::string_view schema) {
  auto c = Codec::New(schema);
  return c ? std::string("<accepted>") : c.error().Message();
}

TEST(AvroCodecSchemaTest, AcceptsSchemasWithinTheRules) {
  // What the rows rely on: a dotted name brings its own namespace, which makes the namespace
  // attribute irrelevant; unknown field attributes are no error; a record may refer to itself, as
  // List does through a union; a fixed type may have size 0; and a union may hold several named
  // types as long as their full names differ, so x.H and y.H can stand side by side.
  const char* cases[] = {
      R"("string")",
      R"({"type": "long", "logicalType": "timestamp-millis"})",
      R"(["null", "string", {"type": "array", "items": "int"}, {"type": "map", "values": "int"}])",
      R"({"type": "record", "name": "a.b.R", "namespace": "ignored.here", "doc": "d",
          "aliases": ["old.R", "R2"], "fields": [
          {"name": "_x1", "type": "int", "doc": "d", "order": "descending", "aliases": ["y"],
           "primary": true, "index": {"type": "keyword"}, "anything": [1, 2]}]})",
      R"({"type": "record", "name": "List", "fields": [{"name": "v", "type": "int"},
          {"name": "next", "type": ["null", "List"], "default": null}]})",
      R"({"type": "record", "name": "R", "fields": [
          {"name": "e", "type": {"type": "enum", "name": "E", "symbols": ["A", "B"],
                                 "default": "B"}},
          {"name": "f", "type": {"type": "fixed", "name": "Empty", "size": 0}},
          {"name": "g", "type": ["E", "Empty", "R"]}]})",
      R"({"type": "record", "name": "R", "namespace": "", "fields": [
          {"name": "a", "type": {"type": {"type": "map", "values": "int"}}}]})",
      // The same short name in two namespaces names two types.
      R"({"type": "record", "name": "R", "namespace": "x", "fields": [
          {"name": "a", "type": {"type": "fixed", "name": "H", "size": 1}},
          {"name": "b", "type": {"type": "fixed", "name": "H", "namespace": "y", "size": 2}},
          {"name": "c", "type": ["x.H", "y.H"]}]})",
  };
  for (const char* c : cases) EXPECT_EQ(errorOf(c), "<accepted>") << c;
}

// Types are read from top to bottom, and a name can be used once its definition has begun. R may
// therefore appear in its own fields, while F, used in field a before field b defines it, is
// unknown. The same order explains the row that defines R again inside R: the outer record has
// already taken the name.
TEST(AvroCodecSchemaTest, RefusesSchemasThatBreakTheRules) {
  // Union members are told apart by kind, or by full name for named types. Two arrays clash even
  // when one holds int and the other long, since both would need the wrapper key array in a
  // document. A type object around ["int"] is still a union and doesn't hide the nesting. Several
  // number rows sit just past a limit: 2147483648 is one above the largest int and is refused as a
  // fixed size too, and 9223372036854775808 is one above the largest long.
  const struct {
    std::string schema;
    const char* message;  // part of the error text
  } cases[] = {
      {"null", "got null"},
      {"{}", "needs a \"type\""},
      {R"({"type": 1})", "got number"},
      {R"("Nope")", "unknown type name \"Nope\""},
      {R"("record")", "unknown type name \"record\""},
      {R"({"type": "array"})", "needs \"items\""},
      {R"({"type": "map", "values": "Nope"})", "unknown type name"},
      // names and namespaces
      {R"({"type": "record", "name": "1R", "fields": [{"name": "a", "type": "int"}]})",
       "invalid record name \"1R\""},
      {R"({"type": "record", "name": "R-1", "fields": [{"name": "a", "type": "int"}]})",
       "invalid record name"},
      {R"({"type": "record", "name": "a..R", "fields": [{"name": "a", "type": "int"}]})",
       "invalid record name"},
      {R"({"type": "record", "name": "R", "namespace": "a.1b", "fields": [
          {"name": "a", "type": "int"}]})",
       "invalid namespace"},
      {R"({"type": "record", "name": "R", "namespace": 5, "fields": [
          {"name": "a", "type": "int"}]})",
       "must be text"},
      {R"({"type": "record", "fields": [{"name": "a", "type": "int"}]})", "needs a \"name\""},
      {R"({"type": "fixed", "name": "int", "size": 1})", "primitive type name"},
      {R"({"type": "record", "name": "R", "aliases": ["a b"], "fields": [
          {"name": "a", "type": "int"}]})",
       "invalid alias"},
      {oneField(R"("int")").replace(oneField(R"("int")").find("\"v\""), 3, "\"v.w\""),
       "invalid field name"},
      // fields
      {R"({"type": "record", "name": "R", "fields": []})", "has no fields"},
      {R"({"type": "record", "name": "R", "fields": {}})", "needs a list \"fields\""},
      {R"({"type": "record", "name": "R", "fields": [{"name": "a"}]})", "has no type"},
      {R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": "int"},
          {"name": "a", "type": "long"}]})",
       "field \"a\" is declared twice"},
      {R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": "int", "doc": 1}]})",
       "must be text"},
      {oneField(R"("int")", R"(, "order": "up")"), "order must be"},
      {R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": {"type":
          "record", "name": "I", "fields": []}}]})",
       "record I has no fields"},
      // names defined once, and before use
      {R"({"type": "record", "name": "R", "fields": [
          {"name": "a", "type": {"type": "fixed", "name": "F", "size": 1}},
          {"name": "b", "type": {"type": "fixed", "name": "F", "size": 2}}]})",
       "name \"F\" is defined twice"},
      {R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": "R"},
          {"name": "b", "type": {"type": "record", "name": "R", "fields": [
          {"name": "x", "type": "int"}]}}]})",
       "defined twice"},
      {R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": "F"},
          {"name": "b", "type": {"type": "fixed", "name": "F", "size": 1}}]})",
       "unknown type name \"F\""},
      // unions
      {R"([])", "at least one member"},
      {R"(["int", "int"])", "union lists int more than once"},
      {R"(["null", {"type": "array", "items": "int"}, {"type": "array", "items": "long"}])",
       "union lists array more than once"},
      {R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": ["R", "R"]}]})",
       "union lists R more than once"},
      {R"(["null", ["int", "string"]])", "may not directly contain a union"},
      {R"(["null", {"type": ["int"]}])", "may not directly contain a union"},
      // enums
      {R"({"type": "enum", "name": "E", "symbols": []})", "has no symbols"},
      {R"({"type": "enum", "name": "E", "symbols": ["A", "A"]})", "\"A\" is listed twice"},
      {R"({"type": "enum", "name": "E", "symbols": ["A", "b c"]})", "invalid symbol \"b c\""},
      {R"({"type": "enum", "name": "E", "symbols": ["A", 1]})", "invalid symbol 1"},
      {R"({"type": "enum", "name": "E", "symbols": "A"})", "needs a list \"symbols\""},
      {R"({"type": "enum", "name": "E", "symbols": ["A"], "default": "B"})",
       "default \"B\" is not a symbol"},
      // fixed sizes
      {R"({"type": "fixed", "name": "F"})", "needs a \"size\""},
      {R"({"type": "fixed", "name": "F", "size": -1})", "size must be a whole number"},
      {R"({"type": "fixed", "name": "F", "size": 1.5})", "size must be a whole number"},
      {R"({"type": "fixed", "name": "F", "size": "4"})", "size must be a whole number"},
      {R"({"type": "fixed", "name": "F", "size": 2147483648})", "size must be a whole number"},
      {R"({"type": "fixed", "name": "F", "size": 18446744073709551615})",
       "size must be a whole number"},
      // defaults
      {oneField(R"("int")", R"(, "default": "1")"), "invalid default of field \"v\""},
      {oneField(R"("int")", R"(, "default": 1.5)"), "fraction or exponent"},
      {oneField(R"("int")", R"(, "default": 2147483648)"), "out of range for int"},
      {oneField(R"("long")", R"(, "default": 9223372036854775808)"), "out of range for long"},
      {oneField(R"("boolean")", R"(, "default": 0)"), "expected boolean, got number"},
      {oneField(R"("null")", R"(, "default": 0)"), "expected null"},
      {oneField(R"("string")", R"(, "default": null)"), "expected string, got null"},
      {oneField(R"("bytes")", R"(, "default": "\u0100")"), "U+0100"},
      {oneField(R"({"type": "fixed", "name": "F", "size": 2})", R"(, "default": "abc")"),
       "needs exactly 2 bytes"},
      {oneField(R"({"type": "enum", "name": "E", "symbols": ["A"]})", R"(, "default": "B")"),
       "not a symbol of enum t.E"},
      {oneField(R"({"type": "array", "items": "int"})", R"(, "default": [1, "2"])"),
       "expected int, got string"},
      {oneField(R"({"type": "map", "values": "int"})", R"(, "default": [])"), "got array"},
      // A union's default is a value of its first member, written without a wrapper.
      {oneField(R"(["null", "string"])", R"(, "default": "x")"), "expected null, got string"},
      {oneField(R"(["string", "null"])", R"(, "default": null)"), "expected string, got null"},
      {oneField(R"(["int", "string"])", R"(, "default": {"int": 1})"), "expected int, got object"},
      {oneField(R"({"type": "record", "name": "I", "fields": [{"name": "x", "type": "int"}]})",
                R"(, "default": {})"),
       "missing, and the field has no default"},
      {oneField(R"({"type": "record", "name": "I", "fields": [{"name": "x", "type": "int"}]})",
                R"(, "default": {"x": 1, "y": 2})"),
       "not a field of record t.I"},
      // A record whose default needs its own default can never be finished.
      {R"({"type": "record", "name": "R", "fields": [{"name": "self", "type": "R",
          "default": {}}]})",
       "depends on itself"},
  };
  for (const auto& c : cases) {
    const std::string err = errorOf(c.schema);
    EXPECT_NE(err.find(c.message), std::string::npos) << c.schema << "\n" << err;
  }
}

TEST(AvroCodecSchemaTest, DeepSchemasAreRefused) {
  // Builds 200 maps, one inside the other, around a single int, then closes the 200 braces. The
  // schema breaks no other rule, so its depth is the only ground for refusal.
  std::string s;
  for (int i = 0; i < 200; ++i) s += R"({"type": "map", "values": )";
  s += R"("int")" + std::string(200, '}');
  EXPECT_NE(errorOf(s).find("deeper than 128"), std::string::npos);
}

TEST(AvroCodecSchemaTest, DefaultsAreDecodedOnce) {
  // The defaults build on each other. The {} of inner is completed from the defaults of I, giving
  // a = 7 and b = [1, 2]; later names the same type and supplies only a, so b is filled in again.
  // The numbers in b become the long member, the first of its union, which is why ToJSON wraps
  // them.
  auto c = Codec::New(R"({"type": "record", "name": "R", "fields": [
    {"name": "u1", "type": ["null", "string"], "default": null},
    {"name": "u2", "type": ["string", "null"], "default": "x"},
    {"name": "inner", "type": {"type": "record", "name": "I", "fields": [
        {"name": "a", "type": "int", "default": 7},
        {"name": "b", "type": {"type": "array", "items": ["long", "null"]}, "default": [1, 2]}]},
     "default": {}},
    {"name": "later", "type": "I", "default": {"a": 1}},
    {"name": "bytes", "type": "bytes", "default": "\u00ffA"}]})");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  const auto& f = (*c)->schema().Root().fields;
  auto json = [&](size_t i) { return ToJSON(*f[i].default_value).value_or("<error>"); };
  EXPECT_EQ(json(0), "null");
  EXPECT_EQ(json(1), R"({"string":"x"})");
  EXPECT_EQ(json(2), R"({"a":7,"b":[{"long":1},{"long":2}]})");
  EXPECT_EQ(json(3), R"({"a":1,"b":[{"long":1},{"long":2}]})");
  EXPECT_EQ(json(4), R"("/0E=")");
  EXPECT_TRUE(f[0].attributes.empty());
}

// Decodes {"v": value} against a record with one field of `type`.
class AvroDecodeTest : public ::testing::Test {
 protected:
  // The JSON of the decoded "v", or "error: <message>".
  std::string Decode(const std::string& type, const std::string& value) {
    // Each way of failing has its own text. A schema that is refused gives "schema error: ", which
    // can't pass for the "error: cannot decode" that a row expects from a refused document.
    auto c = Codec::New(oneField(type));
    if (!c) return "schema error: " + c.error().Message();
    auto v = (*c)->DecodeJSON(R"({"v": )" + value + "}");
    if (!v) return "error: " + v.error().Message();
    const Value* field = v->Find("v");
    if (field == nullptr) return "no field";
    return ToJSON(*field).value_or("<unwritable>");
  }
};

TEST_F(AvroDecodeTest, ValuesOfEachType) {
  // F, Color and P have no namespace of their own and take t from the enclosing record, while
  // other.E brings one along. This decides the wrapper keys of kUnion: t.P is accepted and plain P
  // is not.
  const char* kFixed4 = R"({"type": "fixed", "name": "F", "size": 4})";
  const char* kEnum = R"({"type": "enum", "name": "Color", "symbols": ["RED", "GREEN"]})";
  const char* kUnion =
      R"(["null", "string", {"type": "record", "name": "P", "fields": [{"name": "x", "type":
      "int"}]}, {"type": "array", "items": "int"}, {"type": "enum", "name": "other.E",
      "symbols": ["Q"]}])";
  // 400 digits are far past the largest double, about 1.8e308. The message shortens the number and
  // counts 401 characters because the minus sign is included. This string has to outlive the
  // table, which keeps only a pointer to its text.
  const std::string kHuge = "-" + std::string(400, '1');
  const struct {
    std::string type;
    // An int or long must be written as a plain integer: 1e2 and 1.0 are refused although their
    // values are whole, and -0 becomes 0. Integers beyond 64 bits still reach double fields as the
    // nearest double, so 18446744073709551616 is written back as 18446744073709552000. ToJSON
    // spells out 1e20 in full but gives 1e21 an exponent.
    const char* value;
    // Error paths grow with the nesting: v[1] for an array item, v[b] for a map key, v.x for a
    // record field, v[k][1] for an item below a map key. The wrapper key of a union adds nothing,
    // so a bad x inside t.P is reported as v.x. Map keys come back sorted by byte value, B before
    // a before b.
    const char* want;  // JSON of the value, or a part of the error after "error: "
  } cases[] = {
      {R"("null")", "null", "null"},
      {R"("null")", "0", "error: cannot decode field \"v\": expected null, got number"},
      {R"("boolean")", "true", "true"},
      {R"("boolean")", "false", "false"},
      {R"("boolean")", "1", "error: cannot decode field \"v\": expected boolean, got number"},
      // int and long: exact integers within their width
      {R"("int")", "2147483647", "2147483647"},
      {R"("int")", "-2147483648", "-2147483648"},
      {R"("int")", "-0", "0"},
      {R"("int")", "2147483648", "error: cannot decode field \"v\": 2147483648 is out of range"},
      {R"("int")", "-2147483649", "error: cannot decode field \"v\": -2147483649 is out of"},
      {R"("int")", "1.0", "error: cannot decode field \"v\": expected int, got a number with a"},
      {R"("int")", "1e2", "fraction or exponent"},
      {R"("int")", "\"1\"", "error: cannot decode field \"v\": expected int, got string"},
      {R"("int")", "null", "expected int, got null"},
      {R"("long")", "9223372036854775807", "9223372036854775807"},
      {R"("long")", "-9223372036854775808", "-9223372036854775808"},
      {R"("long")", "9223372036854775808", "9223372036854775808 is out of range for long"},
      {R"("long")", "18446744073709551615", "out of range for long"},
      {R"("long")", "-5E0", "fraction or exponent"},
      {R"("long")", "true", "expected long, got boolean"},
      // float and double: any JSON number, held as a double
      {R"("float")", "1", "1"},
      {R"("float")", "0.1", "0.1"},
      {R"("double")", "1e21", "1e+21"},
      {R"("double")", "-2.5E-7", "-2.5e-7"},
      {R"("double")", "18446744073709551615", "18446744073709552000"},
      {R"("double")", "\"1\"", "expected double, got string"},
      // numbers beyond 64 bits: the nearest double, or out of range
      {R"("double")", "18446744073709551616", "18446744073709552000"},
      {R"("double")", "-100000000000000000000", "-100000000000000000000"},
      {R"("float")", "123456789012345678901234567890", "1.2345678901234568e+29"},
      {R"("double")", "1e400", "error: cannot decode field \"v\": 1e400 is out of range for"},
      {R"("float")", kHuge.c_str(), "1111111111... (401 characters) is out of range for float"},
      {R"("long")", "100000000000000000000",
       "error: cannot decode field \"v\": 100000000000000000000 is out of range for long"},
      {R"("int")", "-18446744073709551616", "-18446744073709551616 is out of range for int"},
      {R"("long")", "1e400", "expected long, got a number with a fraction or exponent"},
      {R"("string")", "100000000000000000000", "expected string, got number"},
      {R"(["null", "double"])", R"({"double": 100000000000000000000})",
       R"({"double":100000000000000000000})"},
      {R"({"type": "array", "items": "double"})", "[5e-324, 100000000000000000000, 1e-323]",
       "[5e-324,100000000000000000000,1e-323]"},
      {R"({"type": "map", "values": "long"})", R"({"a": 1, "b": 100000000000000000000})",
       "error: cannot decode field \"v[b]\": 100000000000000000000 is out of range for long"},
      {R"("string")", R"("h\u00e9llo <&>")", R"("héllo \u003c\u0026\u003e")"},
      {R"("string")", "1", "expected string, got number"},
      // bytes and fixed: each code point 0..255 is one byte
      {R"("bytes")", R"("")", "null"},
      {R"("bytes")", R"("\u0000\u00ff\u0080a")", R"("AP+AYQ==")"},
      {R"("bytes")", R"("ÿ")", R"("/w==")"},
      {R"("bytes")", R"("\u0100")", "U+0100 at byte 0 is not a byte value"},
      {R"("bytes")", R"("a€")", "U+20AC at byte 1"},
      {R"("bytes")", "[1]", "expected bytes, got array"},
      {kFixed4, R"("abcd")", R"("YWJjZA==")"},
      {kFixed4, R"("\u00ff\u00ff\u00ff\u00ff")", R"("/////w==")"},
      {kFixed4, R"("abc")", "fixed t.F needs exactly 4 bytes"},
      {kFixed4, R"("abcde")", "fixed t.F needs exactly 4 bytes"},
      {kFixed4, R"("ab\u00ff")", "needs exactly 4 bytes, got 3"},
      {kFixed4, "1234", "expected fixed, got number"},
      // enum: one of the symbols
      {kEnum, R"("GREEN")", R"("GREEN")"},
      {kEnum, R"("green")", "\"green\" is not a symbol of enum t.Color"},
      {kEnum, "0", "expected enum t.Color (a string), got number"},
      // array and map
      {R"({"type": "array", "items": "long"})", "[]", "[]"},
      {R"({"type": "array", "items": "long"})", "[1, -2]", "[1,-2]"},
      {R"({"type": "array", "items": "long"})", "[1, 2.5]",
       "error: cannot decode field \"v[1]\": expected long"},
      {R"({"type": "array", "items": "long"})", "{}", "expected array, got object"},
      {R"({"type": "map", "values": "int"})", R"({"b": 2, "a": 1, "B": 0})",
       R"({"B":0,"a":1,"b":2})"},
      {R"({"type": "map", "values": "int"})", R"({"a": 1, "a": 2})",
       "error: cannot decode field \"v[a]\": map key given more than once"},
      {R"({"type": "map", "values": {"type": "array", "items": "int"}})", R"({"k": [1, "x"]})",
       "error: cannot decode field \"v[k][1]\": expected int, got string"},
      {R"({"type": "map", "values": "int"})", "[]", "expected map (an object), got array"},
      // unions: null, or an object keyed by the member's type name
      {kUnion, "null", "null"},
      {kUnion, R"({"string": "x"})", R"({"string":"x"})"},
      {kUnion, R"({"t.P": {"x": 3}})", R"({"t.P":{"x":3}})"},
      {kUnion, R"({"array": [1]})", R"({"array":[1]})"},
      {kUnion, R"({"other.E": "Q"})", R"({"other.E":"Q"})"},
      {kUnion, R"({"P": {"x": 3}})", "\"P\" is not a member of union [null, string, t.P"},
      {kUnion, R"({"int": 1})", "not a member of union"},
      {kUnion, R"({"null": null})", "null member of a union is written as null"},
      {kUnion, R"({"string": "x", "array": []})", "exactly one key, got 2"},
      {kUnion, "{}", "exactly one key, got 0"},
      {kUnion, R"("x")", "as an object with one key, got string"},
      {kUnion, R"({"t.P": {"x": "3"}})", "error: cannot decode field \"v.x\": expected int"},
      {R"(["int", "string"])", "null", "null is not a member of union [int, string]"},
      // nested records
      {R"({"type": "record", "name": "I", "fields": [{"name": "x", "type": "int"},
          {"name": "y", "type": "string", "default": "d"}]})",
       R"({"x": 1})", R"({"x":1,"y":"d"})"},
      {R"({"type": "record", "name": "I", "fields": [{"name": "x", "type": "int"}]})", R"([])",
       "expected record t.I (an object), got array"},
      {R"({"type": "record", "name": "I", "fields": [{"name": "x", "type": "int"}]})", R"({})",
       "error: cannot decode field \"v.x\": missing, and the field has no default"},
  };
  for (const auto& c : cases) {
    const std::string got = Decode(c.type, c.value);
    // Rows whose want is a bare fragment, like "fraction or exponent", are recognised by the error
    // that came back. If such a document were decoded after all, got would hold a value, the exact
    // comparison would be chosen and the row would fail.
    if (std::string_view(c.want).starts_with("error: ") || got.starts_with("error: ")) {
      EXPECT_NE(got.find(c.want), std::string::npos)
          << c.type << " <- " << c.value << "\ngot: " << got << "\nwant: " << c.want;
    } else {
      EXPECT_EQ(got, c.want) << c.type << " <- " << c.value;
    }
  }
}

class AvroDocumentTest : public ::testing::Test {
 protected:
  // id and year have no default and must be given; the other five fields may be left out. next
  // refers to Book itself, which lets the tests below build chains of documents. A failed ASSERT
  // here keeps the test body from running, so codec_ is set whenever a test uses it.
  void SetUp() override {
    auto c = Codec::New(R"({"type": "record", "name": "Book", "namespace": "lib", "fields": [
      {"name": "id", "type": "string", "primary": true, "index": {"type": "keyword"}},
      {"name": "year", "type": "int"},
      {"name": "price", "type": "double", "default": 9.5},
      {"name": "tags", "type": {"type": "array", "items": "string"}, "default": []},
      {"name": "note", "type": ["null", "string"], "default": null},
      {"name": "format", "type": ["string", "null"], "default": "paper"},
      {"name": "next", "type": ["null", "Book"], "default": null}]})");
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    codec_ = *c;
  }
  std::string Decode(std::string_view doc) {
    auto v = codec_->DecodeJSON(doc);
    if (!v) return "error: " + v.error().Message();
    return ToJSON(*v).value_or("<unwritable>");
  }
  std::shared_ptr<const Codec> codec_;
};

TEST_F(AvroDocumentTest, MissingFieldsTakeTheirDefaults) {
  // Keys are written in alphabetical order, not schema order, so format comes first. The default
  // of format is bare text in the schema but belongs to a union, so it is written back wrapped, as
  // {"string":"paper"}.
  EXPECT_EQ(Decode(R"(  {"year": 2001, "id": "b1"})"),
            R"({"format":{"string":"paper"},"id":"b1","next":null,"note":null,"price":9.5,)"
            R"("tags":[],"year":2001})");
  // An explicit null for format is kept; the default paper steps in only for an absent key. The
  // inner Book goes through the same filling, so it gets price 9.5 and an empty tags list while
  // the outer one keeps what it was given.
  EXPECT_EQ(Decode(R"({"id": "b1", "year": 1, "note": {"string": "n"}, "format": null,
                       "price": 3, "tags": ["a"], "next": {"lib.Book": {"id": "b0", "year": 0}}})"),
            R"({"format":null,"id":"b1","next":{"lib.Book":{"format":{"string":"paper"},)"
            R"("id":"b0","next":null,"note":null,"price":9.5,"tags":[],"year":0}},)"
            R"("note":{"string":"n"},"price":3,"tags":["a"],"year":1})");
}

TEST_F(AvroDocumentTest, DocumentsThatBreakTheRulesAreRefused) {
  const struct {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"({"id": "b1"})", R"(cannot decode field "year": missing, and the field has no default)"},
      {R"({"id": "b1", "year": 1, "extra": 1})",
       R"(cannot decode field "extra": not a field of record lib.Book)"},
      {R"({"id": "b1", "year": 1, "year": 2})", R"(cannot decode field "year": given more than)"},
      {R"({"id": "b1", "year": "1999"})",
       R"(cannot decode field "year": expected int, got string)"},
      {R"({"id": "b1", "year": 1, "next": {"lib.Book": {"id": 5, "year": 1}}})",
       R"(cannot decode field "next.id": expected string, got number)"},
      {R"([{"id": "b1", "year": 1}])", "cannot decode document: expected record lib.Book"},
      {R"("x")", "cannot decode document: expected record"},
      {R"({"id": "b1", "year": 1} x)", "cannot decode document: invalid JSON"},
      {R"({"id": "b1", "year": 1}{})", "cannot decode document: invalid JSON"},
      {R"({"id": "b1", "year": 1)", "cannot decode document: invalid JSON"},
      {"", "cannot decode document: invalid JSON"},
      {R"({"id": "\ud800", "year": 1})", "cannot decode document: invalid JSON"},
  };
  for (const auto& c : cases) {
    // A find result of 0 means that the message begins with the expected text, so nothing may
    // stand in front of the path.
    EXPECT_EQ(Decode(c.doc).find(std::string("error: ") + c.error), 0u) << c.doc << "\n"
                                                                        << Decode(c.doc);
  }
  EXPECT_EQ(Decode(R"({"id": "b1", "year": 1}  )"
                   "\n"),
            Decode(R"({"id":"b1","year":1})"));
}

TEST_F(AvroDocumentTest, DeepDocumentsAreRefusedWithoutExhaustingTheStack) {
  // Each level opens two objects, the book and the union wrapper around the next one, and the
  // innermost book closes itself; that is why 2 * levels braces follow. chain(40) nests 81 objects
  // and stays below the limit of 128, while chain(100) reaches 201.
  auto chain = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"id": "x", "year": 1, "next": {"lib.Book": )";
    s += R"({"id": "end", "year": 1})";
    s.append(2 * levels, '}');
    return s;
  };
  EXPECT_TRUE(codec_->DecodeJSON(chain(40)).has_value());
  auto deep = codec_->DecodeJSON(chain(100));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().Message().find("deeper than 128 levels"), std::string::npos);
  EXPECT_FALSE(codec_->DecodeJSON(std::string(5000, '[') + std::string(5000, ']')).has_value());
}

TEST_F(AvroDocumentTest, DecodesFromSeveralThreadsAtOnce) {
  // Both threads use one codec without a lock, so DecodeJSON must not change shared state
  // unprotected. Salt 1 gives ids 1000 to 1299 and salt 2 gives 2000 to 2299; a value that leaked
  // over from the other thread would show up as a wrong id.
  auto work = [&](int salt, bool* ok) {
    *ok = true;
    for (int i = 0; i < 300; ++i) {
      const std::string id = std::to_string(salt * 1000 + i);
      auto v = codec_->DecodeJSON(R"({"id": ")" + id + R"(", "year": )" + std::to_string(i) + "}");
      if (!v || v->Find("id")->AsString() != id || v->Find("year")->AsInt() != i) *ok = false;
    }
  };
  // Each thread writes its own flag, and the flags are read only after both joins, so the test
  // itself has no race. Starting with false makes a thread that never ran count as a failure.
  bool ok1 = false, ok2 = false;
  std::thread t1(work, 1, &ok1), t2(work, 2, &ok2);
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

// Records past the short-list and one-word limits of field look-up and bookkeeping.
TEST(AvroCodecLargeRecordTest, EveryFieldIsFoundAndCheckedOnce) {
  for (int n : {8, 9, 64, 65, 130}) {
    std::string schema = R"({"type": "record", "name": "Wide", "fields": [)";
    std::string doc = "{";
    for (int i = 0; i < n; ++i) {
      if (i > 0) schema += ",", doc += ",";
      schema += R"({"name": "f)" + std::to_string(i) + R"(", "type": "int")";
      schema += i % 2 ? R"(, "default": -1})" : "}";
      // Only even fields enter the document. At an odd i the comma just added is the last
      // character and is taken away again, so n = 8 gives f0, f2, f4 and f6 with single commas
      // between them. i = 0 is even, so pop_back can't remove the opening brace.
      if (i % 2 == 0)
        doc += R"("f)" + std::to_string(i) + R"(": )" + std::to_string(i);
      else
        doc.pop_back();  // odd fields are left to their defaults
    }
    schema += "]}";
    doc += "}";
    auto c = Codec::New(schema);
    ASSERT_TRUE(c.has_value()) << n << ": " << c.error().Message();
    auto v = (*c)->DecodeJSON(doc);
    ASSERT_TRUE(v.has_value()) << n << ": " << v.error().Message();
    ASSERT_EQ(v->AsMap().size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(v->Find("f" + std::to_string(i))->AsInt(), i % 2 ? -1 : i) << n << " f" << i;
    }
    // n - 2 picks a field near the end, f128 when n = 130. The document also lacks f0, yet the
    // repeated key is what gets reported: duplicates are noticed while reading, and missing fields
    // afterwards.
    const std::string last = "f" + std::to_string(n - 2);
    auto dup = (*c)->DecodeJSON(R"({")" + last + R"(": 1, ")" + last + R"(": 2})");
    ASSERT_FALSE(dup.has_value());
    EXPECT_NE(dup.error().Message().find("\"" + last + "\": given more than once"),
              std::string::npos);
    auto missing = (*c)->DecodeJSON("{}");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().Message().find("\"f0\": missing"), std::string::npos);
    // The name is one past the last field, f8 when n = 8. It too is reported ahead of the missing
    // f0.
    auto unknown = (*c)->DecodeJSON(R"({"f)" + std::to_string(n) + R"(": 1})");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().Message().find("not a field"), std::string::npos);
  }
}

// The root is a union here, so the document itself takes the wrapper form, with map as the key
// because a map type has no name of its own. The null member is written bare, and blanks around it
// are ignored.
TEST(AvroCodecTopLevelTest, ANonRecordSchemaDecodesItsOwnType) {
  auto c = Codec::New(R"(["null", {"type": "map", "values": "long"}])");
  ASSERT_TRUE(c.has_value());
  auto v = (*c)->DecodeJSON(R"({"map": {"z": 1, "a": 2}})");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(ToJSON(*v), R"({"map":{"a":2,"z":1}})");
  EXPECT_TRUE((*c)->DecodeJSON(" null ")->IsNull());
}

}  // namespace
}  // namespace norvask::avro
