// Decoding a JSON object into named fields with Go's encoding/json rules, the one way every
// transaction envelope and body is read: a key selects a field by exact name, else without regard
// to letter case; keys that select no field are ignored; a later key for the same field wins;
// null leaves a field as it is (a raw field then holds the text null); a value of the wrong kind
// fails the whole decode. Raw fields keep the exact text of their value, byte for byte.
//
// Thread-safety: every call works on its own parser state (one per thread). The parse behind an
// element handed out stays valid until the calling thread's next decode from text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/reader.h"

namespace norvask::json {

// One field of the record being decoded, and where its value goes.
struct FieldRef {
  enum class Kind { String, Int64, Uint64, Double, Bool, Raw, RawView, Bytes, StringList };

  static FieldRef String(std::string_view name, std::string* out) {
    return {name, Kind::String, out};
  }
  static FieldRef Int64(std::string_view name, int64_t* out) { return {name, Kind::Int64, out}; }
  static FieldRef Uint64(std::string_view name, uint64_t* out) {
    return {name, Kind::Uint64, out};
  }
  static FieldRef Double(std::string_view name, double* out) { return {name, Kind::Double, out}; }
  static FieldRef Bool(std::string_view name, bool* out) { return {name, Kind::Bool, out}; }
  // The exact text of the value (Go's json.RawMessage); "null" for null. With `element`, also the
  // parsed value, valid as long as the element the decode started from.
  static FieldRef Raw(std::string_view name, std::string* out, Element* element = nullptr) {
    return {name, Kind::Raw, out, element};
  }
  // Raw, as a view into the decoded text rather than a copy: valid as long as that text.
  static FieldRef RawView(std::string_view name, std::string_view* out,
                          Element* element = nullptr) {
    return {name, Kind::RawView, out, element};
  }
  // A base64 string (standard alphabet, padded) decoded to bytes (Go's []byte).
  static FieldRef Bytes(std::string_view name, std::string* out) {
    return {name, Kind::Bytes, out};
  }

  // A list of strings (Go's []string): null empties it, a null entry is the empty string.
  static FieldRef StringList(std::string_view name, std::vector<std::string>* out) {
    return {name, Kind::StringList, out};
  }

  std::string_view name;
  Kind kind;
  void* out;
  Element* element = nullptr;
};

// Decodes `text` into `fields`. `type_name` is the Go-style type named in errors (for example
// "app.TxInfo"). Returns true for an object, false for the text null (nothing assigned); any other
// top-level value, a syntax error or a value of the wrong kind is an error.
Result<bool> DecodeObject(std::string_view text, std::string_view type_name,
                          std::initializer_list<FieldRef> fields);
// The same for a value already parsed: `root` must be the parse of exactly `text`.
Result<bool> DecodeObject(std::string_view text, const Element* parsed, std::string_view type_name,
                          std::initializer_list<FieldRef> fields);
// `parsed`, when given, is the parse of exactly `text`.
Result<bool> DecodeObject(Element root, std::string_view text, std::string_view type_name,
                          std::initializer_list<FieldRef> fields);

}  // namespace norvask::json
