#include "json/reader.h"

#include <locale.h>
#include <wctype.h>

#include <string>

#include "base/base64.h"
#include "base/utf8.h"
#include "json/writer.h"

namespace norvask::json {

namespace {

using simdjson::dom::element_type;

// The value of an element already known to be of kind T. The error-code form is used so that
// nothing can throw.
template <class T>
T as(Element e) {
  T v{};
  if (e.get(v) != simdjson::SUCCESS) return T{};
  return v;
}

// The number as text, with a fraction kept visible so "1.0" does not read as an integer.
std::string numberText(Element e) {
  switch (e.type()) {
    case element_type::INT64: return std::to_string(as<int64_t>(e));
    case element_type::UINT64: return std::to_string(as<uint64_t>(e));
    default: {
      std::string s = FormatFloat(as<double>(e));
      if (s.find_first_of(".e") == std::string::npos) s += ".0";
      return s;
    }
  }
}

std::unexpected<Error> typeError(std::string_view what, std::string_view where,
                                 std::string_view type) {
  std::string msg = "json: cannot unmarshal ";
  msg += what;
  if (where.empty()) {
    msg += " into Go value of type ";
  } else {
    msg += " into Go struct field ";
    msg += where;
    msg += " of type ";
  }
  msg += type;
  return Fail(std::move(msg));
}

// Folds a rune so that runes equal without regard to case compare equal (K, k and the Kelvin
// sign alike). The C.UTF-8 locale gives the Unicode case mappings; without it only ASCII folds.
char32_t foldRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return r;
  const auto w = static_cast<wint_t>(r);
  return static_cast<char32_t>(towlower_l(towupper_l(w, utf8), utf8));
}

}  // namespace

std::string_view KindName(Element e, std::string_view bool_word) {
  switch (e.type()) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "number";
    case element_type::STRING: return "string";
    case element_type::BOOL: return bool_word;
    case element_type::NULL_VALUE: return "null";
  }
  return "value";
}

std::string_view KindName(simdjson::ondemand::json_type t) {
  using simdjson::ondemand::json_type;
  switch (t) {
    case json_type::array: return "array";
    case json_type::object: return "object";
    case json_type::number: return "number";
    case json_type::string: return "string";
    case json_type::boolean: return "bool";
    case json_type::null: return "null";
  }
  return "value";
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const DecodedRune ra = DecodeRune(a), rb = DecodeRune(b);
    const bool invalid_a = ra.rune == kRuneError && ra.width == 1;
    const bool invalid_b = rb.rune == kRuneError && rb.width == 1;
    if (invalid_a || invalid_b) {
      if (!(invalid_a && invalid_b && a[0] == b[0])) return false;
    } else if (ra.rune != rb.rune && foldRune(ra.rune) != foldRune(rb.rune)) {
      return false;
    }
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
  }
  return a.empty() && b.empty();
}

Result<Element> Parser::Parse(std::string_view text) {
  Element e;
  if (auto err = parser_.parse(text.data(), text.size(), true).get(e); err) {
    return Fail(std::string("json: syntax error: ") + simdjson::error_message(err));
  }
  return e;
}

int MatchField(std::string_view key, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (std::string_view name : names) {
    if (name == key) return i;
    ++i;
  }
  i = 0;
  for (std::string_view name : names) {
    if (EqualFold(name, key)) return i;
    ++i;
  }
  return -1;
}

Result<int64_t> ReadInt64(Element e, std::string_view where) {
  switch (e.type()) {
    case element_type::NULL_VALUE: return 0;
    case element_type::INT64: return as<int64_t>(e);
    case element_type::UINT64:  // above the int64 range
    case element_type::DOUBLE: return typeError("number " + numberText(e), where, "int64");
    default: return typeError(KindName(e), where, "int64");
  }
}

Result<uint64_t> ReadUint64(Element e, std::string_view where) {
  switch (e.type()) {
    case element_type::NULL_VALUE: return 0;
    case element_type::UINT64: return as<uint64_t>(e);
    case element_type::INT64: {
      const int64_t v = as<int64_t>(e);
      if (v < 0) return typeError("number " + numberText(e), where, "uint64");
      return static_cast<uint64_t>(v);
    }
    case element_type::DOUBLE: return typeError("number " + numberText(e), where, "uint64");
    default: return typeError(KindName(e), where, "uint64");
  }
}

Result<double> ReadDouble(Element e, std::string_view where) {
  switch (e.type()) {
    case element_type::NULL_VALUE: return 0.0;
    case element_type::INT64: return static_cast<double>(as<int64_t>(e));
    case element_type::UINT64: return static_cast<double>(as<uint64_t>(e));
    case element_type::DOUBLE: return as<double>(e);
    default: return typeError(KindName(e), where, "float64");
  }
}

Result<bool> ReadBool(Element e, std::string_view where) {
  switch (e.type()) {
    case element_type::NULL_VALUE: return false;
    case element_type::BOOL: return as<bool>(e);
    default: return typeError(KindName(e), where, "bool");
  }
}

Result<std::string> ReadString(Element e, std::string_view where) {
  switch (e.type()) {
    case element_type::NULL_VALUE: return std::string();
    case element_type::STRING: return std::string(as<std::string_view>(e));
    default: return typeError(KindName(e), where, "string");
  }
}

Result<std::vector<std::string>> ReadStringList(Element e, std::string_view where) {
  std::vector<std::string> list;
  if (e.is_null()) return list;
  if (!e.is_array()) return typeError(KindName(e), where, "[]string");
  for (Element entry : simdjson::dom::array(e)) {
    auto v = ReadString(entry, where);
    if (!v) return std::unexpected(v.error());
    list.push_back(std::move(*v));
  }
  return list;
}

Result<std::string> ReadBytes(Element e, std::string_view where) {
  if (e.type() == element_type::NULL_VALUE) return std::string();
  if (e.type() != element_type::STRING) return typeError(KindName(e), where, "[]uint8");
  // Line breaks are skipped, as Go's decoder skips them.
  auto out = DecodeBase64Std(as<std::string_view>(e), "\r\n");
  if (!out) {
    std::string msg = "json: cannot decode base64";
    if (!where.empty()) msg += " of Go struct field " + std::string(where);
    msg += ": " + out.error().Message();
    return Fail(std::move(msg));
  }
  return out;
}

Result<Time> ReadTime(Element e, std::string_view where) {
  if (e.type() == element_type::NULL_VALUE) return Time{};
  if (e.type() != element_type::STRING) return typeError(KindName(e), where, "time.Time");
  auto t = ParseRFC3339(as<std::string_view>(e));
  if (!t) {
    std::string msg = "json: ";
    if (!where.empty()) msg += "Go struct field " + std::string(where) + ": ";
    return Fail(msg + t.error().Message());
  }
  return t;
}

std::string Minify(Element e) { return simdjson::minify(e); }

}  // namespace norvask::json
