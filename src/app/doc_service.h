// Document writes: the "doc" transaction kind, and the cache of compiled committed schemas that
// keeps a document's check to one decode.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "app/buffer.h"
#include "app/tx.h"
#include "avro/codec.h"
#include "avro/schema.h"
#include "avro/value.h"
#include "kvstore/kvstore.h"

namespace norvask::app {

// A committed schema in the forms a document check needs.
struct CompiledSchema {
  std::string text;  // as stored
  // The strict codec, or why the schema breaks the Avro rules.
  std::shared_ptr<const avro::Codec> codec;
  std::optional<Error> codecErr;
  // The first top-level field carrying "primary" in the stored text; empty when none.
  std::string primaryKey;
  const avro::Node* primaryType = nullptr;  // its type in the codec's schema, when known
};

// Committed schemas by name. Committed schemas never change or go away, so an entry, once read
// from the store, stays right for the life of the process.
//
// Thread-safety: safe for concurrent use (CheckTx and DeliverTx overlap).
class SchemaCache {
 public:
  // The compiled form of the committed schema `name`; nullptr when none is committed. A store
  // error is returned as it is.
  Result<std::shared_ptr<const CompiledSchema>> Get(const kvstore::DB& db, const std::string& name);
  // Forgets every entry: the store was replaced (a snapshot restore).
  void Clear() {
    std::unique_lock lock(mu_);
    entries_.clear();
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const CompiledSchema>> entries_;  // guarded
};

std::shared_ptr<const CompiledSchema> CompileSchema(std::string text);

// The longest document id the search index takes (Elasticsearch's limit on _id), in bytes.
inline constexpr size_t kMaxDocIdBytes = 512;

class DocumentService : public TxService {
 public:
  Status DeliveryTx(App& app) override;
  std::string GetCreator() const override { return Creator; }
  std::string GetType() const override { return "doc"; }
  void SetCreator(std::string creator) override { Creator = std::move(creator); }
  Status Valid(App& app) override;
  Status DecodeBody(std::string_view body, const simdjson::dom::element* parsed) override;
  std::unique_ptr<TxService> New() const override { return std::make_unique<DocumentService>(); }
  std::string_view DocumentKey() const override { return "doc_data"; }

  std::string GetSchemaName() const { return SchemaName; }
  Status GetSchema(App& app);
  // The decoded document as an item (without the bookkeeping keys); changes nothing.
  Result<std::shared_ptr<DocItem>> Parse() const;
  std::string ParsePrimaryKey() const;
  std::string ParsePrimaryValue(const avro::Value& data) const;
  void Addition();

  std::string SchemaName;
  std::string Creator;
  std::string Data;  // the document's exact JSON text

 private:
  std::shared_ptr<const CompiledSchema> schema_;
  std::shared_ptr<DocItem> item_;
};

// The text of a primary value of type `type` (nullptr when unknown): strings, enums, bytes and
// fixed as they are; integers in decimal; a union by its branch's value; anything else as its
// compact JSON, so never empty.
std::string PrimaryValueText(const avro::Value& v, const avro::Node* type);

}  // namespace norvask::app
