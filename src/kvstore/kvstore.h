// The embedded ordered key-value store (RocksDB) with the few operations the node uses.
//
// Thread-safety: every operation may be called from any thread at the same time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rocksdb {
class DB;
class Snapshot;
class WriteBatch;
}

namespace norvask::kvstore {

// Writes gathered to be applied at once: all of them or none. Not thread-safe.
class Batch {
 public:
  Batch();
  ~Batch();
  Batch(Batch&&) noexcept;
  Batch& operator=(Batch&&) noexcept;

  void Put(std::string_view key, std::string_view value);
  void Delete(std::string_view key);
  // Number of writes gathered.
  size_t Count() const;
  // Calls `fn` for each write in the order gathered: a put with its value, a deletion with
  // nullopt.
  void ForEach(
      const std::function<void(std::string_view key, std::optional<std::string_view> value)>& fn)
      const;

 private:
  friend class DB;
  std::unique_ptr<rocksdb::WriteBatch> wb_;
};

class DB;

// A consistent read view of the store: what it held when the view was taken, however much is
// written afterwards. The store outlives its views.
class View {
 public:
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // As DB::Iterate, over the view.
  Status Iterate(std::string_view start,
                 const std::function<bool(std::string_view key, std::string_view value)>& fn) const;

 private:
  friend class DB;
  View(rocksdb::DB* db, const rocksdb::Snapshot* snap) : db_(db), snap_(snap) {}
  rocksdb::DB* db_;
  const rocksdb::Snapshot* snap_;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens (creating when missing) the store whose files live in folder `path`.
  static Result<std::unique_ptr<DB>> Open(const std::string& path);
  // Opens a read-only view of the store at `primary` while another process writes it: a RocksDB
  // secondary instance, which keeps its own files in folder `secondary`. Its reads see the
  // store as it was when it was opened, however long the handle lives.
  static Result<std::unique_ptr<DB>> OpenSecondary(const std::string& primary,
                                                   const std::string& secondary);

  // The value at `key`, or nullopt when the key is absent.
  Result<std::optional<std::string>> Get(std::string_view key) const;
  // The values at `keys` (nullopt where absent), looked up together: faster than one Get each.
  Result<std::vector<std::optional<std::string>>> MultiGet(
      const std::vector<std::string_view>& keys) const;
  Result<bool> Has(std::string_view key) const;
  // A plain write: durable once the write-ahead log reaches the disk.
  Status Set(std::string_view key, std::string_view value);
  Status Delete(std::string_view key);
  // A secondary instance: moves its view up to what the primary has written since. Fails on a
  // store opened for writing.
  Status CatchUp();
  // Applies every write of `batch` atomically with a plain write.
  Status Write(Batch& batch);
  // Calls `fn` for each entry with key >= `start`, in key order, until it returns false.
  Status Iterate(std::string_view start,
                 const std::function<bool(std::string_view key, std::string_view value)>& fn) const;
  // A view of the store as it is now.
  std::unique_ptr<View> NewView() const;

 private:
  explicit DB(rocksdb::DB* db) : db_(db) {}
  rocksdb::DB* db_;
};

// Opens the store named "kvstore" under folder `dir`: its files live in `dir`/kvstore, which is
// created (mode 0755, parents too) when missing.
Result<std::unique_ptr<DB>> NewTMDB(const std::string& dir);

}  // namespace norvask::kvstore
