// Binding request bodies into request records: the body is read as JSON whatever its declared
// content type, then the "required" rules of the record are checked. Pure functions; thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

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

}  // namespace norvask::api
