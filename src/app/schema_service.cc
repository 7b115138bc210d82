#include "app/schema_service.h"

#include <fmt/format.h>

#include "app/app.h"
#include "es/index_name.h"
#include "json/decode.h"
#include "log/log.h"

namespace norvask::app {

Status SchemaService::DecodeBody(std::string_view body, const json::Element* parsed) {
  auto r = json::DecodeObject(body, parsed, "app.SchemaService",
                              {json::FieldRef::String("schema_name", &SchemaName),
                               json::FieldRef::String("creator", &Creator),
                               json::FieldRef::Raw("data", &Data)});
  if (!r) return std::unexpected(r.error());
  if (!*r) return Fail("json: transaction body is null");
  return {};
}

Result<std::shared_ptr<SchemaItem>> SchemaService::Parse() const {
  auto schema = avro::ParseSchema(Data);
  if (!schema) return Fail(fmt::format("parse schema err={}", schema.error().Message()));
  auto item = std::make_shared<SchemaItem>();
  item->raw = Data;
  item->Schema = std::move(*schema);
  item->SchemaName = SchemaName;
  item->Creator = Creator;
  return item;
}

Status SchemaService::Valid(App& app) {
  // Checked first and whatever the index mode, so every node decides alike: a name that can never
  // be an index would leave the schema's documents and searches failing forever.
  if (!es::ValidIndexName(SchemaName)) {
    return Fail(fmt::format("invalid schema name: {}", SchemaName));
  }
  auto exists = app.DB().Has(EncodeKVStoreSchemaKey(SchemaName, Creator));
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return Fail(fmt::format("the schema {} already exist", SchemaName));
  auto item = Parse();
  if (!item) return std::unexpected(item.error());
  const avro::Node& root = (*item)->Schema->Root();
  if (root.type != avro::Type::Record) {
    return Fail(fmt::format("schema type not record. get {}", static_cast<int>(root.type)));
  }
  if (Status s = HasPrimaryField(*(*item)->Schema); !s) return s;
  item_ = std::move(*item);
  return {};
}

Status SchemaService::Addition() {
  auto props = ParseSchema2ESIndexMapping(*item_->Schema, {});
  if (!props) return std::unexpected(props.error());
  item_->IndexMapping.Properties = std::move(*props);
  if (log::Process().Enabled(log::Level::Debug)) {
    log::Debugf("schemaService addition item={{SchemaName:{} Creator:{} IndexMapping:{}}}",
                item_->SchemaName, item_->Creator, item_->IndexMapping.JSON());
  }
  return {};
}

Status SchemaService::DeliveryTx(App& app) {
  if (Status s = Addition(); !s) return s;
  return app.appendBlockBuffer(SchemaName, std::move(item_));
}

Status HasPrimaryField(const avro::Schema& schema) {
  const avro::Node& root = schema.Root();
  if (root.type != avro::Type::Record) return Fail("schema invalid");
  for (const avro::Field& f : root.fields) {
    if (f.Attribute("primary") != nullptr) return {};
  }
  return Fail("not found primary field");
}

Result<std::vector<std::pair<std::string, std::string>>> ParseSchema2ESIndexMapping(
    const avro::Schema& schema, const std::map<std::string, std::string>& addition) {
  std::vector<std::pair<std::string, std::string>> props;
  const avro::Node& root = schema.Root();
  if (root.type != avro::Type::Record) return Fail("shema invalid");
  for (const avro::Field& f : root.fields) {
    if (const std::string* index = f.Attribute("index")) props.emplace_back(f.name, *index);
  }
  for (const auto& [name, value] : addition) props.emplace_back(name, value);
  return props;
}

}  // namespace norvask::app
