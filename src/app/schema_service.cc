#include "app/schema_service.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/app.h"
#include "es/index_name.h"
#include "json/decode.h"
#include "json/reader.h"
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
  // Two creations of one name in a block would leave the store with the later schema and the
  // index with the earlier mapping.
  if (const blockBuffer* block = app.BlockInDelivery();
      block != nullptr && block->HasSchema(SchemaName)) {
    return Fail(fmt::format("the schema {} is taken by an earlier transaction of this block",
                            SchemaName));
  }
  auto item = Parse();
  if (!item) return std::unexpected(item.error());
  const avro::Node& root = (*item)->Schema->Root();
  if (root.type != avro::Type::Record) {
    return Fail(fmt::format("schema type not record. get {}", static_cast<int>(root.type)));
  }
  if (Status s = HasPrimaryField(*(*item)->Schema); !s) return s;
  // Past the limit the index refuses every document of the schema.
  if (CountIndexFields(*(*item)->Schema, kMaxIndexFields) > kMaxIndexFields) {
    return Fail(fmt::format(
        "schema needs more than {} fields in its index, the most an index takes", kMaxIndexFields));
  }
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

namespace {

// Counts index fields (see CountIndexFields) until the count passes its cap.
class indexFieldCounter {
 public:
  explicit indexFieldCounter(size_t cap) : cap_(cap) {}
  // The count, at most cap + 1.
  size_t Count() const { return std::min(n_, cap_ + 1); }

  // A declared field of type `t`: at least one, so that no schema is walked long for nothing.
  // False once past the cap.
  bool field(const avro::Node& t) {
    const size_t before = n_;
    if (!value(t)) return false;
    return n_ > before || add(1);
  }

  // An explicit mapping: the field itself, its multi-fields and its properties.
  bool mapping(json::Element m) {
    if (!add(1)) return false;
    simdjson::dom::object obj;
    if (m.get(obj) != simdjson::SUCCESS) return true;
    for (const char* key : {"fields", "properties"}) {
      simdjson::dom::object inner;
      if (obj[key].get(inner) != simdjson::SUCCESS) continue;
      for (auto [name, sub] : inner) {
        if (!mapping(sub)) return false;
      }
    }
    return true;
  }

 private:
  // The fields of a value of type `t`, mapped from its JSON.
  bool value(const avro::Node& t) {
    switch (t.type) {
      case avro::Type::Null: return true;
      case avro::Type::Boolean:
      case avro::Type::Int:
      case avro::Type::Long:
      case avro::Type::Float:
      case avro::Type::Double: return add(1);
      case avro::Type::String:
      case avro::Type::Bytes:
      case avro::Type::Fixed:
      case avro::Type::Enum: return add(2);
      case avro::Type::Array: return value(*t.items);
      case avro::Type::Map: return add(1) && value(*t.values);
      case avro::Type::Union:
        if (!add(1)) return false;
        for (const avro::Node* branch : t.branches) {
          if (!value(*branch)) return false;
        }
        return true;
      case avro::Type::Record:
        if (!add(1)) return false;
        if (std::find(open_.begin(), open_.end(), &t) != open_.end()) return true;
        open_.push_back(&t);
        for (const avro::Field& f : t.fields) {
          if (!field(*f.type)) return false;
        }
        open_.pop_back();
        return true;
    }
    return true;
  }

  bool add(size_t k) {
    n_ += k;
    return n_ <= cap_;
  }

  size_t cap_;
  size_t n_ = 0;
  std::vector<const avro::Node*> open_;  // the records being counted, outermost first
};

// Whether an explicit mapping maps an object, which also takes fields it does not declare.
bool objectMapping(json::Element m) {
  simdjson::dom::object obj;
  if (m.get(obj) != simdjson::SUCCESS) return false;
  std::string_view type;
  if (obj["type"].get(type) != simdjson::SUCCESS) return true;
  return type == "object" || type == "nested";
}

}  // namespace

size_t CountIndexFields(const avro::Schema& schema, size_t cap) {
  const avro::Node& root = schema.Root();
  if (root.type != avro::Type::Record) return 0;
  size_t n = 4;  // "_schema_name" and "_creator": two strings
  json::Parser parser;
  for (const avro::Field& f : root.fields) {
    if (n > cap) break;
    if (f.name == "_schema_name" || f.name == "_creator") continue;  // the bookkeeping keys
    indexFieldCounter dynamic(cap - n);
    dynamic.field(*f.type);
    const std::string* index = f.Attribute("index");
    auto declared = index != nullptr ? parser.Parse(*index) : Fail("no mapping");
    if (!declared) {
      n += dynamic.Count();
      continue;
    }
    indexFieldCounter counted(cap - n);
    counted.mapping(*declared);
    n += objectMapping(*declared) ? std::max(counted.Count(), dynamic.Count()) : counted.Count();
  }
  return std::min(n, cap + 1);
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
