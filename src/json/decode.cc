#include "json/decode.h"

#include <simdjson.h>

#include <vector>

#include "json/reader.h"

namespace norvask::json {
namespace {

using simdjson::dom::element_type;

std::string_view kindOf(element_type t) {
  switch (t) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "bool";
    case element_type::NULL_VALUE: return "null";
    default: return "number";
  }
}

// The exact text of the value of the `ordinal`-th key of the top-level object, without the blanks
// that follow it. The text is known to be a well-formed object.
Result<std::string_view> rawMember(const simdjson::padded_string& padded, size_t ordinal) {
  thread_local simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  auto fail = [](simdjson::error_code e) {
    return Fail(std::string("json: syntax error: ") + simdjson::error_message(e));
  };
  if (auto e = parser.iterate(padded).get(doc); e) return fail(e);
  simdjson::ondemand::object obj;
  if (auto e = doc.get_object().get(obj); e) return fail(e);
  size_t i = 0;
  for (auto field : obj) {
    simdjson::ondemand::value v;
    if (auto e = field.value().get(v); e) return fail(e);
    if (i++ != ordinal) continue;
    simdjson::ondemand::json_type t;
    if (auto e = v.type().get(t); e) return fail(e);
    std::string_view raw;
    simdjson::error_code e = simdjson::SUCCESS;
    if (t == simdjson::ondemand::json_type::object) {
      simdjson::ondemand::object o;
      e = v.get_object().get(o);
      if (!e) e = o.raw_json().get(raw);
    } else if (t == simdjson::ondemand::json_type::array) {
      simdjson::ondemand::array a;
      e = v.get_array().get(a);
      if (!e) e = a.raw_json().get(raw);
    } else {
      raw = v.raw_json_token();
    }
    if (e) return fail(e);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\t' ||
                            raw.back() == '\r')) {
      raw.remove_suffix(1);
    }
    return raw;
  }
  return Fail("json: member not found");
}

}  // namespace

Result<bool> DecodeObject(std::string_view text, std::string_view type_name,
                          std::initializer_list<FieldRef> fields) {
  thread_local Parser parser;
  auto root = parser.Parse(text);
  if (!root) return std::unexpected(root.error());
  if (root->is_null()) return false;
  if (!root->is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type {}",
                            kindOf(root->type()), type_name));
  }
  // Which member feeds each raw field: the last one that selects it.
  std::vector<int64_t> raw_member(fields.size(), -1);
  bool any_raw = false;
  size_t ordinal = 0;
  for (auto [key, value] : simdjson::dom::object(*root)) {
    const size_t at = ordinal++;
    int match = -1;
    int i = 0;
    for (const FieldRef& f : fields) {  // the exact name first
      if (f.name == key) {
        match = i;
        break;
      }
      ++i;
    }
    if (match < 0) {
      i = 0;
      for (const FieldRef& f : fields) {
        if (EqualFold(f.name, key)) {
          match = i;
          break;
        }
        ++i;
      }
    }
    if (match < 0) continue;
    const FieldRef& f = *(fields.begin() + match);
    const std::string where = fmt::format("{}.{}", type_name.substr(type_name.find('.') + 1),
                                          f.name);
    if (f.kind == FieldRef::Kind::Raw) {
      raw_member[match] = static_cast<int64_t>(at);
      any_raw = true;
      continue;
    }
    if (value.is_null()) continue;
    switch (f.kind) {
      case FieldRef::Kind::String: {
        auto v = ReadString(value, where);
        if (!v) return std::unexpected(v.error());
        *static_cast<std::string*>(f.out) = std::move(*v);
        break;
      }
      case FieldRef::Kind::Int64: {
        auto v = ReadInt64(value, where);
        if (!v) return std::unexpected(v.error());
        *static_cast<int64_t*>(f.out) = *v;
        break;
      }
      case FieldRef::Kind::Uint64: {
        auto v = ReadUint64(value, where);
        if (!v) return std::unexpected(v.error());
        *static_cast<uint64_t*>(f.out) = *v;
        break;
      }
      case FieldRef::Kind::Bool: {
        auto v = ReadBool(value, where);
        if (!v) return std::unexpected(v.error());
        *static_cast<bool*>(f.out) = *v;
        break;
      }
      case FieldRef::Kind::Bytes: {
        auto v = ReadBytes(value, where);
        if (!v) return std::unexpected(v.error());
        *static_cast<std::string*>(f.out) = std::move(*v);
        break;
      }
      case FieldRef::Kind::Raw: break;
    }
  }
  if (any_raw) {
    const simdjson::padded_string padded(text);
    size_t i = 0;
    for (const FieldRef& f : fields) {
      if (raw_member[i] >= 0) {
        auto raw = rawMember(padded, static_cast<size_t>(raw_member[i]));
        if (!raw) return std::unexpected(raw.error());
        static_cast<std::string*>(f.out)->assign(*raw);
      }
      ++i;
    }
  }
  return true;
}

}  // namespace norvask::json
