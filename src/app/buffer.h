// The block buffer: the pending writes of the block being delivered, the item kinds that fill it,
// the commit actions they request and the keys under which they are stored.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "abci/application.h"
#include "avro/schema.h"
#include "avro/value.h"
#include "base/error.h"

namespace norvask::app {

// A commit-time write action.
enum Action : int {
  ESInsertAction = 0,         // index the item as a document
  KVStoreInsertAction = 1,    // write the item to the key-value store
  ESCreateSchemaAction = 2,   // create the schema's search index
  ValidatorUpdateAction = 3,  // handed to the consensus engine at EndBlock; no commit action
};

// A pending write item. Items are immutable once appended to the buffer.
class BufferItem {
 public:
  virtual ~BufferItem() = default;
  // The actions Commit runs for the item, in order.
  virtual std::vector<Action> Actions() const = 0;
  // What the search index receives, as JSON (document body or index mapping).
  virtual Result<std::string> GetData() const = 0;
  virtual std::string GetESKey() const = 0;
  virtual std::string GetKVStoreKey() const = 0;
  // The value written to the key-value store.
  virtual Result<std::string> GetMarshalData() const = 0;
  virtual std::string GetSchemaName() const = 0;
};

using BufferItems = std::vector<std::shared_ptr<const BufferItem>>;

// Keys. The creator is taken by the encoders but is not part of any key.
std::string EncodeDocID(std::string_view creator, std::string_view docID);
std::string EncodeESIndexKey(std::string_view creator, std::string_view docID);
std::string EncodeKVStoreSchemaKey(std::string_view schemaName, std::string_view creator);
std::string EncodeKVStoreDataKeyS(std::string_view schemaName, std::string_view creator,
                                  std::string_view docID);
std::string EncodeKVStoreValidatorKey(std::string_view pubKey);

inline constexpr std::string_view kSchemaKeyPrefix = "_s:";
inline constexpr std::string_view kDocKeyPrefix = "_d:";
inline constexpr std::string_view kValidatorKeyPrefix = "_vt:";

// The index mapping of a schema: {"mappings":{"properties":{...}}}, properties by name.
struct ESIndexMapping {
  // Field name to its mapping's exact JSON text.
  std::vector<std::pair<std::string, std::string>> Properties;
  std::string JSON() const;
};

struct SchemaItem : BufferItem {
  std::string raw;  // the schema text exactly as received
  std::shared_ptr<const avro::Schema> Schema;
  std::string SchemaName;
  std::string Creator;
  ESIndexMapping IndexMapping;

  std::vector<Action> Actions() const override { return {KVStoreInsertAction, ESCreateSchemaAction}; }
  Result<std::string> GetData() const override { return IndexMapping.JSON(); }
  std::string GetESKey() const override { return SchemaName; }
  std::string GetKVStoreKey() const override {
    return EncodeKVStoreSchemaKey(SchemaName, Creator);
  }
  Result<std::string> GetMarshalData() const override { return raw; }
  std::string GetSchemaName() const override { return SchemaName; }
};

struct DocItem : BufferItem {
  std::string DocID;
  std::string Creator;
  std::string SchemaName;
  avro::Value Data;  // a map: the decoded record, plus "_schema_name" and "_creator"

  std::vector<Action> Actions() const override { return {ESInsertAction, KVStoreInsertAction}; }
  Result<std::string> GetData() const override { return GetMarshalData(); }
  std::string GetESKey() const override { return EncodeDocID(Creator, DocID); }
  std::string GetKVStoreKey() const override {
    return EncodeKVStoreDataKeyS(SchemaName, Creator, DocID);
  }
  // The compact JSON of the document; fails for values JSON cannot hold.
  Result<std::string> GetMarshalData() const override;
  std::string GetSchemaName() const override { return SchemaName; }
};

struct ValidatorItem : BufferItem {
  std::string tx;
  std::string Creator;
  std::string SchemaName;
  std::string PubKey;  // base64
  int64_t Power = 0;
  abci::pb::ValidatorUpdate ValidatorUpdate;

  std::vector<Action> Actions() const override { return {ValidatorUpdateAction}; }
  Result<std::string> GetData() const override;
  std::string GetESKey() const override { return {}; }
  std::string GetKVStoreKey() const override { return {}; }
  Result<std::string> GetMarshalData() const override { return GetData(); }
  std::string GetSchemaName() const override { return {}; }
};

// Pending writes of the current block.
//
// Thread-safety: every operation takes the buffer's reader-writer lock. The lists handed out are
// copies of the item pointers, so later appends and resets never change them.
class blockBuffer {
 public:
  void Append(std::shared_ptr<const BufferItem> item);
  void AppendEndblock(std::shared_ptr<const BufferItem> item);
  BufferItems GetItems() const;
  BufferItems GetEndblockItems() const;
  void Reset();
  BufferItems GetSchemas() const { return {}; }
  // The schema of the buffered document stored under `kvKey`, if one is buffered.
  std::optional<std::string> DocKeyOwner(std::string_view kvKey) const;
  // Whether a schema of this name is buffered.
  bool HasSchema(std::string_view name) const;

  // Store writes of the block's validator changes, held for the commit batch so that they land
  // with the block or not at all. A record staged as nullopt is a deletion; a later write of a
  // key replaces the earlier one.
  void StageValidatorRecord(std::string key, std::optional<std::string> value);
  // The highest applied sequence number once the block is committed.
  void StageValidatorSeq(int64_t seq);
  std::map<std::string, std::optional<std::string>> StagedValidatorRecords() const;
  std::optional<int64_t> StagedValidatorSeq() const;

 private:
  mutable std::shared_mutex mu_;
  BufferItems items_;          // guarded by mu_
  BufferItems endblockItems_;  // guarded by mu_
  // Store key to schema name of every buffered document; guarded by mu_.
  std::unordered_map<std::string, std::string> docKeys_;
  std::unordered_set<std::string> schemaNames_;  // of every buffered schema; guarded by mu_
  std::map<std::string, std::optional<std::string>> validatorRecords_;  // guarded by mu_
  std::optional<int64_t> validatorSeq_;                                 // guarded by mu_
};

std::unique_ptr<blockBuffer> NewBlockBuffer();

}  // namespace norvask::app
