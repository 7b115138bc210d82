// A value decoded from the Avro JSON encoding: null, boolean, int (32-bit), long (64-bit), double
// (float and double), bytes (bytes and fixed), string (string and enum), list (array) and map
// (map, record and the one-entry wrapper of a non-null union branch). Maps keep their keys in
// ascending byte order, which is the order JSON output needs. A plain value: copyable, movable,
// thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/writer.h"

namespace norvask::avro {

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, Long, Double, Bytes, String, List, Map };

  // A byte string, kept apart from text so that it is written as base64.
  struct Bytes {
    std::string data;
    bool operator==(const Bytes&) const = default;
  };
  using List = std::vector<Value>;
  // Transparent comparison: look-ups take a string_view without building a string.
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;  // null
  explicit Value(std::nullptr_t) {}
  explicit Value(bool b) : v_(b) {}
  explicit Value(int32_t i) : v_(i) {}
  explicit Value(int64_t l) : v_(l) {}
  explicit Value(double d) : v_(d) {}
  explicit Value(Bytes b) : v_(std::move(b)) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(std::string_view s) : v_(std::string(s)) {}
  explicit Value(const char* s) : v_(std::string(s)) {}
  explicit Value(List l) : v_(std::move(l)) {}
  explicit Value(Map m) : v_(std::move(m)) {}

  static Value MakeBytes(std::string data) { return Value(Bytes{std::move(data)}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsInt() const { return kind() == Kind::Int; }
  bool IsLong() const { return kind() == Kind::Long; }
  bool IsDouble() const { return kind() == Kind::Double; }
  bool IsBytes() const { return kind() == Kind::Bytes; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsList() const { return kind() == Kind::List; }
  bool IsMap() const { return kind() == Kind::Map; }

  // Each accessor gives the zero value (false, 0, empty) when the value is of another kind.
  bool AsBool() const { return get<bool>(false); }
  int32_t AsInt() const { return get<int32_t>(0); }
  int64_t AsLong() const { return get<int64_t>(0); }
  double AsDouble() const { return get<double>(0); }
  const std::string& AsBytes() const;
  const std::string& AsString() const;
  const List& AsList() const;
  const Map& AsMap() const;
  // Mutable access; the value becomes an empty one of that kind when it is of another kind.
  List& MutableList();
  Map& MutableMap();

  // The entry `key` of a map, or nullptr (also when the value is not a map).
  const Value* Find(std::string_view key) const;

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  template <class T>
  T get(T zero) const {
    const T* p = std::get_if<T>(&v_);
    return p ? *p : zero;
  }

  // The order of the alternatives is the order of Kind.
  std::variant<std::monostate, bool, int32_t, int64_t, double, Bytes, std::string, List, Map> v_;
};

// Name of a kind for messages: "null", "boolean", "int", "long", "double", "bytes", "string",
// "array", "map".
std::string_view KindName(Value::Kind k);

// Writes `v` as Go's encoding/json writes the equivalent Go value: maps with sorted keys, bytes as
// padded base64 (null when empty), doubles in Go's shortest form (NaN and infinities make the
// writer record an error).
void WriteJSON(const Value& v, json::Writer& w);

// The compact JSON text of `v` (see WriteJSON); NaN or an infinity fails.
Result<std::string> ToJSON(const Value& v);

}  // namespace norvask::avro
