// The ledger's hot paths: checking one document transaction (envelope, body, decode against the
// cached codec, store look-ups) beside simdjson's bare DOM parse of the same bytes, and a whole
// block of document writes (DeliverTx of each, then Commit) with the search index off.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app/app.h"
#include "app/doc_service.h"
#include "app/state_hash.h"
#include "app/tx.h"
#include "config/config.h"
#include "kvstore/kvstore.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace {

using namespace norvask;
namespace pb = abci::pb;

constexpr const char* kSchema = R"({"type":"record","name":"book","fields":[)"
    R"({"name":"id","type":"string","primary":true,"index":{"type":"keyword"}},)"
    R"({"name":"title","type":"string","index":{"type":"text"}},)"
    R"({"name":"summary","type":"string","index":{"type":"text"}},)"
    R"({"name":"author","type":"string","index":{"type":"keyword"}},)"
    R"({"name":"publisher","type":"string"},)"
    R"({"name":"year","type":"int"},)"
    R"({"name":"pages","type":"long"},)"
    R"({"name":"price","type":"double"},)"
    R"({"name":"available","type":"boolean"},)"
    R"({"name":"tags","type":{"type":"array","items":"string"}}]})";

// A document transaction of about 1 KB.
std::string docTx(int i) {
  const std::string doc = fmt::format(
      R"({{"id":"book-{:08d}","title":"The Art of Computer Programming, Volume {}",)"
      R"("summary":"Combinatorial algorithms, part two: backtracking, dancing links, satisfiability )"
      R"(and the many ways in which a careful programmer can search an enormous space of )"
      R"(possibilities without looking at every one of them. The volume continues the treatment )"
      R"(begun in the previous one and closes with a long chapter of exercises and answers, some of )"
      R"(which are research problems that remain open to this day, and others merely hard.",)"
      R"("author":"Donald E. Knuth","publisher":"Addison-Wesley Professional, Boston",)"
      R"("year":2022,"pages":714,"price":79.99,"available":true,)"
      R"("tags":["algorithms","combinatorics","backtracking","sat","reference","classic",)"
      R"("mathematics","computer science","programming","analysis"]}})",
      i, i % 7);
  return fmt::format(R"({{"type":"doc","creator":"bench","body":{{"schema_name":"book","doc_data":{}}}}})",
                     doc);
}

// A node with the schema committed, in a temporary store; with `stateHash`, on a chain whose
// genesis chose the state hash.
struct Node {
  explicit Node(bool stateHash = false)
      : dir(std::filesystem::temp_directory_path() /
            fmt::format("norvask-bench.{}.{}", ::getpid(), stateHash ? "hashed" : "plain")) {
    static bool once = [] {
      log::Process().SetLevel(log::Level::Error);
      app::RegisterTxServices();
      (void)metrics::Start(metrics::Config{"127.0.0.1:0", "norvask", {}, {}});
      return true;
    }();
    (void)once;
    std::filesystem::remove_all(dir);
    db = kvstore::NewTMDB(dir.string()).value();
    config::Config conf = config::Defaults();
    conf.App.IndexMode = "off";
    app = app::NewApp(conf, *db).value();
    if (stateHash) {
      pb::RequestInitChain init;
      init.set_app_state_bytes(fmt::format(R"({{"state_hash":"{}"}})", app::kStateHashScheme));
      app->InitChain(init);
    }
    app->BeginBlock({});
    pb::RequestDeliverTx req;
    req.set_tx(fmt::format(R"({{"type":"schema","creator":"bench","body":{{"schema_name":"book","data":{}}}}})",
                           kSchema));
    if (app->DeliverTx(req).code() != 0) std::abort();
    app->EndBlock({});
    app->Commit();
  }
  ~Node() {
    app.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<kvstore::DB> db;
  std::unique_ptr<app::App> app;
};

void BM_CheckDocumentTx(benchmark::State& state) {
  Node node;
  const std::string tx = docTx(1);
  for (auto _ : state) {
    auto svc = app::ParseTxInfo(tx);
    if (!svc || !(*svc)->Valid(*node.app)) {
      state.SkipWithError("document refused");
      return;
    }
    benchmark::DoNotOptimize(svc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tx.size()));
  state.counters["tx_bytes"] = static_cast<double>(tx.size());
}
BENCHMARK(BM_CheckDocumentTx);

// The envelope, its body and the document's decode against the cached codec: the parsing work of
// a check, without the store look-ups.
void BM_EnvelopeAndDocumentDecode(benchmark::State& state) {
  Node node;
  const std::string tx = docTx(1);
  auto compiled = node.app->Schemas().Get(*node.db, "book");
  if (!compiled || !*compiled || !(*compiled)->codec) {
    state.SkipWithError("no codec");
    return;
  }
  const avro::Codec& codec = *(*compiled)->codec;
  for (auto _ : state) {
    auto svc = app::ParseTxInfo(tx);
    auto* doc = svc ? dynamic_cast<app::DocumentService*>(svc->get()) : nullptr;
    if (doc == nullptr) {
      state.SkipWithError("not a document");
      return;
    }
    auto value = codec.DecodeJSON(doc->Data);
    if (!value) {
      state.SkipWithError(value.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tx.size()));
}
BENCHMARK(BM_EnvelopeAndDocumentDecode);

// The envelope and its body alone, without the document's decode.
void BM_ParseTxInfo(benchmark::State& state) {
  Node node;
  const std::string tx = docTx(1);
  for (auto _ : state) {
    auto svc = app::ParseTxInfo(tx);
    benchmark::DoNotOptimize(svc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tx.size()));
}
BENCHMARK(BM_ParseTxInfo);

void BM_SimdjsonDOMParseOfTx(benchmark::State& state) {
  const std::string tx = docTx(1);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element e;
    if (parser.parse(tx.data(), tx.size(), true).get(e) != simdjson::SUCCESS) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tx.size()));
}
BENCHMARK(BM_SimdjsonDOMParseOfTx);

