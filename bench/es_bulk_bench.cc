// Bulk indexing costs: building the NDJSON body, compressing it, and one real bulk request
// against the cluster named by NORVASK_TEST_ES_URL.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "es/client.h"
#include "log/log.h"

namespace {

using norvask::es::Documents;

// `n` documents of about `size` bytes each, shaped like indexed records.
Documents makeDocs(int n, size_t size) {
  Documents docs;
  for (int i = 0; i < n; ++i) {
    // Doubled braces are fmt escapes for single ones. The text stops just inside the opening quote
    // of "body", which the padding then fills.
    std::string doc = fmt::format(R"({{"id":"doc-{}","title":"document number {}","n":{},"body":")",
                                  i, i, i);
    while (doc.size() + 2 < size) doc += static_cast<char>('a' + (doc.size() * 7 + i) % 26);
    // The padding stops two bytes short of the target to leave room for these: for a size of 1024
    // it ends at 1022 and the document is exactly 1024 bytes. A prefix already past that point
    // gets no padding and makes a longer document.
    doc += "\"}";
    // The key is zero-padded while the "id" field inside is not: document 42 has key doc-000042
    // and field doc-42.
    docs.emplace(fmt::format("doc-{:06}", i), std::move(doc));
  }
  return docs;
}

void BM_BuildBulkBody(benchmark::State& state) {
  const Documents docs = makeDocs(1000, 1024);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = norvask::es::BuildBulkBody("articles", docs);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(docs.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BuildBulkBody);

void BM_GzipBulkBody(benchmark::State& state) {
  const std::string body = norvask::es::BuildBulkBody("articles", makeDocs(1000, 1024));
  // Declared outside the loop because the ratio below reads its last contents.
  std::string out;
  for (auto _ : state) {
    if (auto st = norvask::es::GzipCompress(body, out); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  // The rate is in uncompressed bytes, so it can be set against that of building the body.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  // Input over output: 1,000,000 bytes squeezed into 250,000 report 4.
  state.counters["ratio"] = static_cast<double>(body.size()) / static_cast<double>(out.size());
}
BENCHMARK(BM_GzipBulkBody);

// One bulk request of 10,000 small documents per iteration; the argument switches gzip.
void BM_ClusterBulk10k(benchmark::State& state) {
  const char* url = std::getenv("NORVASK_TEST_ES_URL");
  // An empty variable counts as unset.
  if (url == nullptr || *url == '\0') {
    state.SkipWithError("NORVASK_TEST_ES_URL is not set");
    return;
  }
  norvask::es::Config conf = norvask::es::DefaultConfig();
  conf.Hosts = {url};
  conf.IsSetGzip = state.range(0) != 0;
  auto client = norvask::es::NewClient(conf);
  if (auto st = client->Init(); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  // The clock reading keeps names from colliding with an index left by another run, and the gzip
  // and plain runs never share one.
  const std::string index =
      fmt::format("norvask-bench-bulk-{}-{}", conf.IsSetGzip ? "gzip" : "plain",
                  std::chrono::steady_clock::now().time_since_epoch().count());
  // With no replicas, the timing leaves out copying to other nodes. The mapping names the four
  // fields makeDocs writes, so none has to be inferred during the first bulk request.
  if (auto created = client->CreateIndex(
          index, R"({"settings":{"number_of_replicas":0},"mappings":{"properties":{)"
                 R"("id":{"type":"keyword"},"title":{"type":"text"},"n":{"type":"long"},)"
                 R"("body":{"type":"text"}}}})");
      !created) {
    state.SkipWithError(created.error().Message().c_str());
    return;
  }
  const Documents docs = makeDocs(10000, 120);
  for (auto _ : state) {
    auto r = client->InsertBatchDocument(index, docs);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      // Breaks instead of returning so that the index created above is still deleted.
      break;
    }
    // A bulk request can succeed as a whole while single documents are refused, so each outcome is
    // checked.
    for (const auto& [id, outcome] : *r) {
      if (!outcome.ok) {
        state.SkipWithError(("refused: " + id).c_str());
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(docs.size()));
  // Leave the cluster as it was.
  norvask::es::ESRequest drop;
  drop.Method = "DELETE";
  drop.Path = norvask::es::IndexPath(index);
  (void)client->GetClient().value()->PerformRequest(drop);
}
// Wall time is reported because the client mostly waits for the cluster, which CPU time would not
// show. The iteration count is fixed at five, bounding the load at 50,000 document writes per
// argument.
BENCHMARK(BM_ClusterBulk10k)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
