/*
 * Feeds JSON schema texts to ParseSchema and checks either the node tree it builds or the error it
 * reports. Texts expected to parse mostly go through mustParse, whose result is tested for null
 * before a test walks from Root() through fields, items, values and branches. Those links are raw
 * pointers, compared by address where a test needs to prove that two places share one node, so the
 * shared_ptr has to stay in scope while nodes are read. Texts expected to fail call ParseSchema
 * directly and match part of the message. One test also gives the same texts to Codec::New, to pin
 * where the two disagree.
 */
#include <gtest/gtest.h>

#include <string>

#include "avro/codec.h"
#include "avro/schema.h"

namespace norvask::avro {
namespace {

// Uses EXPECT because gtest's ASSERT macros return void and cannot be used in a function that
// returns a value. A failed parse therefore records the text and the parser's message, then yields
// nullptr, and the caller must stop on that itself.
std::shared_ptr<const Schema> mustParse(const std::string& text) {
  auto s = ParseSchema(text);
  EXPECT_TRUE(s.has_value()) << text << "\n" << (s ? "" : s.error().Message());
  return s ? *s : nullptr;
}

// An object without "type" reads as null even when it has a name and fields, and an object whose
// "type" is itself a schema takes the type of that inner schema. Keys that a type does not use are
// not checked: the numeric "name" on the int passes.
TEST(AvroSchemaTest, RootTypeOfEachJSONForm) {
  const struct {
    const char* text;
    Type type;
  } cases[] = {
      {R"("string")", Type::String},
      {R"(  "double"  )", Type::Double},
      {R"(null)", Type::Null},
      {R"({})", Type::Null},
      {R"({"name": "x", "fields": []})", Type::Null},
      {R"({"type": "int", "logicalType": "date", "name": 5})", Type::Int},
      {R"(["null", "int"])", Type::Union},
      {R"([])", Type::Union},
      {R"({"type": "array", "items": "long"})", Type::Array},
      {R"({"type": "map", "values": {"type": "array", "items": "bytes"}})", Type::Map},
      {R"({"type": "enum", "name": "E", "symbols": ["A"]})", Type::Enum},
      {R"({"type": "fixed", "name": "F", "size": 16})", Type::Fixed},
      {R"({"type": "record", "name": "R", "fields": []})", Type::Record},
      {R"({"type": {"type": "map", "values": "int"}})", Type::Map},
      {R"({"type": ["null", "string"]})", Type::Union},
      {R"({"type": null})", Type::Null},
  };
  for (const auto& c : cases) {
    auto s = mustParse(c.text);
    ASSERT_NE(s, nullptr) << c.text;
    EXPECT_EQ(s->Root().type, c.type) << c.text;
  }
}

// The numbers are pinned through casts because reordering the enumerators would still compile
// everywhere they are used by name, yet would change the codes.
TEST(AvroSchemaTest, TypeCodesAreThoseOfTheMessageTable) {
  EXPECT_EQ(static_cast<int>(Type::Record), 0);
  EXPECT_EQ(static_cast<int>(Type::Fixed), 5);
  EXPECT_EQ(static_cast<int>(Type::String), 6);
  EXPECT_EQ(static_cast<int>(Type::Null), 13);
  EXPECT_EQ(TypeName(Type::Boolean), "boolean");
}

// Color has no dot and no namespace of its own, so it takes a.b from the enclosing record and
// becomes a.b.Color.
TEST(AvroSchemaTest, ShapesOfComplexTypes) {
  auto s = mustParse(R"({"type": "record", "name": "R", "namespace": "a.b", "doc": "top",
    "fields": [
      {"name": "tags", "type": {"type": "array", "items": "string"}},
      {"name": "attrs", "type": {"type": "map", "values": ["null", "long"]}},
      {"name": "color", "type": {"type": "enum", "name": "Color", "symbols": ["RED", "BLUE"]}},
      {"name": "hash", "type": {"type": "fixed", "name": "x.Hash", "size": 32}}
    ]})");
  ASSERT_NE(s, nullptr);
  const Node& r = s->Root();
  EXPECT_EQ(r.name, "a.b.R");
  EXPECT_EQ(r.doc, "top");
  ASSERT_EQ(r.fields.size(), 4u);
  EXPECT_EQ(r.fields[0].type->items->type, Type::String);
  const Node& values = *r.fields[1].type->values;
  ASSERT_EQ(values.branches.size(), 2u);
  EXPECT_EQ(values.branches[1]->type, Type::Long);
  EXPECT_EQ(r.fields[2].type->name, "a.b.Color");
  EXPECT_EQ(r.fields[2].type->symbols, (std::vector<std::string>{"RED", "BLUE"}));
  EXPECT_EQ(r.fields[3].type->name, "x.Hash");  // a dotted name is already full
  EXPECT_EQ(r.fields[3].type->size, 32);
  // The index is the zero-based position in declaration order, so -1 cannot be mistaken for a
  // field.
  EXPECT_EQ(r.FieldIndex("color"), 2);
  EXPECT_EQ(r.FieldIndex("nope"), -1);
}

TEST(AvroSchemaTest, AttributesKeepTheirExactTextInOrder) {
  auto s = mustParse(R"({"type": "record", "name": "Book", "fields": [
    {"name": "id", "doc": "the id", "primary": true, "type": "string",
     "index": { "type" : "keyword",  "norms": false },
     "aliases": ["ident"], "size": 3, "items": "x", "fields": [], "values": 1, "symbols": [],
     "namespace": "n", "default": "a\u00e9\n", "order": "ascending", "weight": 1.50,
     "primary": null},
    {"name": "title", "type": "string"}
  ]})");
  ASSERT_NE(s, nullptr);
  const Field& id = s->Root().fields[0];
  EXPECT_EQ(id.doc, "the id");
  // A repeated key keeps its first place and its last value.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"primary", "null"},
      {"index", R"({ "type" : "keyword",  "norms": false })"},
      {"default", R"("a\u00e9\n")"},
      {"order", R"("ascending")"},
      {"weight", "1.50"},
  };
  EXPECT_EQ(id.attributes, want);
  ASSERT_NE(id.Attribute("index"), nullptr);
  EXPECT_EQ(*id.Attribute("primary"), "null");
  // Keys kept out of the list give a null pointer, the same answer as for a key that was never
  // written, so doc has to be read from its own member.
  EXPECT_EQ(id.Attribute("doc"), nullptr);
  EXPECT_EQ(id.Attribute("aliases"), nullptr);
  // The default is held twice, as an attribute and here, both times as undecoded text with its
  // quotes. The optional separates a field with no default from one whose default is the JSON text
  // null.
  EXPECT_EQ(id.default_json, std::optional<std::string>(R"("a\u00e9\n")"));
  const Field& title = s->Root().fields[1];
  EXPECT_TRUE(title.attributes.empty());
  EXPECT_FALSE(title.default_json.has_value());
}

