/*
 * Builds JSON text by appending to a single string. Value methods go through beforeValue, which
 * decides from a stack of per-container flags whether a comma is due. Key goes through it too,
 * then marks that the next value belongs to it and takes no comma. Callers must balance each Begin
 * with its End and follow each key with one value.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/base64.h"
#include "base/utf8.h"

namespace norvask::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that go out as they are: printable ASCII except the quote, the backslash and
// the three characters that matter to HTML.
bool isSafeASCII(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

}  // namespace

// Bytes from start up to i are pending and need no escape; flush copies them in one append before
// each escape and at the end.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (isSafeASCII(b)) {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Covers the remaining control bytes and the HTML characters: '<' is 0x3c, so its two
          // digits are 3 and c.
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // Width 1 marks an invalid byte. A genuine U+FFFD in the text is three bytes wide and is
    // copied unchanged.
    if (d.rune == kRuneError && d.width == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators are valid JSON but end lines in JavaScript source.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush();
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  flush();
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string FormatFloat(double v) {
  std::string out = FormatShortest(v, -6, 21);
  // Go's JSON drops the leading zero of a one-digit negative exponent ("1e-07" -> "1e-7").
  const size_t n = out.size();
  if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  return out;
}

// For {"a":1,"b":2}, the first key clears the object's flag, 1 consumes after_key_, and the second
// key finds the flag cleared and writes the comma. At top level the stack is empty, so no comma is
// written.
void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  // The longest int64 text is 20 characters with its sign, so to_chars always has room.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  if (!std::isfinite(v)) {
    if (!err_) {
      const char* text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
      err_ = Error(std::string("json: unsupported value: ") + text);
    }
    // Writing null keeps the text well formed, so a caller learns of the failure only through Err.
    return Null();
  }
  beforeValue();
  out_ += FormatFloat(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Bytes(std::string_view b) {
  // Null calls beforeValue itself; calling it before this check would place the comma twice.
  if (b.empty()) return Null();
  beforeValue();
  out_ += '"';
  AppendBase64Std(out_, b);
  out_ += '"';
  return *this;
}

Writer& Writer::Time(const norvask::Time& t) { return String(FormatRFC3339Nano(t)); }

Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

}  // namespace norvask::json
