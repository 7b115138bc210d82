/*
 * Gives typed access to the variant inside a value and turns value trees into JSON. The const
 * accessors probe with get_if, so a wrong kind throws nothing and yields a shared empty object,
 * while the mutable ones change the kind first. Serialization walks the tree recursively into one
 * writer, which gathers both the text and any error.
 */
#include "avro/value.h"

namespace norvask::avro {

namespace {
// The accessors return references, so the fallback for a wrong kind must outlive the call; a local
// would dangle.
const std::string kEmptyString;
const Value::List kEmptyList;
const Value::Map kEmptyMap;
}  // namespace

const std::string& Value::AsBytes() const {
  const Bytes* p = std::get_if<Bytes>(&v_);
  return p ? p->data : kEmptyString;
}

const std::string& Value::AsString() const {
  const std::string* p = std::get_if<std::string>(&v_);
  return p ? *p : kEmptyString;
}

const Value::List& Value::AsList() const {
  const List* p = std::get_if<List>(&v_);
  return p ? *p : kEmptyList;
}

const Value::Map& Value::AsMap() const {
  const Map* p = std::get_if<Map>(&v_);
  return p ? *p : kEmptyMap;
}

// Switching kind destroys the old content, so references taken into it dangle; a value that is
// already a list keeps its elements.
Value::List& Value::MutableList() {
  if (!IsList()) v_.emplace<List>();
  return std::get<List>(v_);
}

Value::Map& Value::MutableMap() {
  if (!IsMap()) v_.emplace<Map>();
  return std::get<Map>(v_);
}

const Value* Value::Find(std::string_view key) const {
  const Map* m = std::get_if<Map>(&v_);
  if (m == nullptr) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "boolean";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Long:
      return "long";
    case Value::Kind::Double:
      return "double";
    case Value::Kind::Bytes:
      return "bytes";
    case Value::Kind::String:
      return "string";
    case Value::Kind::List:
      return "array";
    case Value::Kind::Map:
      return "map";
  }
  return "value";
}

// Children go to the same writer between the begin and end calls: {"a": [1]} becomes BeginObject,
// Key, BeginArray, Int, EndArray, EndObject. Nothing is returned, so callers must check the
// writer's error afterwards.
void WriteJSON(const Value& v, json::Writer& w) {
  switch (v.kind()) {
    case Value::Kind::Null:
      w.Null();
      return;
    case Value::Kind::Bool:
      w.Bool(v.AsBool());
      return;
    case Value::Kind::Int:
      w.Int(v.AsInt());
      return;
    case Value::Kind::Long:
      w.Int(v.AsLong());
      return;
    case Value::Kind::Double:
      w.Double(v.AsDouble());
      return;
    case Value::Kind::Bytes:
      w.Bytes(v.AsBytes());
      return;
    case Value::Kind::String:
      w.String(v.AsString());
      return;
    case Value::Kind::List:
      w.BeginArray();
      for (const Value& e : v.AsList()) WriteJSON(e, w);
      w.EndArray();
      return;
    case Value::Kind::Map:
      w.BeginObject();
      for (const auto& [k, e] : v.AsMap()) {
        w.Key(k);
        WriteJSON(e, w);
      }
      w.EndObject();
      return;
  }
}

Result<std::string> ToJSON(const Value& v) {
  json::Writer w;
  WriteJSON(v, w);
  // A failure deep in the tree surfaces here, before the text is taken.
  if (w.Err()) return std::unexpected(*w.Err());
  return w.Take();
}

}  // namespace norvask::avro
