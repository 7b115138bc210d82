// Pieces shared by the two schema parsers and the decoder; not part of the unit's interface.
#pragma once

#include <simdjson.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "avro/schema.h"
#include "avro/value.h"
#include "json/reader.h"

namespace norvask::avro::detail {

using Element = simdjson::dom::element;
using simdjson::dom::element_type;

// The value of an element already known to be of kind T (zero otherwise), without exceptions.
template <class T>
T As(Element e) {
  T v{};
  if (e.get(v) != simdjson::SUCCESS) return T{};
  return v;
}

// Builds a Schema: allocates its nodes and keeps the table of defined names.
class SchemaBuilder {
 public:
  SchemaBuilder() : schema_(std::make_shared<Schema>()) {}

  Node& NewNode(Type t) {
    Node& n = schema_->nodes_.emplace_back();
    n.type = t;
    return n;
  }
  // One shared node per primitive type.
  const Node* Primitive(Type t) {
    Node*& p = primitives_[static_cast<int>(t)];
    if (p == nullptr) p = &NewNode(t);
    return p;
  }
  std::shared_ptr<const Schema> Finish(const Node* root) {
    schema_->root_ = root;
    return std::move(schema_);
  }

  // Named types by full name.
  std::unordered_map<std::string, const Node*> names;
  // The type that a reference `name` made inside namespace `ns` means: the name itself when it
  // has a dot, else the name qualified by `ns`, else the name in no namespace. nullptr if none.
  const Node* Lookup(std::string_view name, std::string_view ns) const;

 private:
  std::shared_ptr<Schema> schema_;
  std::array<Node*, 14> primitives_{};
};

// The full name of a named type declared with `name`, and the namespace that the definitions
// inside it inherit. `ns_attr` is its "namespace" key, or nullptr when it has none.
struct QualifiedName {
  std::string full;
  std::string ns;
};
QualifiedName Qualify(std::string_view name, const std::string_view* ns_attr,
                      std::string_view enclosing);

// Builds the name index of a finished record, enum or union node.
void BuildIndex(Node& n);

// "null", "boolean", "number", "string", "array", "object": Avro's word for a boolean.
inline std::string_view JSONKind(Element e) { return json::KindName(e, "boolean"); }

// Why a decode failed, and where: the path is collected as the failure unwinds.
struct DecodeFailure {
  std::vector<std::string> path;  // innermost segment first
  std::string what;
};

// Gives the decoded default of a field whose default_value is not yet filled (while a codec is
// being built, defaults may refer to each other). Returns nullptr with `fail` set on failure.
class DefaultResolver {
 public:
  virtual ~DefaultResolver() = default;
  virtual const Value* Resolve(const Field& f, DecodeFailure& fail, int depth) = 0;
};

struct DecodeOptions {
  // Default values in a schema write a union as its first branch's value, without the wrapper.
  bool default_mode = false;
  DefaultResolver* resolver = nullptr;
  // The parse the value comes from, when it may hold numbers beyond 64 bits: a double or float
  // takes the nearest double, an int or long refuses them as out of range.
  const json::Parser* parse = nullptr;
};

// Decodes `e` as the Avro JSON encoding of type `n` into `out`. `depth` counts the levels
// already entered; past kMaxDepth the value is refused.
bool Decode(const Node& n, Element e, Value& out, const DecodeOptions& o, DecodeFailure& fail,
            int depth);

// "field "a.b[2]": what", or "document: what" when the path is empty.
std::string FailureText(const DecodeFailure& f);

}  // namespace norvask::avro::detail
