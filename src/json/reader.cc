#include "json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/unicode_case.h"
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

// The parser of this thread whose last parse holds big numbers, whose stand-ins numberText shows
// as written.
thread_local const Parser* bigNumbersParser = nullptr;

// The number as text, with a fraction kept visible so "1.0" does not read as an integer.
std::string numberText(Element e) {
  if (bigNumbersParser != nullptr) {
    if (const BigNumber* big = bigNumbersParser->BigNumberOf(e)) return big->Shown();
  }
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

std::unexpected<Error> syntaxError(simdjson::error_code err) {
  return Fail(std::string("json: syntax error: ") + simdjson::error_message(err));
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
// sign alike), by the node's own case table: the answer never depends on the host's locales.
char32_t foldRune(char32_t r) { return FoldRune(r); }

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

Parser::~Parser() {
  if (bigNumbersParser == this) bigNumbersParser = nullptr;
}

Result<Element> Parser::Parse(std::string_view text) {
  if (bigNumbersParser == this) bigNumbersParser = nullptr;
  big_.clear();
  Element e;
  last_error_ = parser_.parse(text.data(), text.size(), true).get(e);
  if (last_error_ != simdjson::SUCCESS) return syntaxError(last_error_);
  return e;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the JSON number literal at the start of `s`; 0 when none starts there.
size_t numberLength(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// Whether a fraction or exponent literal that from_chars finds out of range is too large for a
// double (rather than too small, which simdjson and Go read as zero): its leading digit stands
// for 10^0 or more.
bool beyondDouble(std::string_view lit) {
  size_t i = lit[0] == '-' ? 1 : 0;
  int64_t int_digits = 0, at = 0, lead = -1;
  for (; i < lit.size() && isDigit(lit[i]); ++i, ++at, ++int_digits) {
    if (lead < 0 && lit[i] != '0') lead = at;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && isDigit(lit[i]); ++i, ++at) {
      if (lead < 0 && lit[i] != '0') lead = at;
    }
  }
  if (lead < 0) return false;  // zero
  int64_t exp = 0;
  bool negative_exp = false;
  if (i < lit.size()) {  // 'e' or 'E'
    ++i;
    if (lit[i] == '+' || lit[i] == '-') negative_exp = lit[i++] == '-';
    for (; i < lit.size(); ++i) exp = std::min<int64_t>(exp * 10 + (lit[i] - '0'), 1'000'000'000);
  }
  return int_digits - 1 - lead + (negative_exp ? -exp : exp) >= 0;
}

// The literal as a big number, when it is one.
std::optional<BigNumber> bigNumber(std::string_view lit, size_t offset) {
  const bool negative = lit[0] == '-';
  const bool integer = lit.find_first_of(".eE") == std::string_view::npos;
  const double inf = negative ? -std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::infinity();
  double value = 0;
  const auto parsed = std::from_chars(lit.data(), lit.data() + lit.size(), value);
  if (integer) {
    const std::string_view magnitude = lit.substr(negative ? 1 : 0);
    uint64_t m = 0;
    const auto fit = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), m);
    if (fit.ec == std::errc() && (!negative || m <= uint64_t{1} << 63)) return std::nullopt;
    if (parsed.ec != std::errc()) value = inf;  // a whole number is never too small
  } else {
    if (parsed.ec == std::errc() || !beyondDouble(lit)) return std::nullopt;
    value = inf;
  }
  return BigNumber{offset, std::string(lit), value, integer};
}

// The stand-in double of bit pattern `bits` (a positive subnormal) as JSON that reads back to it.
std::string standInText(uint64_t bits) { return fmt::format("{}", std::bit_cast<double>(bits)); }

constexpr uint64_t kSubnormalEnd = uint64_t{1} << 52;  // bit patterns below are 0 and subnormals

// The first of `count` consecutive subnormal bit patterns (above 0) that `taken` holds none of.
uint64_t freeRun(std::vector<uint64_t> taken, size_t count) {
  std::sort(taken.begin(), taken.end());
  uint64_t first = 1;
  for (uint64_t t : taken) {
    if (t < first) continue;
    if (t >= first + count) break;
    first = t + 1;
  }
  return first;
}

}  // namespace

std::string BigNumber::Shown() const {
  constexpr size_t kShown = 40;
  if (text.size() <= kShown) return text;
  return fmt::format("{}... ({} characters)", std::string_view(text).substr(0, kShown),
                     text.size());
}

std::vector<BigNumber> FindBigNumbers(std::string_view text) {
  std::vector<BigNumber> found;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {  // skip the string, escapes included
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !isDigit(c)) {
      ++i;
      continue;
    }
    // The whole run of number characters; a literal that is not all of it is malformed.
    size_t end = i;
    while (end < text.size() && (isDigit(text[end]) || text[end] == '-' || text[end] == '+' ||
                                 text[end] == '.' || text[end] == 'e' || text[end] == 'E')) {
      ++end;
    }
    const std::string_view run = text.substr(i, end - i);
    if (numberLength(run) == run.size()) {
      if (auto big = bigNumber(run, i)) found.push_back(std::move(*big));
    }
    i = end;
  }
  return found;
}

