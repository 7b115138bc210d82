/*
 * Turns a document transaction into a buffered write. DecodeBody takes the fields from the body;
 * Valid gets the compiled schema through SchemaCache, decodes the data, derives the document id
 * from the schema's primary field and checks the id and its store key; DeliveryTx then adds the
 * bookkeeping fields and hands the item to the app's block buffer. The steps share schema_ and
 * item_, so Valid must succeed before each DeliveryTx, which moves item_ away.
 */
#include "app/doc_service.h"

#include <fmt/format.h>

#include <mutex>

#include "app/app.h"
#include "base/utf8.h"
#include "json/decode.h"
#include "json/writer.h"
#include "log/log.h"

namespace norvask::app {

std::shared_ptr<const CompiledSchema> CompileSchema(std::string text) {
  auto c = std::make_shared<CompiledSchema>();
  c->text = std::move(text);
  // A schema the strict codec rejects still compiles and gets cached; its error is kept here and
  // comes out when Parse needs the codec.
  if (auto codec = avro::Codec::New(c->text); codec) {
    c->codec = std::move(*codec);
  } else {
    c->codecErr = codec.error();
  }
  // The primary marker is read as the schema was accepted at creation: by the lenient parser.
  if (auto lenient = avro::ParseSchema(c->text); lenient && (*lenient)->Root().type == avro::Type::Record) {
    for (const avro::Field& f : (*lenient)->Root().fields) {
      if (f.Attribute("primary") != nullptr) {
        c->primaryKey = f.name;
        break;
      }
    }
  }
  // primaryType points into the codec's own schema, which this struct keeps alive through codec.
  // It stays null when the codec failed, and PrimaryValueText then cannot unwrap a union.
  if (c->codec && !c->primaryKey.empty()) {
    const avro::Node& root = c->codec->schema().Root();
    for (const avro::Field& f : root.fields) {
      if (f.name == c->primaryKey) {
        c->primaryType = f.type;
        break;
      }
    }
  }
  return c;
}

Result<std::shared_ptr<const CompiledSchema>> SchemaCache::Get(const kvstore::DB& db,
                                                               const std::string& name) {
  {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(name); it != entries_.end()) return it->second;
  }
  auto text = db.Get(EncodeKVStoreSchemaKey(name, ""));
  if (!text) return std::unexpected(text.error());
  // A missing schema is not cached, so one committed later is found by the next call. Empty stored
  // text counts as missing.
  if (!text->has_value() || (*text)->empty()) return std::shared_ptr<const CompiledSchema>();
  auto compiled = CompileSchema(std::move(**text));
  // The store read and the compile ran without the lock, so two threads may both compile the same
  // name. try_emplace keeps the first entry, and both callers get that one.
  std::unique_lock lock(mu_);
  return entries_.try_emplace(name, std::move(compiled)).first->second;
}

namespace {

// Refuses an id that the search index cannot hold as a document of its own. The index sends ids
// as JSON text, where bytes that are not UTF-8 become U+FFFD: ids that differ only there would
// share one index entry while the store keeps them apart.
Status checkIndexID(std::string_view id) {
  if (id.size() > kMaxDocIdBytes) {
    return Fail(fmt::format("document id is {} bytes long; the index takes ids of at most {} bytes",
                            id.size(), kMaxDocIdBytes));
  }
  for (std::string_view rest = id; !rest.empty();) {
    const DecodedRune r = DecodeRune(rest);
    // Width 1 marks a byte that failed to decode; a genuine U+FFFD in the text is three bytes wide
    // and passes. The reported position is zero-based: in a four-byte id whose third byte is bad,
    // rest holds 2 bytes, giving 4 - 2 = 2.
    if (r.rune == kRuneError && r.width == 1) {
      return Fail(fmt::format(
          "document id is not valid UTF-8 (byte {}): the index cannot keep it apart from other ids",
          id.size() - rest.size()));
    }
    rest.remove_prefix(r.width);
  }
  return {};
}

// The schema a stored document belongs to: its "_schema_name".
std::optional<std::string> storedSchemaName(std::string_view doc) {
  std::string name;
  auto r = json::DecodeObject(doc, "map", {json::FieldRef::String("_schema_name", &name)});
  if (!r || !*r) return std::nullopt;
  return name;
}

}  // namespace

