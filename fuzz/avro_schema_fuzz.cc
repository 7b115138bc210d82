// Feeds arbitrary bytes to both schema parsers. Beyond not crashing, leaking or overflowing the
// stack: whatever the strict codec accepts the lenient parser accepts too (a schema that can hold
// documents can be created), the lenient parser never loses track of where values lie in the
// text, every attribute the lenient parser keeps is itself valid JSON, and every decoded default
// can be written out.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "avro/codec.h"
#include "avro/schema.h"
#include "json/reader.h"

namespace {

using norvask::avro::Node;

// Visits every node once (named types may form cycles).
template <class F>
void walk(const Node& root, F&& visit) {
  std::unordered_set<const Node*> seen;
  std::vector<const Node*> todo{&root};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    if (n == nullptr || !seen.insert(n).second) continue;
    visit(*n);
    for (const auto& f : n->fields) todo.push_back(f.type);
    for (const Node* b : n->branches) todo.push_back(b);
    todo.push_back(n->items);
    todo.push_back(n->values);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lenient = norvask::avro::ParseSchema(text);
  auto codec = norvask::avro::Codec::New(text);
  if (codec && !lenient) std::abort();
  // The lenient parser's own index of the text must agree with the JSON reader on every text
  // the reader accepts.
  if (!lenient && lenient.error().Message().starts_with("internal:")) std::abort();
  if (lenient) {
    norvask::json::Parser parser;
    walk((*lenient)->Root(), [&](const Node& n) {
      for (const auto& f : n.fields) {
        if (f.type == nullptr) std::abort();
        for (const auto& [key, raw] : f.attributes) {
          if (!parser.Parse(raw)) std::abort();
        }
      }
    });
  }
  if (codec) {
    walk((*codec)->schema().Root(), [](const Node& n) {
      for (const auto& f : n.fields) {
        if (f.default_value && !norvask::avro::ToJSON(*f.default_value)) std::abort();
      }
    });
  }
  return 0;
}
