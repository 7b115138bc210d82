#include "api/binding.h"

#include <fmt/format.h>

#include <limits>

#include "base/gotext.h"
#include "json/decode.h"
#include "json/reader.h"

namespace norvask::api {

Status ValidateRequired(std::initializer_list<RequiredRule> rules) {
  std::string text;
  for (const RequiredRule& r : rules) {
    if (r.present) continue;
    if (!text.empty()) text += '\n';
    text += fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the 'required' tag",
                        r.record, r.field, r.field);
  }
  if (text.empty()) return {};
  return Fail(std::move(text));
}

Status BindJSON(std::string_view body, std::string_view type_name,
                std::initializer_list<json::FieldRef> fields) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("EOF");
  // Numbers beyond 64 bits are valid JSON: a raw field (a document) keeps them as written, for
  // the ledger to read by the schema's types; a typed field refuses them as it would any number
  // it cannot hold.
  thread_local json::Parser parser;
  auto root = parser.ParseWithBigNumbers(body);
  if (!root) return std::unexpected(root.error());
  auto decoded = json::DecodeObject(*root, body, type_name, fields);
  if (!decoded) return std::unexpected(decoded.error());
  return {};
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component unescaping; false on a "%" not followed by two hex digits.
bool unescapeQuery(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char ch = in[i];
    if (ch == '+') {
      out += ' ';
    } else if (ch == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += ch;
    }
  }
  return true;
}

}  // namespace

QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues values;
  std::string key, value;
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    const std::string_view k = pair.substr(0, eq);
    const std::string_view v =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!unescapeQuery(k, key) || !unescapeQuery(v, value)) continue;
    values[key].push_back(value);
  }
  return values;
}

Result<int64_t> ParseFormInt64(std::string_view value) {
  if (value.empty()) return 0;
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("strconv.ParseInt: parsing {}: {}", GoQuote(value), why));
  };
  std::string_view digits = value;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  // The magnitude is read as an unsigned 64-bit number first: an invalid character after it
  // has overflowed 64 bits is a range error, before it a syntax error.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return fail("invalid syntax");
    if (n > kMax / 10) return fail("value out of range");
    const uint64_t shifted = n * 10;
    n = shifted + static_cast<uint64_t>(ch - '0');
    if (n < shifted) return fail("value out of range");
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the smallest int64
  if (negative ? n > kLimit : n >= kLimit) return fail("value out of range");
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

Result<bool> ParseFormBool(std::string_view value) {
  if (value.empty()) return false;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == f) return false;
  }
  return Fail(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", GoQuote(value)));
}

}  // namespace norvask::api
