#include "json/decode.h"

#include <simdjson.h>

#include <cstring>
#include <vector>

#include "json/reader.h"

namespace norvask::json {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Skips a string whose opening quote is at `p`; returns the position after its closing quote.
// The text is known to be valid JSON, so only the quote and backslash matter.
const char* skipString(const char* p, const char* end) {
  ++p;
  while (true) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    if (q == nullptr) return end;
    size_t backslashes = 0;
    for (const char* b = q; b > p && b[-1] == '\\'; --b) ++backslashes;
    if (backslashes % 2 == 0) return q + 1;
    p = q + 1;
  }
}

// Skips the value that starts at `p` (valid JSON, no leading blanks).
const char* skipValue(const char* p, const char* end) {
  if (*p == '"') return skipString(p, end);
  if (*p != '{' && *p != '[') {
    while (p < end && *p != ',' && *p != '}' && *p != ']' && !isBlank(*p)) ++p;
    return p;
  }
  int depth = 0;
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      p = skipString(p, end);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return p + 1;
    }
    ++p;
  }
  return end;
}

// The exact text of the value of member `ordinal` (of `count`) of a top-level object. The text is
// known to be a well-formed JSON object, which is what lets a plain scan find the extents; the
// last member's value runs to the object's closing brace, so it is never scanned through.
std::string_view memberValue(std::string_view text, size_t ordinal, size_t count) {
  const char* p = text.data();
  const char* end = p + text.size();
  auto blanks = [&] {
    while (p < end && isBlank(*p)) ++p;
  };
  blanks();
  if (p == end || *p != '{') return {};
  ++p;
  for (size_t i = 0;; ++i) {
    blanks();
    if (p == end || *p == '}') return {};
    p = skipString(p, end);  // the key
    blanks();
    ++p;  // ':'
    blanks();
    const char* start = p;
    if (i == ordinal && i + 1 == count) {
      const char* e = end;
      while (e > start && isBlank(e[-1])) --e;
      --e;  // the object's closing brace
      while (e > start && isBlank(e[-1])) --e;
      return {start, static_cast<size_t>(e - start)};
    }
    p = skipValue(p, end);
    if (i == ordinal) return {start, static_cast<size_t>(p - start)};
    blanks();
    if (p < end && *p == ',') ++p;
  }
}

}  // namespace

Result<bool> DecodeObject(std::string_view text, std::string_view type_name,
                          std::initializer_list<FieldRef> fields) {
  thread_local Parser parser;
  auto root = parser.Parse(text);
  if (!root) return std::unexpected(root.error());
  return DecodeObject(*root, text, type_name, fields);
}

Result<bool> DecodeObject(std::string_view text, const Element* parsed, std::string_view type_name,
                          std::initializer_list<FieldRef> fields) {
  if (parsed != nullptr) return DecodeObject(*parsed, text, type_name, fields);
  return DecodeObject(text, type_name, fields);
}

Result<bool> DecodeObject(Element root, std::string_view text, std::string_view type_name,
                          std::initializer_list<FieldRef> fields) {
  if (root.is_null()) return false;
  if (!root.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type {}",
                            KindName(root), type_name));
  }
  const simdjson::dom::object obj(root);
  // Which member feeds each raw field: the last one that selects it.
  int64_t raw_member[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  if (fields.size() > std::size(raw_member)) return Fail("json: too many fields to decode");
  bool any_raw = false;
  size_t ordinal = 0;
  for (auto [key, value] : obj) {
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
    // Named in errors only: "TxInfo.type" for type app.TxInfo.
    auto where = [&] {
      return fmt::format("{}.{}", type_name.substr(type_name.find('.') + 1), f.name);
    };
    if (f.kind == FieldRef::Kind::Raw || f.kind == FieldRef::Kind::RawView) {
      raw_member[match] = static_cast<int64_t>(at);
      any_raw = true;
      if (f.element != nullptr) *f.element = value;
      continue;
    }
    if (value.is_null()) {
      if (f.kind == FieldRef::Kind::StringList) static_cast<std::vector<std::string>*>(f.out)->clear();
      continue;
    }
    switch (f.kind) {
      case FieldRef::Kind::String: {
        std::string_view direct;
        if (value.get_string().get(direct) == simdjson::SUCCESS) {
          static_cast<std::string*>(f.out)->assign(direct);
          break;
        }
        auto v = ReadString(value, where());
        if (!v) return std::unexpected(v.error());
        *static_cast<std::string*>(f.out) = std::move(*v);
        break;
      }
      case FieldRef::Kind::Int64: {
        auto v = ReadInt64(value, where());
        if (!v) return std::unexpected(v.error());
        *static_cast<int64_t*>(f.out) = *v;
        break;
      }
      case FieldRef::Kind::Uint64: {
        auto v = ReadUint64(value, where());
        if (!v) return std::unexpected(v.error());
        *static_cast<uint64_t*>(f.out) = *v;
        break;
      }
      case FieldRef::Kind::Double: {
        auto v = ReadDouble(value, where());
        if (!v) return std::unexpected(v.error());
        *static_cast<double*>(f.out) = *v;
        break;
      }
      case FieldRef::Kind::Bool: {
        auto v = ReadBool(value, where());
        if (!v) return std::unexpected(v.error());
        *static_cast<bool*>(f.out) = *v;
        break;
      }
      case FieldRef::Kind::Bytes: {
        auto v = ReadBytes(value, where());
        if (!v) return std::unexpected(v.error());
        *static_cast<std::string*>(f.out) = std::move(*v);
        break;
      }
      case FieldRef::Kind::StringList: {
        auto v = ReadStringList(value, where());
        if (!v) return std::unexpected(v.error());
        *static_cast<std::vector<std::string>*>(f.out) = std::move(*v);
        break;
      }
      case FieldRef::Kind::Raw:
      case FieldRef::Kind::RawView: break;
    }
  }
  if (any_raw) {
    size_t i = 0;
    for (const FieldRef& f : fields) {
      const int64_t at = raw_member[i++];
      if (at < 0) continue;
      const std::string_view value = memberValue(text, static_cast<size_t>(at), obj.size());
      if (f.kind == FieldRef::Kind::RawView) {
        *static_cast<std::string_view*>(f.out) = value;
      } else {
        static_cast<std::string*>(f.out)->assign(value);
      }
    }
  }
  return true;
}

}  // namespace norvask::json
