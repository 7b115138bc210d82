// Avro schemas as trees of nodes, and the lenient parser used when a schema is created.
//
// A parsed `Schema` owns every node of its tree in one arena; named types are referenced by
// pointer from wherever they are used, recursively too, so a tree may contain cycles. Nodes never
// move and are immutable once the schema is returned: a Schema is safe to share between threads.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "avro/value.h"
#include "base/error.h"

namespace norvask::avro {

// Codes of the schema type table; the values are part of a message text ("schema type not
// record. get %s"), so they must not change.
enum class Type : int {
  Record = 0,
  Enum = 1,
  Array = 2,
  Map = 3,
  Union = 4,
  Fixed = 5,
  String = 6,
  Bytes = 7,
  Int = 8,
  Long = 9,
  Float = 10,
  Double = 11,
  Boolean = 12,
  Null = 13
};

// "record", "enum", ..., "null".
std::string_view TypeName(Type t);
// The primitive type that `name` names ("null", "boolean", "int", "long", "float", "double",
// "bytes", "string").
std::optional<Type> PrimitiveType(std::string_view name);

// Finds a name among a fixed list of names: a scan of lengths for short lists, a hash table for
// long ones. The names must outlive the index (they point into the node that owns it).
class NameIndex {
 public:
  // Later duplicates are ignored: the first occurrence wins.
  void Build(const std::vector<std::string_view>& names);
  // Position of `name` in the list given to Build, or -1.
  int Find(std::string_view name) const {
    if (names_.size() <= kLinearMax) {
      for (size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) return static_cast<int>(i);
      }
      return -1;
    }
    auto it = table_.find(name);
    return it == table_.end() ? -1 : it->second;
  }

 private:
  static constexpr size_t kLinearMax = 8;
  std::vector<std::string_view> names_;
  std::unordered_map<std::string_view, int> table_;
};

struct Node;

struct Field {
  std::string name;
  const Node* type = nullptr;  // never null after a successful parse
  std::string doc;
  // The exact JSON text of "default" as written (lenient parser only).
  std::optional<std::string> default_json;
  // The default decoded against the field's type (strict parser only): a union's default is held
  // as its first branch's value in the form the decoder yields.
  std::optional<Value> default_value;
  // Every key of the field object other than doc, name, size, type, items, fields, values,
  // aliases, symbols and namespace, with its exact JSON text, in the order of first appearance
  // (a repeated key keeps its last value). Lenient parser only.
  std::vector<std::pair<std::string, std::string>> attributes;

  // The JSON text of attribute `key`, or nullptr when the field has no such attribute.
  const std::string* Attribute(std::string_view key) const;
};

struct Node {
  Node() = default;
  Node(const Node&) = delete;  // name indexes point into the node
  Node& operator=(const Node&) = delete;

  Type type = Type::Null;
  std::string name;                   // full name of a record, enum or fixed; empty otherwise
  std::string doc;                    // record, enum, fixed
  std::vector<Field> fields;          // record
  const Node* items = nullptr;        // array
  const Node* values = nullptr;       // map
  std::vector<const Node*> branches;  // union
  std::vector<std::string> symbols;   // enum
  int64_t size = 0;                   // fixed

  // Position of the field named `n`, or -1 (the first one when names repeat).
  int FieldIndex(std::string_view n) const { return index.Find(n); }
  // Position of the enum symbol `s`, or -1.
  int SymbolIndex(std::string_view s) const { return index.Find(s); }
  // Position of the union branch whose type name (BranchName) is `n`, or -1.
  int BranchIndex(std::string_view n) const { return index.Find(n); }
  // Position of the union's null branch, or -1.
  int null_branch = -1;

  // Field names of a record, symbols of an enum, branch names of a union.
  NameIndex index;
};

// The name a union uses for a branch in the JSON encoding: the full name of a named type,
// otherwise the type's name ("string", "array", ...).
std::string_view BranchName(const Node& n);

namespace detail {
class SchemaBuilder;
}

// A parsed schema: the owner of all of its nodes.
class Schema {
 public:
  const Node& Root() const { return *root_; }

 private:
  friend class detail::SchemaBuilder;
  std::deque<Node> nodes_;
  const Node* root_ = nullptr;
};

// The lenient parser of schema creation. It reads the JSON form of a schema as follows: a string
// names a primitive or a named type defined earlier (looked up in the enclosing namespace, then
// without one); an array is a union; an object is read by its "type" and is the null type when it
// has none; records need a text "name" and a list "fields" and may refer to themselves; fields
// keep their extra keys as attributes. It does not check names, empty field lists, duplicates or
// defaults. The error text describes the fault; callers add their own prefix.
Result<std::shared_ptr<const Schema>> ParseSchema(std::string_view json_text);

// How deep schemas and documents may nest before they are refused, so that hostile input cannot
// exhaust the stack.
inline constexpr int kMaxDepth = 128;

}  // namespace norvask::avro
