/*
 * Wraps RocksDB behind the store's own types and turns each failed status into an Error holding
 * its text. Set, Write and WriteSync check the free space before they touch the database; reads go
 * straight to it, or through the snapshot a View holds, and both ways of iterating share one loop.
 * Bulk loading takes another path: a TableWriter is opened, filled and finished, and its file is
 * then handed to Ingest.
 */
#include "kvstore/kvstore.h"

#include "base/fs.h"

#include <sys/statvfs.h>

#include <fmt/format.h>
#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/options.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

namespace norvask::kvstore {
namespace {

Error fromStatus(const rocksdb::Status& s) { return Error(s.ToString()); }

rocksdb::Slice slice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }

}  // namespace

// The special members are defined here because the header only forward-declares WriteBatch, and
// unique_ptr needs the full type to delete it. A moved-from Batch holds a null wb_ and must be
// assigned to before it gathers writes again.
Batch::Batch() : wb_(std::make_unique<rocksdb::WriteBatch>()) {}
Batch::~Batch() = default;
Batch::Batch(Batch&&) noexcept = default;
Batch& Batch::operator=(Batch&&) noexcept = default;

void Batch::Put(std::string_view key, std::string_view value) {
  // Only an oversized batch (4 GiB) fails, which a block cannot reach.
  (void)wb_->Put(slice(key), slice(value));
}

void Batch::Delete(std::string_view key) { (void)wb_->Delete(slice(key)); }

size_t Batch::Count() const { return static_cast<size_t>(wb_->Count()); }

void Batch::ForEach(
    const std::function<void(std::string_view, std::optional<std::string_view>)>& fn) const {
  using Fn = std::function<void(std::string_view, std::optional<std::string_view>)>;
  struct handler : rocksdb::WriteBatch::Handler {
    const Fn& fn;
    explicit handler(const Fn& f) : fn(f) {}
    // Both views point into the batch's own buffer, so `fn` must copy what it wants to keep and
    // must not add to this batch.
    void Put(const rocksdb::Slice& k, const rocksdb::Slice& v) override {
      fn(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size()));
    }
    void Delete(const rocksdb::Slice& k) override {
      fn(std::string_view(k.data(), k.size()), std::nullopt);
    }
  } h(fn);
  // Only Put and Delete are ever gathered, so iteration cannot fail.
  (void)wb_->Iterate(&h);
}

Status DB::checkSpace() const {
  const uint64_t floor = minFree_.load();
  if (floor == 0) return {};
  struct statvfs st {};
  if (::statvfs(path_.c_str(), &st) != 0) return {};  // the write itself then tells
  // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize. With 1000
  // blocks of 4096 bytes, free is 4096000: a floor of 4096000 passes and one of 5000000 fails.
  const uint64_t free = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  if (free >= floor) return {};
  return Fail(fmt::format("no space left for the store: {} bytes free on the file system of {}, "
                          "{} must stay free (db_min_free_bytes)",
                          free, path_, floor));
}

// The default write options do not sync the log, so a crash of the machine may lose the batch,
// though not just a part of it. The batch keeps its writes afterwards; passing it again applies
// them again.
Status DB::Write(Batch& batch) {
  if (Status c = checkSpace(); !c) return c;
  rocksdb::Status s = db_->Write(rocksdb::WriteOptions(), batch.wb_.get());
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return {};
}

DB::~DB() { delete db_; }

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  rocksdb::Options opts;
  opts.create_if_missing = true;
  opts.IncreaseParallelism(2);
  rocksdb::BlockBasedTableOptions table;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  opts.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  // A bloom filter over the memtable's keys: most look-ups are of keys not yet stored (a new
  // document, a new schema), and without it each walks the whole skip list.
  opts.memtable_whole_key_filtering = true;
  opts.memtable_prefix_bloom_size_ratio = 0.02;
  rocksdb::DB* db = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(opts, path, &db);
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return std::unique_ptr<DB>(new DB(db, path));
}

Result<std::unique_ptr<DB>> DB::OpenSecondary(const std::string& primary,
                                              const std::string& secondary) {
  rocksdb::Options opts;
  // Keeps every table file open, so that files the primary compacts away stay readable here.
  opts.max_open_files = -1;
  rocksdb::DB* db = nullptr;
  rocksdb::Status s = rocksdb::DB::OpenAsSecondary(opts, primary, secondary, &db);
  if (!s.ok()) return std::unexpected(fromStatus(s));
  // Wrapped before the catch-up, so that a failure there still closes the database through ~DB.
  std::unique_ptr<DB> handle(new DB(db, primary));
  // Replays what the primary has written to its log since its last flush.
  if (Status c = handle->CatchUp(); !c) return std::unexpected(c.error());
  return handle;
}

Status DB::CatchUp() {
  rocksdb::Status s = db_->TryCatchUpWithPrimary();
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return {};
}

Result<std::optional<std::string>> DB::Get(std::string_view key) const {
  std::string value;
  rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), slice(key), &value);
  // Tested before ok(), because NotFound is itself a status that is not ok.
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return std::optional<std::string>(std::move(value));
}

Result<std::vector<std::optional<std::string>>> DB::MultiGet(
    const std::vector<std::string_view>& keys) const {
  std::vector<rocksdb::Slice> slices;
  slices.reserve(keys.size());
  for (std::string_view k : keys) slices.push_back(slice(k));
  std::vector<rocksdb::PinnableSlice> values(keys.size());
  std::vector<rocksdb::Status> statuses(keys.size());
  db_->MultiGet(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), keys.size(), slices.data(),
                values.data(), statuses.data());
  std::vector<std::optional<std::string>> out(keys.size());
  // statuses[i] and values[i] answer keys[i], so results keep the order of the keys. With keys a,
  // b, c and b absent, out[1] stays nullopt. One real failure discards the whole result.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (statuses[i].IsNotFound()) continue;
    if (!statuses[i].ok()) return std::unexpected(fromStatus(statuses[i]));
    out[i] = values[i].ToString();
  }
  return out;
}