// Attributes must be collected at whatever depth a record is defined, not just for the root's
// fields.
TEST(AvroSchemaTest, FieldsOfNestedRecordsKeepAttributesToo) {
  auto s = mustParse(R"({"type": "record", "name": "R", "fields": [
    {"name": "inner", "type": {"type": "record", "name": "I", "fields": [
      {"name": "x", "type": "int", "primary": false, "index": {"type": "long"}}]}}]})");
  ASSERT_NE(s, nullptr);
  const Field& x = s->Root().fields[0].type->fields[0];
  ASSERT_NE(x.Attribute("primary"), nullptr);
  EXPECT_EQ(*x.Attribute("primary"), "false");
  EXPECT_EQ(*x.Attribute("index"), R"({"type": "long"})");
}

// The default is stored without being compared with the field's type, so text on an int field
// parses.
TEST(AvroSchemaTest, FieldWithoutTypeIsNullAndDefaultsAreNotChecked) {
  auto s = mustParse(R"({"type": "record", "name": "R", "fields": [
    {"name": "a", "primary": 1}, {"name": "b", "type": "int", "default": "not an int"}]})");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Root().fields[0].type->type, Type::Null);
  EXPECT_EQ(s->Root().fields[1].default_json, std::optional<std::string>(R"("not an int")"));
}

