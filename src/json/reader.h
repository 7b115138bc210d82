// Reading JSON with Go's encoding/json rules: an object key matches a field by exact name, else
// without regard to letter case; keys that match no field are ignored; null or absent leaves the
// zero value; a value of the wrong kind fails with a message that says what and where. Built on
// simdjson's DOM parser. A Parser is not thread-safe; use one per thread or per call.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/error.h"
#include "base/gotext.h"

namespace norvask::json {

using Element = simdjson::dom::element;

// A number literal that JSON allows but simdjson's DOM cannot hold: an integer beyond the int64
// and uint64 ranges, or a number beyond the range of a double. Go reads such a number by the type
// it fills (a float64 takes the nearest double, an int64 refuses it as out of range), so the
// reader of the value decides.
struct BigNumber {
  size_t offset = 0;  // where the literal starts in the text
  std::string text;   // the literal as written
  // The nearest double, as Go's strconv.ParseFloat gives it; +-Inf beyond the range of a double.
  double value = 0;
  bool integer = false;  // written without fraction or exponent
  // The literal for messages, cut short when long so that a message stays small.
  std::string Shown() const;
};

// The big numbers of `text`, in text order. String contents are skipped; `text` need not be
// valid JSON (a malformed literal is passed over).
std::vector<BigNumber> FindBigNumbers(std::string_view text);

class Parser {
 public:
  Parser() = default;
  ~Parser();
  Parser(Parser&&) = default;
  Parser& operator=(Parser&&) = default;
  // Parses `text`; the element stays valid until the next Parse on this parser. Syntax errors
  // fail with a message naming the problem.
  Result<Element> Parse(std::string_view text);
  // Parse, except that big numbers do not fail it: each one stands in the parse as a double of
  // its own, which BigNumberOf tells apart (no other number of the text has a stand-in's value).
  // Costs nothing more unless the text holds a big number.
  Result<Element> ParseWithBigNumbers(std::string_view text);
  // The big number that `e`, an element of the last parse, stands for; nullptr for any other.
  const BigNumber* BigNumberOf(Element e) const;
  // The big numbers of the last parse, in text order.
  const std::vector<BigNumber>& BigNumbers() const { return big_; }
  // simdjson's code for the last parse (SUCCESS when it parsed).
  simdjson::error_code LastError() const { return last_error_; }
  // Bytes the parser holds for documents, kept for the next parse.
  size_t Capacity() const { return parser_.capacity(); }

 private:
  simdjson::error_code parseStandIns(std::string_view text, uint64_t first, Element& out);

  simdjson::dom::parser parser_;
  simdjson::error_code last_error_ = simdjson::SUCCESS;
  std::vector<BigNumber> big_;
  uint64_t first_stand_in_ = 0;  // bit pattern of big_[0]'s stand-in; big_[i]'s is this + i
  std::string patched_;          // the text with the stand-ins in place
};

// Index in `names` of the field that `key` selects: the exact match, else the first that equals
// it without regard to case; -1 when none does.
int MatchField(std::string_view key, std::initializer_list<std::string_view> names);
// Whether `a` and `b` are equal under Unicode simple case folding, as Go's encoding/json matches
// keys (invalid UTF-8 bytes compare as themselves).
bool EqualFold(std::string_view a, std::string_view b);

// Go's name of a JSON value's kind in decoding errors ("json: cannot unmarshal <kind> into ..."):
// "array", "object", "number", "string", "bool" or "null". Messages that speak Avro's words name
// a boolean by `bool_word` ("boolean"). The second form is for values of simdjson's on-demand
// reader.
std::string_view KindName(Element e, std::string_view bool_word = "bool");
std::string_view KindName(simdjson::ondemand::json_type t);

// Typed reads of one value. `where` names the value in error messages (e.g. "State.height").
// null gives the zero value; any other kind than the one asked fails.
Result<int64_t> ReadInt64(Element e, std::string_view where);
Result<uint64_t> ReadUint64(Element e, std::string_view where);
Result<double> ReadDouble(Element e, std::string_view where);
Result<bool> ReadBool(Element e, std::string_view where);
Result<std::string> ReadString(Element e, std::string_view where);
// A list of strings (Go's []string); null gives an empty list, a null entry the empty string.
Result<std::vector<std::string>> ReadStringList(Element e, std::string_view where);
// A base64 string (standard alphabet, padded) decoded to bytes; null gives empty.
Result<std::string> ReadBytes(Element e, std::string_view where);
// An RFC 3339 string; null gives the zero time.
Result<Time> ReadTime(Element e, std::string_view where);

// Compact JSON text of an element (not byte-exact for numbers and escapes).
std::string Minify(Element e);

}  // namespace norvask::json
