// The JSON reader on arbitrary bytes: parsing, every typed read on every value, key matching on
// every object key, and a round trip through Minify, whose text the parser must accept again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace {

namespace json = norvask::json;
using simdjson::dom::element_type;

void readAll(json::Element e) {
  // The results do not matter here: a read may fail, but never crash or misbehave.
  (void)json::ReadInt64(e, "F.i");
  (void)json::ReadUint64(e, "F.u");
  (void)json::ReadDouble(e, "F.d");
  (void)json::ReadBool(e, "F.b");
  (void)json::ReadString(e, "F.s");
  (void)json::ReadBytes(e, "F.bytes");
  (void)json::ReadTime(e, "F.t");
  if (e.type() == element_type::ARRAY) {
    simdjson::dom::array a;
    if (e.get_array().get(a) != simdjson::SUCCESS) std::abort();
    for (json::Element child : a) readAll(child);
  } else if (e.type() == element_type::OBJECT) {
    simdjson::dom::object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) std::abort();
    for (auto field : o) {
      // Names with letters whose case folding leaves ASCII (the Kelvin sign folds to "k").
      (void)json::MatchField(field.key, {"type", "Creator", "body", "\u212Aey", "straße", ""});
      readAll(field.value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json::Parser parser;
  auto root = parser.Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!root) return 0;
  readAll(*root);
  const std::string minified = json::Minify(*root);
  json::Parser again;
  if (!again.Parse(minified)) std::abort();  // Minify wrote text that is not JSON
  return 0;
}