// Comparing pointers proves that a reference leads to the defining node itself and not to an equal
// copy. Inside org.x, "Point", "org.x.Point" and {"type": "Point"} all reach the node of field a.
// The order of the fields matters, since each reference has to follow its definition.
TEST(AvroSchemaTest, NamedTypesAreSharedAndResolvedThroughNamespaces) {
  auto s = mustParse(R"({"type": "record", "name": "Outer", "namespace": "org.x", "fields": [
    {"name": "a", "type": {"type": "record", "name": "Point", "fields": [
        {"name": "x", "type": "int"}]}},
    {"name": "b", "type": "Point"},
    {"name": "c", "type": "org.x.Point"},
    {"name": "d", "type": {"type": "Point"}},
    {"name": "e", "type": {"type": "enum", "name": "Kind", "namespace": "", "symbols": ["K"]}},
    {"name": "f", "type": "Kind"},
    {"name": "g", "type": {"type": "record", "name": "other.Deep", "fields": [
        {"name": "k", "type": {"type": "fixed", "name": "Sum", "size": 2}}]}},
    {"name": "h", "type": "other.Sum"}
  ]})");
  ASSERT_NE(s, nullptr);
  const auto& f = s->Root().fields;
  EXPECT_EQ(f[0].type->name, "org.x.Point");
  EXPECT_EQ(f[1].type, f[0].type);
  EXPECT_EQ(f[2].type, f[0].type);
  EXPECT_EQ(f[3].type, f[0].type);
  // Kind lives in no namespace; the short name still finds it from inside org.x.
  EXPECT_EQ(f[4].type->name, "Kind");
  EXPECT_EQ(f[5].type, f[4].type);
  // Definitions inside other.Deep inherit its namespace.
  EXPECT_EQ(f[6].type->fields[0].type->name, "other.Sum");
  // Field h stands outside other.Deep, so it needs the full name. Names defined in a nested record
  // stay known after that record ends.
  EXPECT_EQ(f[7].type, f[6].type->fields[0].type);
}

// This works only if a record's name is registered before its fields are parsed; otherwise "List"
// would be undefined at "next". The resulting graph has cycles, so code that follows type links
// without remembering visited nodes would never finish.
TEST(AvroSchemaTest, RecordsMayReferToThemselves) {
  auto s = mustParse(R"({"type": "record", "name": "List", "namespace": "n", "fields": [
    {"name": "value", "type": "long"},
    {"name": "next", "type": ["null", "List"]},
    {"name": "children", "type": {"type": "array", "items": "n.List"}}]})");
  ASSERT_NE(s, nullptr);
  const Node& root = s->Root();
  EXPECT_EQ(root.fields[1].type->branches[1], &root);
  EXPECT_EQ(root.fields[2].type->items, &root);
}

