/*
 * Builds the store and index keys, renders index mappings and validator updates as JSON, and holds
 * one block's writes in memory until they are read back or dropped. Append lists an item and, for
 * documents and schemas, also records its key or name, so that DocKeyOwner and HasSchema answer
 * without scanning the list. Validator records and their sequence number are staged beside the
 * items. Writers take mu_ exclusively and readers share it; Reset empties the buffer for its next
 * use.
 */
#include "app/buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "json/writer.h"

namespace norvask::app {

std::string EncodeDocID(std::string_view, std::string_view docID) { return std::string(docID); }

std::string EncodeESIndexKey(std::string_view, std::string_view docID) {
  return std::string(docID);
}

std::string EncodeKVStoreSchemaKey(std::string_view schemaName, std::string_view) {
  return fmt::format("{}{}", kSchemaKeyPrefix, schemaName);
}

std::string EncodeKVStoreDataKeyS(std::string_view schemaName, std::string_view,
                                  std::string_view docID) {
  // Schema "a_b" with id "c" and schema "a" with id "b_c" both give "_d:_a_b_c", so the key alone
  // does not tell which schema a document belongs to.
  return fmt::format("{}_{}_{}", kDocKeyPrefix, schemaName, docID);
}

std::string EncodeKVStoreValidatorKey(std::string_view pubKey) {
  return fmt::format("{}{}", kValidatorKeyPrefix, pubKey);
}

std::string ESIndexMapping::JSON() const {
  // Properties in ascending byte order of their names; a later entry of a name replaces an
  // earlier one.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& p : Properties) {
    auto it = std::find_if(sorted.begin(), sorted.end(), [&](auto* q) { return q->first == p.first; });
    // For the names b, a, b the second b takes over the first one's slot, leaving b, a, which the
    // sort turns into a, b. The pointers refer into Properties, so no mapping text is copied.
    if (it != sorted.end()) {
      *it = &p;
    } else {
      sorted.push_back(&p);
    }
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto* a, auto* b) { return a->first < b->first; });
  json::Writer w;
  w.BeginObject().Key("mappings").BeginObject().Key("properties").BeginObject();
  for (auto* p : sorted) w.Key(p->first).Raw(p->second);
  w.EndObject().EndObject().EndObject();
  return w.Take();
}

Result<std::string> DocItem::GetMarshalData() const { return avro::ToJSON(Data); }

Result<std::string> ValidatorItem::GetData() const {
  // Go's encoding of the ValidatorUpdate record: the key as its one-of wrapper, power as a number.
  json::Writer w;
  w.BeginObject().Key("pub_key").BeginObject();
  if (ValidatorUpdate.pub_key().has_ed25519()) {
    w.Key("Sum").BeginObject().Key("ed25519").Bytes(ValidatorUpdate.pub_key().ed25519()).EndObject();
  } else if (ValidatorUpdate.pub_key().has_secp256k1()) {
    w.Key("Sum").BeginObject().Key("secp256k1").Bytes(ValidatorUpdate.pub_key().secp256k1()).EndObject();
  }
  w.EndObject();
  if (ValidatorUpdate.power() != 0) w.Key("power").Int(ValidatorUpdate.power());  // omitempty
  w.EndObject();
  return w.Take();
}

void blockBuffer::Append(std::shared_ptr<const BufferItem> item) {
  std::unique_lock lock(mu_);
  if (auto* doc = dynamic_cast<const DocItem*>(item.get())) {
    // doc points into item, so its key and name are read before item is moved into the list. A
    // second document with the same key replaces the recorded name, while both items stay in
    // items_.
    docKeys_[doc->GetKVStoreKey()] = doc->SchemaName;
  } else if (auto* schema = dynamic_cast<const SchemaItem*>(item.get())) {
    schemaNames_.insert(schema->SchemaName);
  }
  items_.push_back(std::move(item));
}

void blockBuffer::AppendEndblock(std::shared_ptr<const BufferItem> item) {
  std::unique_lock lock(mu_);
  endblockItems_.push_back(std::move(item));
}

BufferItems blockBuffer::GetItems() const {
  std::shared_lock lock(mu_);
  return items_;
}

BufferItems blockBuffer::GetEndblockItems() const {
  std::shared_lock lock(mu_);
  return endblockItems_;
}

void blockBuffer::Reset() {
  std::unique_lock lock(mu_);
  // Cleared under a single lock, so no reader finds the key lookups emptied while the item list is
  // still full.
  items_ = {};
  endblockItems_ = {};
  docKeys_ = {};
  schemaNames_ = {};
  validatorRecords_ = {};
  validatorSeq_.reset();
}

std::optional<std::string> blockBuffer::DocKeyOwner(std::string_view kvKey) const {
  std::shared_lock lock(mu_);
  auto it = docKeys_.find(std::string(kvKey));
  if (it == docKeys_.end()) return std::nullopt;
  return it->second;
}

bool blockBuffer::HasSchema(std::string_view name) const {
  std::shared_lock lock(mu_);
  return schemaNames_.contains(std::string(name));
}

void blockBuffer::StageValidatorRecord(std::string key, std::optional<std::string> value) {
  std::unique_lock lock(mu_);
  validatorRecords_[std::move(key)] = std::move(value);
}

void blockBuffer::StageValidatorSeq(int64_t seq) {
  std::unique_lock lock(mu_);
  validatorSeq_ = seq;
}

std::map<std::string, std::optional<std::string>> blockBuffer::StagedValidatorRecords() const {
  std::shared_lock lock(mu_);
  return validatorRecords_;
}

std::optional<int64_t> blockBuffer::StagedValidatorSeq() const {
  std::shared_lock lock(mu_);
  // Empty when nothing was staged since the last Reset, which a caller can tell apart from a
  // staged 0.
  return validatorSeq_;
}

std::unique_ptr<blockBuffer> NewBlockBuffer() { return std::make_unique<blockBuffer>(); }

}  // namespace norvask::app
