// Decodes arbitrary documents against a fixed set of schemas that between them use every Avro
// type, defaults and a recursive record. The first input byte chooses the schema, the rest is the
// document. Beyond not crashing: a decoded record has exactly its fields, and every decoded value
// can be written out.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "avro/codec.h"

namespace {

// The position of an entry is what the selector byte picks, so inserting, removing or reordering
// entries makes existing inputs exercise other schemas. Only the first two have a record at the
// root and so reach the field checks; the other two are covered by decoding and writing out alone.
constexpr const char* kSchemas[] = {
    R"({"type": "record", "name": "Doc", "namespace": "f", "fields": [
      {"name": "id", "type": "string", "primary": true},
      {"name": "n", "type": "null", "default": null},
      {"name": "b", "type": "boolean", "default": false},
      {"name": "i", "type": "int", "default": 0},
      {"name": "l", "type": "long", "default": -1},
      {"name": "f", "type": "float", "default": 1.5},
      {"name": "d", "type": "double", "default": 2},
      {"name": "by", "type": "bytes", "default": "\u00ff"},
      {"name": "fx", "type": {"type": "fixed", "name": "Hash", "size": 4}, "default": "abcd"},
      {"name": "e", "type": {"type": "enum", "name": "Color", "symbols": ["RED", "GREEN"]},
       "default": "RED"},
      {"name": "a", "type": {"type": "array", "items": "int"}, "default": []},
      {"name": "m", "type": {"type": "map", "values": "string"}, "default": {}},
      {"name": "u", "type": ["null", "string", "Hash", "Color"], "default": null}]})",
    R"({"type": "record", "name": "Tree", "fields": [
      {"name": "label", "type": "string"},
      {"name": "kids", "type": {"type": "array", "items": "Tree"}, "default": []},
      {"name": "next", "type": ["null", "Tree"], "default": null},
      {"name": "props", "type": {"type": "map", "values": ["long", "double", "bytes"]},
       "default": {}}]})",
    R"(["null", "int", "long", "string", {"type": "array", "items": ["null", "double"]},
        {"type": "map", "values": {"type": "map", "values": "boolean"}}])",
    R"({"type": "array", "items": {"type": "record", "name": "P", "fields": [
        {"name": "x", "type": "int"}, {"name": "y", "type": "int", "default": 0}]}})",
};

// Built on the first call and then shared by every run, so schemas are not parsed again for each
// input. The vector is deliberately never deleted: the static pointer keeps it reachable, and no
// destructor runs at exit.
const std::vector<std::shared_ptr<const norvask::avro::Codec>>& codecs() {
  static const auto* all = [] {
    auto* v = new std::vector<std::shared_ptr<const norvask::avro::Codec>>();
    for (const char* s : kSchemas) {
      auto c = norvask::avro::Codec::New(s);
      // A schema refused here is a mistake in the table, not a result of the input. Skipping it
      // would shift the index of the entries after it.
      if (!c) std::abort();
      v->push_back(*c);
    }
    return v;
  }();
  return *all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& all = codecs();
  // With four schemas, a first byte of 6 gives 6 % 4 = 2, the union.
  const auto& codec = all[data[0] % all.size()];
  // A one-byte input leaves an empty document, which is still decoded.
  const std::string_view doc(reinterpret_cast<const char*>(data + 1), size - 1);
  auto v = codec->DecodeJSON(doc);
  if (!v) return 0;
  const auto& root = codec->schema().Root();
  if (root.type == norvask::avro::Type::Record) {
    // The count and the lookups work together: the count alone would miss a wrong name, and the
    // lookups alone would miss an additional entry.
    if (v->AsMap().size() != root.fields.size()) std::abort();
    for (const auto& f : root.fields) {
      if (v->Find(f.name) == nullptr) std::abort();
    }
  }
  if (!norvask::avro::ToJSON(*v)) std::abort();
  return 0;
}