// A JSON string is always taken as a type name: "record" alone is looked up and not found, and a
// schema quoted inside a string is not parsed a second time. The size 1e30 passes as a number and
// is then refused for its range.
TEST(AvroSchemaTest, FaultsAreRefused) {
  const struct {
    const char* text;
    const char* message;  // part of the error text
  } cases[] = {
      {"", "json: syntax error"},
      {"{\"type\": ", "json: syntax error"},
      {"42", "got number"},
      {"true", "got boolean"},
      {R"("Missing")", "undefined type name \"Missing\""},
      {R"("record")", "undefined type name \"record\""},
      {R"("{\"type\": \"record\", \"name\": \"R\", \"fields\": []}")", "undefined type name"},
      {R"(["int", "Nope"])", "undefined type name \"Nope\""},
      {R"({"type": "error", "name": "E", "fields": []})", "undefined type name \"error\""},
      {R"({"type": 7})", "got number"},
      {R"({"type": "array"})", "needs \"items\""},
      {R"({"type": "map", "values": 3})", "got number"},
      {R"({"type": "record", "fields": []})", "needs a text \"name\""},
      {R"({"type": "record", "name": 1, "fields": []})", "needs a text \"name\""},
      {R"({"type": "record", "name": "R"})", "needs a list \"fields\""},
      {R"({"type": "record", "name": "R", "fields": {}})", "needs a list \"fields\""},
      {R"({"type": "record", "name": "R", "namespace": 3, "fields": []})",
       "namespace must be text"},
      {R"({"type": "record", "name": "R", "doc": [], "fields": []})", "doc must be text"},
      {R"({"type": "record", "name": "R", "fields": ["int"]})", "a field must be an object"},
      {R"({"type": "record", "name": "R", "fields": [{"type": "int"}]})", "needs a text \"name\""},
      {R"({"type": "record", "name": "R", "fields": [{"name": "a", "doc": 1}]})",
       "doc must be text"},
      {R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": "B"}]})",
       "undefined type name \"B\""},
      // A name is known only after its definition.
      {R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": "E"},
          {"name": "b", "type": {"type": "enum", "name": "E", "symbols": []}}]})",
       "undefined type name \"E\""},
      {R"({"type": "enum", "name": "E"})", "needs a list \"symbols\""},
      {R"({"type": "enum", "name": "E", "symbols": ["A", 1]})", "symbols must be text"},
      {R"({"type": "enum", "symbols": ["A"]})", "needs a text \"name\""},
      {R"({"type": "fixed", "name": "F"})", "needs a numeric \"size\""},
      {R"({"type": "fixed", "name": "F", "size": "4"})", "needs a numeric \"size\""},
      {R"({"type": "fixed", "name": "F", "size": 1e30})", "out of range"},
  };
  for (const auto& c : cases) {
    auto s = ParseSchema(c.text);
    // The assertion has to come first, because error() may be read only when there is no value.
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_NE(s.error().Message().find(c.message), std::string::npos) << c.text << "\n"
                                                                      << s.error().Message();
  }
}

// What the creation-time parser lets through and the codec refuses: such a schema is stored,
// and every document for it is refused later.
TEST(AvroSchemaTest, LenientWhereTheCodecIsStrict) {
  // The cases include repeated field names, a default of the wrong type, a union directly inside a
  // union, repeated enum symbols and a negative fixed size.
  const char* cases[] = {
      R"({"type": "record", "name": "R", "fields": []})",
      R"({"type": "record", "name": "R", "fields": [{"name": "id", "primary": true}]})",
      R"({"type": "record", "name": "bad-name", "fields": [{"name": "a", "type": "int"}]})",
      R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": "int"},
          {"name": "a", "type": "string"}]})",
      R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": "int",
          "default": "x"}]})",
      R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": ["int", "int"]}]})",
      R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": [["int"]]}]})",
      R"({"type": "enum", "name": "E", "symbols": ["A", "A"]})",
      R"({"type": "fixed", "name": "F", "size": -1})",
      R"(null)",
  };
  for (const char* text : cases) {
    // Both halves matter: tightening the parser or loosening the codec for one of these texts
    // fails the test.
    EXPECT_TRUE(ParseSchema(text).has_value()) << text;
    EXPECT_FALSE(Codec::New(text).has_value()) << text;
  }
}

// Each level wraps the text in one more array, so nested(2) is an array of arrays of int. Depths
// of 100 and 200 lie on either side of the 128 limit, and the message check shows that this limit
// did the refusing and not a syntax error.
TEST(AvroSchemaTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"type": "array", "items": )";
    s += R"("int")";
    s.append(levels, '}');
    return s;
  };
  EXPECT_TRUE(ParseSchema(nested(100)).has_value());
  auto deep = ParseSchema(nested(200));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().Message().find("deeper than 128"), std::string::npos);
  // Far deeper than any parser level: the JSON reader's own limit refuses it.
  EXPECT_FALSE(ParseSchema(std::string(100000, '[') + std::string(100000, ']')).has_value());
}

}  // namespace
}  // namespace norvask::avro
