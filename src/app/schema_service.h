// Schema creation: the "schema" transaction kind.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/buffer.h"
#include "app/tx.h"
#include "avro/schema.h"
#include "avro/value.h"

namespace norvask::app {

class SchemaService : public TxService {
 public:
  Status DeliveryTx(App& app) override;
  std::string GetCreator() const override { return Creator; }
  std::string GetType() const override { return "schema"; }
  void SetCreator(std::string creator) override { Creator = std::move(creator); }
  Status Valid(App& app) override;
  Status DecodeBody(std::string_view body, const simdjson::dom::element* parsed) override;
  std::unique_ptr<TxService> New() const override { return std::make_unique<SchemaService>(); }

  std::string GetSchemaName() const { return SchemaName; }
  // The parsed schema as an item, without its mapping; changes nothing in the service.
  Result<std::shared_ptr<SchemaItem>> Parse() const;
  // Derives the index mapping of the validated item.
  Status Addition();

  std::string SchemaName;
  std::string Creator;
  std::string Data;  // the schema's exact JSON text

 private:
  std::shared_ptr<SchemaItem> item_;
};

// The most fields an index takes: Elasticsearch's index.mapping.total_fields.limit, by default.
inline constexpr size_t kMaxIndexFields = 1000;

// The fields that the index of a record schema holds once documents have given every field a
// value, counted as Elasticsearch counts them against its limit, and counted only up to `cap` + 1.
// A field with an "index" attribute counts as its mapping (with its sub-fields and properties);
// any other field as Elasticsearch maps its JSON: a number or boolean is one field, a string,
// bytes, fixed or enum a text field with its keyword sub-field, a record an object with its
// fields, a union an object with a field per member (its value is written {member: value}), a map
// an object with its values' fields under one key, an array its items' fields. A record met again
// inside itself counts as its object alone, and every declared field counts at least once. The
// bookkeeping keys every document gets ("_schema_name", "_creator") count as two strings.
size_t CountIndexFields(const avro::Schema& schema, size_t cap);

// Succeeds when `schema` is a record with a top-level field that carries "primary".
Status HasPrimaryField(const avro::Schema& schema);

// The index mapping properties of a record: each top-level field with an "index" attribute mapped
// to that attribute's JSON, then the `addition` entries (replacing fields of the same name).
Result<std::vector<std::pair<std::string, std::string>>> ParseSchema2ESIndexMapping(
    const avro::Schema& schema, const std::map<std::string, std::string>& addition);

}  // namespace norvask::app