std::string PrimaryValueText(const avro::Value& v, const avro::Node* type) {
  // A union's value is held as {branch name: value}: its text is the branch value's.
  if (type != nullptr && type->type == avro::Type::Union && v.IsMap() && v.AsMap().size() == 1) {
    // {"long": 7} gives "7". Without the union's type the wrapper would reach the default case,
    // and the id would be the text of the whole object.
    const auto& [branch, inner] = *v.AsMap().begin();
    const int at = type->BranchIndex(branch);
    return PrimaryValueText(inner, at >= 0 ? type->branches[static_cast<size_t>(at)] : nullptr);
  }
  switch (v.kind()) {
    case avro::Value::Kind::String: return v.AsString();
    case avro::Value::Kind::Bytes: return v.AsBytes();
    case avro::Value::Kind::Int: return std::to_string(v.AsInt());
    case avro::Value::Kind::Long: return std::to_string(v.AsLong());
    default: {
      auto text = avro::ToJSON(v);
      return text ? *text : std::string("null");
    }
  }
}

Status DocumentService::DecodeBody(std::string_view body, const json::Element* parsed) {
  auto r = json::DecodeObject(body, parsed, "app.DocumentService",
                              {json::FieldRef::String("schema_name", &SchemaName),
                               json::FieldRef::String("creator", &Creator),
                               json::FieldRef::Raw("doc_data", &Data)});
  if (!r) return std::unexpected(r.error());
  if (!*r) return Fail("json: transaction body is null");
  return {};
}

Status DocumentService::GetSchema(App& app) {
  auto s = app.Schemas().Get(app.DB(), SchemaName);
  if (!s) return std::unexpected(s.error());
  if (!*s) return Fail("failed get schema");
  schema_ = std::move(*s);
  return {};
}

std::string DocumentService::ParsePrimaryKey() const {
  return schema_ ? schema_->primaryKey : std::string();
}

std::string DocumentService::ParsePrimaryValue(const avro::Value& data) const {
  const std::string key = ParsePrimaryKey();
  // The key is also empty when schema_ is null, so returning here keeps schema_->primaryType below
  // from being read without a schema.
  if (key.empty()) {
    log::Error("parse primary value error");
    return {};
  }
  const avro::Value* v = data.Find(key);
  if (v == nullptr) return {};
  return PrimaryValueText(*v, schema_->primaryType);
}

Result<std::shared_ptr<DocItem>> DocumentService::Parse() const {
  if (!schema_->codec) {
    log::Errorf("DocumentService parse err={}", *schema_->codecErr);
    return std::unexpected(*schema_->codecErr);
  }
  auto data = schema_->codec->DecodeJSON(Data);
  if (!data) return std::unexpected(data.error());
  std::string id = ParsePrimaryValue(*data);
  // The id is empty when the schema has no primary field, when the data lacks that field, or when
  // its value is an empty string or empty bytes.
  if (id.empty()) return Fail("parse primary value error");
  auto item = std::make_shared<DocItem>();
  item->DocID = std::move(id);
  item->Creator = Creator;
  item->SchemaName = SchemaName;
  item->Data = std::move(*data);
  return item;
}

Status DocumentService::Valid(App& app) {
  if (Status s = GetSchema(app); !s) return s;
  auto item = Parse();
  if (!item) return std::unexpected(item.error());
  if (Status s = checkIndexID((*item)->DocID); !s) return s;
  // "_d:_" + schema + "_" + id is shared by other (schema, id) pairs when a name holds "_": such a
  // key must not silently take another schema's document. CheckTx sees the committed store alone.
  const std::string key = (*item)->GetKVStoreKey();
  const blockBuffer* block = app.BlockInDelivery();
  // The block buffer is asked first because a document accepted earlier in the same block is not
  // in the store yet. A key owned by the same schema passes, so a document can be written again.
  std::optional<std::string> owner = block != nullptr ? block->DocKeyOwner(key) : std::nullopt;
  if (!owner) {
    auto stored = app.DB().Get(key);
    if (!stored) return std::unexpected(stored.error());
    if (stored->has_value()) owner = storedSchemaName(**stored);
  }
  if (owner && *owner != SchemaName) {
    return Fail(fmt::format("document key {} is taken by schema {}", key, *owner));
  }
  // Set only once every check has passed; a failed Valid leaves item_ as it was.
  item_ = std::move(*item);
  return {};
}

void DocumentService::Addition() {
  // These overwrite fields of the same names in the submitted document, so the "_schema_name" that
  // storedSchemaName later reads is the one set here.
  avro::Value::Map& m = item_->Data.MutableMap();
  m.insert_or_assign("_schema_name", avro::Value(SchemaName));
  m.insert_or_assign("_creator", avro::Value(Creator));
}

Status DocumentService::DeliveryTx(App& app) {
  // Must come before the append, as items may not change once they are in the buffer. The document
  // count rises only if the append succeeds.
  Addition();
  if (Status s = app.appendBlockBuffer(SchemaName, std::move(item_)); !s) return s;
  ++app.GetState().Document;
  return {};
}

}  // namespace norvask::app