// A key stored with an empty value counts as present. The value is read in full, so this costs as
// much as Get.
Result<bool> DB::Has(std::string_view key) const {
  auto v = Get(key);
  if (!v) return std::unexpected(v.error());
  return v->has_value();
}

Status DB::Set(std::string_view key, std::string_view value) {
  if (Status c = checkSpace(); !c) return c;
  rocksdb::Status s = db_->Put(rocksdb::WriteOptions(), slice(key), slice(value));
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return {};
}

Status DB::Delete(std::string_view key) {
  rocksdb::Status s = db_->Delete(rocksdb::WriteOptions(), slice(key));
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return {};
}

namespace {

// With a null `snap` the iterator still reads the state as of its creation, so writes made by `fn`
// do not show up. From start "b", the keys a1, b1, b2 give b1 and b2.
Status iterate(rocksdb::DB* db, const rocksdb::Snapshot* snap, std::string_view start,
               const std::function<bool(std::string_view, std::string_view)>& fn) {
  rocksdb::ReadOptions ro;
  ro.snapshot = snap;
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(ro));
  for (it->Seek(slice(start)); it->Valid(); it->Next()) {
    rocksdb::Slice k = it->key(), v = it->value();
    if (!fn(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size()))) break;
  }
  // Valid() turns false at a read error as well as at the end, so without this check a broken scan
  // would look complete. A stop asked for by `fn` is a success.
  if (!it->status().ok()) return std::unexpected(fromStatus(it->status()));
  return {};
}

}  // namespace

Status DB::Iterate(std::string_view start,
                   const std::function<bool(std::string_view, std::string_view)>& fn) const {
  return iterate(db_, nullptr, start, fn);
}

Status DB::WriteSync(Batch& batch) {
  if (Status c = checkSpace(); !c) return c;
  rocksdb::WriteOptions wo;
  wo.sync = true;
  rocksdb::Status s = db_->Write(wo, batch.wb_.get());
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return {};
}

Status DB::Ingest(const std::vector<std::string>& files) {
  if (files.empty()) return {};
  rocksdb::IngestExternalFileOptions o;
  o.move_files = true;
  rocksdb::Status s = db_->IngestExternalFile(files, o);
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return {};
}

Status DB::DropAll() {
  // The end of the range is excluded, so the one-byte key 0xff and the keys that sort after it
  // stay.
  const std::string end(1, '\xff');
  const rocksdb::Slice begin(""), last(end);
  // Whole files go first: that frees space rather than needing it.
  rocksdb::Status s =
      rocksdb::DeleteFilesInRange(db_, db_->DefaultColumnFamily(), &begin, &last, false);
  // Records in the memtable, and in files reaching beyond the range, survive the step above; this
  // hides them.
  if (s.ok()) s = db_->DeleteRange(rocksdb::WriteOptions(), db_->DefaultColumnFamily(), begin, last);
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return {};
}

// The options stay at their defaults, so keys are compared in byte order, as in a store made by
// DB::Open.
struct TableWriter::impl {
  rocksdb::Options options;
  std::unique_ptr<rocksdb::SstFileWriter> writer;
};

TableWriter::TableWriter() : impl_(std::make_unique<impl>()) {}
TableWriter::~TableWriter() = default;

Status TableWriter::Open(const std::string& path) {
  impl_->writer = std::make_unique<rocksdb::SstFileWriter>(rocksdb::EnvOptions(), impl_->options);
  rocksdb::Status s = impl_->writer->Open(path);
  if (!s.ok()) return std::unexpected(fromStatus(s));
  open_ = true;
  return {};
}

Status TableWriter::Put(std::string_view key, std::string_view value) {
  // Needs a successful Open first: `writer` is null at the start and again after Finish.
  rocksdb::Status s = impl_->writer->Put(slice(key), slice(value));
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return {};
}

Status TableWriter::Finish() {
  open_ = false;
  rocksdb::Status s = impl_->writer->Finish();
  impl_->writer.reset();
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return {};
}

// Gives 0 again after Finish, which drops the writer, so the size has to be read before that.
uint64_t TableWriter::Size() const { return impl_->writer ? impl_->writer->FileSize() : 0; }

// The View takes over the snapshot and releases it through the same database, so it must be
// destroyed before the DB. Until then RocksDB keeps the old versions the snapshot can see.
std::unique_ptr<View> DB::NewView() const {
  return std::unique_ptr<View>(new View(db_, db_->GetSnapshot()));
}

View::~View() { db_->ReleaseSnapshot(snap_); }

Status View::Iterate(std::string_view start,
                     const std::function<bool(std::string_view, std::string_view)>& fn) const {
  return iterate(db_, snap_, start, fn);
}

Result<std::unique_ptr<DB>> NewTMDB(const std::string& dir) {
  // The test for an empty `dir` comes first because back() is undefined on an empty string. Both
  // /data and /data/ give /data/kvstore.
  std::string path = dir.empty() || dir.back() == '/' ? dir + "kvstore" : dir + "/kvstore";
  if (Status s = MkdirAll(path, 0755); !s) return std::unexpected(s.error());
  return DB::Open(path);
}

}  // namespace norvask::kvstore
