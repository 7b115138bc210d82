// The strict Avro codec: a schema checked against the Apache Avro rules in full, and a decoder of
// the Avro JSON encoding of values of that schema.
//
// Schema checks: valid names and namespaces; no name defined twice; references only to names
// defined earlier; every record with a non-empty list of uniquely named fields, each with a
// "type"; enum symbols valid and unique; fixed sizes whole numbers from 0 to 2^31-1; unions with
// at least one member, no union directly inside another and no two members of the same type (or,
// for named types, the same full name); defaults valid for their field's type, a union's default
// being a value of its first member. Attributes the rules do not know ("primary", "index", ...) are
// ignored.
//
// A Codec is immutable after New and safe to use from several threads at once.
#pragma once

#include <memory>
#include <string_view>

#include "avro/schema.h"
#include "avro/value.h"
#include "base/error.h"

namespace norvask::avro {

class Codec {
 public:
  // Builds a codec from a schema's JSON text; fails with a description of the first broken rule.
  static Result<std::shared_ptr<const Codec>> New(std::string_view schema_text);

  // Decodes `json_text` as the Avro JSON encoding of a value of the schema's top-level type.
  // A record is a JSON object whose keys are all fields of the record, each once; a field left
  // out takes its default or refuses the value. A union is null for its null member, otherwise an
  // object with one key, the member's type name, held as that one-entry map. Anything after the
  // value but white space fails. Messages say what went wrong and where, e.g.
  // `cannot decode field "year": expected int, got string`.
  Result<Value> DecodeJSON(std::string_view json_text) const;

  // The checked schema; fields carry their decoded defaults and no attributes.
  const Schema& schema() const { return *schema_; }

 private:
  explicit Codec(std::shared_ptr<const Schema> s) : schema_(std::move(s)) {}
  std::shared_ptr<const Schema> schema_;
};

}  // namespace norvask::avro
