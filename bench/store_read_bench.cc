// How fast the store's documents are read back, as reindex and the index check read them:
// 100,000 documents of about 1 KB each, iterated with their schema taken from each record.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/index_drift.h"
#include "kvstore/kvstore.h"

namespace {

constexpr int kDocs = 100'000;

std::string document(int i) {
  std::string title(900, 'a' + i % 26);
  return fmt::format(
      R"({{"_creator":"alice","_schema_name":"bench","id":"d{:06}","rev":1,"title":"{}"}})", i,
      title);
}

// The store, built on first use and removed when the program ends.
struct benchStore {
  std::string dir;
  ~benchStore() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const std::string& storePath() {
  static const benchStore store{[] {
    std::string dir =
        (std::filesystem::temp_directory_path() / "norvask-store-read-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    auto db = norvask::kvstore::DB::Open(dir + "/kv");
    if (!db) std::abort();
    norvask::kvstore::Batch batch;
    for (int i = 0; i < kDocs; ++i) {
      batch.Put(fmt::format("_d:_bench_d{:06}", i), document(i));
      if (batch.Count() == 10'000) {
        if (!(*db)->Write(batch)) std::abort();
        batch = norvask::kvstore::Batch();
      }
    }
    if (!(*db)->Write(batch)) std::abort();
    return dir;
  }()};
  return store.dir;
}

void BM_ReadStoredDocuments(benchmark::State& state) {
  const std::string& dir = storePath();
  std::error_code ec;
  std::filesystem::remove_all(dir + "/view", ec);
  auto db = norvask::kvstore::DB::OpenSecondary(dir + "/kv", dir + "/view");
  if (!db) {
    state.SkipWithError(db.error().Message().c_str());
    return;
  }
  int64_t docs = 0, bytes = 0;
  for (auto _ : state) {
    auto s = norvask::app::ForEachStoredDocument(**db, [&](const norvask::app::StoredDocument& d) {
      ++docs;
      bytes += static_cast<int64_t>(d.JSON.size());
      return true;
    });
    if (!s) state.SkipWithError(s.error().Message().c_str());
  }
  state.SetItemsProcessed(docs);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReadStoredDocuments)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