simdjson::error_code Parser::parseStandIns(std::string_view text, uint64_t first, Element& out) {
  first_stand_in_ = first;
  patched_.clear();
  patched_.reserve(text.size() + big_.size() * 24);
  size_t at = 0;
  for (size_t i = 0; i < big_.size(); ++i) {
    patched_.append(text.substr(at, big_[i].offset - at));
    patched_.append(standInText(first + i));
    at = big_[i].offset + big_[i].text.size();
  }
  patched_.append(text.substr(at));
  return parser_.parse(patched_.data(), patched_.size(), true).get(out);
}

Result<Element> Parser::ParseWithBigNumbers(std::string_view text) {
  Result<Element> plain = Parse(text);
  if (plain || last_error_ != simdjson::NUMBER_ERROR) return plain;
  big_ = FindBigNumbers(text);
  if (big_.empty() || big_.size() >= kSubnormalEnd / 2) {
    big_.clear();
    return plain;
  }
  // Stand-ins are the smallest positive doubles, k times 2^-1074, which no one writes. Should the
  // text hold one anyway, the second try takes a run of them that no number of the text has.
  uint64_t first = 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Element root;
    last_error_ = parseStandIns(text, first, root);
    if (last_error_ != simdjson::SUCCESS) break;
    std::vector<uint32_t> seen(big_.size(), 0);
    std::vector<uint64_t> taken;  // every subnormal of the parse, by bit pattern
    std::vector<Element> todo{root};
    while (!todo.empty()) {
      const Element e = todo.back();
      todo.pop_back();
      switch (e.type()) {
        case element_type::ARRAY:
          for (Element item : simdjson::dom::array(e)) todo.push_back(item);
          break;
        case element_type::OBJECT:
          for (auto [key, value] : simdjson::dom::object(e)) todo.push_back(value);
          break;
        case element_type::DOUBLE: {
          const auto bits = std::bit_cast<uint64_t>(as<double>(e));
          if (bits == 0 || bits >= kSubnormalEnd) break;
          taken.push_back(bits);
          if (bits >= first && bits - first < big_.size()) ++seen[bits - first];
          break;
        }
        default: break;
      }
    }
    if (std::all_of(seen.begin(), seen.end(), [](uint32_t n) { return n == 1; })) {
      bigNumbersParser = this;
      return root;
    }
    first = freeRun(std::move(taken), big_.size());
    if (first + big_.size() > kSubnormalEnd) break;
  }
  big_.clear();
  if (last_error_ == simdjson::SUCCESS) last_error_ = simdjson::NUMBER_ERROR;
  return syntaxError(last_error_);
}

const BigNumber* Parser::BigNumberOf(Element e) const {
  if (big_.empty() || e.type() != element_type::DOUBLE) return nullptr;
  const auto bits = std::bit_cast<uint64_t>(as<double>(e));
  if (bits < first_stand_in_ || bits - first_stand_in_ >= big_.size()) return nullptr;
  return &big_[bits - first_stand_in_];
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
