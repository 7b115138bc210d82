// The state hash adds one record's lanes per write at Commit. These measure one addition for a
// 1 KB record beside hashing the same bytes once with BLAKE2b, the floor under it, and the final
// digest, which runs once per block.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include "base/lthash.h"

namespace {

void BM_LtHashAdd1KB(benchmark::State& state) {
  std::string record(1024, 'r');
  norvask::LtHash16 h;
  uint64_t n = 0;
  for (auto _ : state) {
    std::memcpy(record.data(), &n, sizeof n);  // a new record each time
    ++n;
    h.Add(record);
  }
  benchmark::DoNotOptimize(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_LtHashAdd1KB);

void BM_Blake2b1KB(benchmark::State& state) {
  std::string record(1024, 'r');
  unsigned char out[32];
  for (auto _ : state) {
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(record.data()),
                       record.size(), nullptr, 0);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Blake2b1KB);

void BM_LtHashDigest(benchmark::State& state) {
  norvask::LtHash16 h;
  h.Add("a");
  for (auto _ : state) benchmark::DoNotOptimize(h.Digest());
}
BENCHMARK(BM_LtHashDigest);

}  // namespace

BENCHMARK_MAIN();
