// Binding requests into request records: a body is read as JSON whatever its declared content
// type, a URL query string as form values; then the "required" rules of the record are checked.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/decode.h"

namespace norvask::api {

// One "required" rule of a record: whether the field `field` of `record` holds a value.
struct RequiredRule {
  std::string_view record;
  std::string_view field;
  bool present;
};

// Nothing when every rule holds; otherwise one line per failing rule, in the order given,
// joined by line breaks:
// Key: 'CreateSchemaBody.SchemaName' Error:Field validation for 'SchemaName' failed on the
// 'required' tag
Status ValidateRequired(std::initializer_list<RequiredRule> rules);

// Decodes a JSON body into `fields` with the reader's rules; `type_name` names the record in
// errors ("handler.CreateSchemaBody"). An empty body fails with "EOF", as a stream decoder that
// finds no value does; null decodes to nothing.
Status BindJSON(std::string_view body, std::string_view type_name,
                std::initializer_list<json::FieldRef> fields);

// The values of a URL query string by key, each key's values in order of occurrence.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Splits `raw_query` at "&" into pairs and each pair at its first "=" (no "=": an empty value),
// then decodes "+" as a blank and %XX escapes in key and value. Empty pairs are skipped; a pair
// that holds ";" or a malformed escape is dropped while the others are kept.
QueryValues ParseQuery(std::string_view raw_query);

// A form value as a signed 64-bit decimal: empty counts as 0; otherwise an optional sign and
// digits only. Fails with `strconv.ParseInt: parsing "<value>": invalid syntax`, or
// `... value out of range` beyond 64 bits.
Result<int64_t> ParseFormInt64(std::string_view value);

// A form value as a boolean: empty counts as false; otherwise one of 1 t T TRUE true True or
// 0 f F FALSE false False. Fails with `strconv.ParseBool: parsing "<value>": invalid syntax`.
Result<bool> ParseFormBool(std::string_view value);

}  // namespace norvask::api
