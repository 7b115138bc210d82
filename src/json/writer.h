// Compact JSON output with Go's encoding/json conventions: strings escaped as Go escapes them
// (<, >, & as \u003c \u003e \u0026; U+2028/U+2029 escaped; invalid UTF-8 as \ufffd), floats in
// Go's shortest form, byte strings as padded standard base64 (null when empty), times as RFC 3339
// with nanoseconds. Commas and colons are placed automatically. Callers write record fields in
// declaration order and map keys in ascending byte order. Not thread-safe; one writer per use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gotext.h"

namespace norvask::json {

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // NaN and infinities cannot be written: the writer records an error (see `Err`) and writes null.
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Padded standard base64, or null when `b` is empty (Go's []byte).
  Writer& Bytes(std::string_view b);
  Writer& Time(const norvask::Time& t);
  // An already encoded JSON value, copied as is.
  Writer& Raw(std::string_view json);

  // The first error met ("json: unsupported value: NaN"), if any.
  const std::optional<Error>& Err() const { return err_; }
  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
  std::optional<Error> err_;
};

// The JSON string literal of `s`, quotes included, with Go's escaping.
std::string Quote(std::string_view s);
// Appends the quoted literal to `out`.
void AppendQuoted(std::string& out, std::string_view s);
// Go's strconv.FormatFloat(v, 'g'-like JSON form): shortest repr; plain notation for
// 1e-6 <= |v| < 1e21, otherwise exponent form such as 1e+21 or 1e-7 (Go's encoder drops the
// leading zero of a one-digit negative exponent; 1e+21 keeps its two digits). Finite values only.
std::string FormatFloat(double v);

}  // namespace norvask::json
