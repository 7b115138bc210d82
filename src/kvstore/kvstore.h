// The embedded ordered key-value store (RocksDB) with the few operations the node uses.
//
// Thread-safety: every operation may be called from any thread at the same time.
#pragma once

#include <atomic>
#include <cstdint>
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

// Writes records, in strictly ascending key order, into a table file outside the store, to be
// moved into a store whole by DB::Ingest. Not thread-safe.
class TableWriter {
 public:
  TableWriter();
  ~TableWriter();
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  // Starts the file at `path`, replacing one that is there.
  Status Open(const std::string& path);
  // Fails on a key not above the previous one, or when the file cannot be written.
  Status Put(std::string_view key, std::string_view value);
  // Completes and syncs the file; the writer can then be opened on another.
  Status Finish();
  // Bytes written so far into the open file (an estimate before Finish).
  uint64_t Size() const;
  bool IsOpen() const { return open_; }

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
  bool open_ = false;
};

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
  // Applies every write of `batch` atomically, durable on the disk when it returns.
  Status WriteSync(Batch& batch);
  // A view of the store as it is now.
  std::unique_ptr<View> NewView() const;
  // Moves the table files (TableWriter's, in ascending, non-overlapping key ranges) into the
  // store at once: every record of them becomes visible together, newer than anything stored.
  // The files are linked, not copied, when they live on the store's file system.
  Status Ingest(const std::vector<std::string>& files);
  // Removes every record whose key starts below 0xff (every key the node writes) without needing
  // free space first: whole table files are dropped and one range deletion covers the rest.
  Status DropAll();
  // The folder the store's files live in.
  const std::string& Path() const { return path_; }
  // Writes fail, before they reach the store, while fewer than `bytes` are free on its file
  // system (0: never). The store's own write path does not survive running out of space: its
  // log writer asserts on the write after a failed one, ending the process without a word.
  void SetMinFreeBytes(uint64_t bytes) { minFree_ = bytes; }

 private:
  DB(rocksdb::DB* db, std::string path) : db_(db), path_(std::move(path)) {}
  // Fails when fewer than minFree_ bytes are free.
  Status checkSpace() const;

  rocksdb::DB* db_;
  const std::string path_;
  std::atomic<uint64_t> minFree_{0};
};

// Opens the store named "kvstore" under folder `dir`: its files live in `dir`/kvstore, which is
// created (mode 0755, parents too) when missing.
Result<std::unique_ptr<DB>> NewTMDB(const std::string& dir);

}  // namespace norvask::kvstore