// BeginBlock, DeliverTx of 1,000 new documents, EndBlock, Commit.
void BM_BlockOf1000Documents(benchmark::State& state) {
  Node node;
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<pb::RequestDeliverTx> reqs(1000);
    for (auto& r : reqs) r.set_tx(docTx(next++));
    state.ResumeTiming();
    node.app->BeginBlock({});
    for (const auto& r : reqs) {
      if (node.app->DeliverTx(r).code() != 0) {
        state.SkipWithError("document refused");
        return;
      }
    }
    node.app->EndBlock({});
    node.app->Commit();
  }
  state.counters["tx_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 1000), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlockOf1000Documents)->Unit(benchmark::kMillisecond);

// What the state hash adds to Commit: the same block of 1,000 new documents of about 1 KB
// committed by a node without it and by one with it (in alternating order), each Commit timed
// alone. The hashed node works out the block's share of the hash on a second thread while the
// block is delivered, marshalling each record there once, so its Commit writes the records
// without marshalling them again: the counters give both Commits, the overhead on Commit, and
// the overhead on the whole block (DeliverTx of every document, then Commit). The iteration
// time is the hashed Commit's.
void BM_CommitStateHashOverhead(benchmark::State& state) {
  Node plain(false), hashed(true);
  int next = 0;
  double plainCommit = 0, hashedCommit = 0, plainBlock = 0, hashedBlock = 0;
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  };
  for (auto _ : state) {
    std::vector<pb::RequestDeliverTx> reqs(1000);
    for (auto& r : reqs) r.set_tx(docTx(next++));
    // The block's time on the node and its Commit's.
    auto run = [&](Node& n) -> std::pair<double, double> {
      const auto t0 = Clock::now();
      n.app->BeginBlock({});
      for (const auto& r : reqs) {
        if (n.app->DeliverTx(r).code() != 0) return {-1, -1};
      }
      n.app->EndBlock({});
      const auto t1 = Clock::now();
      n.app->Commit();
      return {seconds(t0), seconds(t1)};
    };
    const bool hashedFirst = next % 2000 == 0;
    auto [b1, c1] = run(hashedFirst ? hashed : plain);
    auto [b2, c2] = run(hashedFirst ? plain : hashed);
    if (b1 < 0 || b2 < 0) {
      state.SkipWithError("document refused");
      return;
    }
    const double hc = hashedFirst ? c1 : c2, hb = hashedFirst ? b1 : b2;
    plainCommit += hashedFirst ? c2 : c1;
    plainBlock += hashedFirst ? b2 : b1;
    hashedCommit += hc;
    hashedBlock += hb;
    state.SetIterationTime(hc);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_commit_ms"] = plainCommit / n * 1e3;
  state.counters["hashed_commit_ms"] = hashedCommit / n * 1e3;
  state.counters["commit_overhead_pct"] = (hashedCommit / plainCommit - 1) * 100;
  state.counters["plain_block_ms"] = plainBlock / n * 1e3;
  state.counters["hashed_block_ms"] = hashedBlock / n * 1e3;
  state.counters["block_overhead_pct"] = (hashedBlock / plainBlock - 1) * 100;
}
BENCHMARK(BM_CommitStateHashOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
