// Peak resident memory of a state-sync restore: a chain of N documents of about 1 KB is built,
// snapshotted, and restored into a new node that indexes (so the restore files the search
// index's rebuild), and the peak resident size during the restore alone is printed for each N
// side by side. A restore streams its records into staged table files and files the index work
// part by part, so the peak should not grow with the number of documents.
//
//   restore_memory_bench [N ...]     default: 100000 1000000
//
// Each size runs in a process of its own, so that one run's heap does not count in the next.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/snapshot.h"
#include "app/state_hash.h"
#include "app/tx.h"
#include "config/config.h"
#include "kvstore/kvstore.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace {

using namespace norvask;
namespace pb = abci::pb;
namespace fs = std::filesystem;

constexpr const char* kSchema = R"({"type":"record","name":"book","fields":[)"
    R"({"name":"id","type":"string","primary":true,"index":{"type":"keyword"}},)"
    R"({"name":"title","type":"string","index":{"type":"text"}},)"
    R"({"name":"summary","type":"string","index":{"type":"text"}}]})";

std::string docTx(int64_t i) {
  return fmt::format(
      R"({{"type":"doc","creator":"bench","body":{{"schema_name":"book","doc_data":)"
      R"({{"id":"book-{:09d}","title":"Volume {}","summary":"{}"}}}}}})",
      i, i % 97, std::string(900, static_cast<char>('a' + i % 26)));
}

// Peak resident size since the last reset, in KiB (VmHWM).
long peakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::unique_ptr<app::App> newApp(kvstore::DB& db, const char* indexMode) {
  config::Config conf = config::Defaults();
  conf.App.IndexMode = indexMode;
  conf.ES.Hosts = {"127.0.0.1:1"};  // never reached: the indexer is not started
  auto app = app::NewApp(conf, db).value();
  pb::RequestInitChain init;
  init.set_app_state_bytes(fmt::format(R"({{"state_hash":"{}"}})", app::kStateHashScheme));
  app->InitChain(init);
  return app;
}

int fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  return 1;
}

// Builds, snapshots and restores a chain of `docs` documents; prints "docs peak_kib seconds".
int run(int64_t docs, const fs::path& dir) {
  log::Process().SetLevel(log::Level::Error);
  app::RegisterTxServices();
  (void)metrics::Start(metrics::Config{"127.0.0.1:0", "norvask", {}, {}});
  fs::remove_all(dir);
  app::SnapshotInfo snap;
  std::string appHash;
  {
    auto db = kvstore::NewTMDB((dir / "source").string()).value();
    auto app = newApp(*db, "off");
    constexpr int64_t kPerBlock = 10'000;
    for (int64_t done = -1; done < docs;) {
      app->BeginBlock({});
      pb::RequestDeliverTx req;
      if (done < 0) {
        req.set_tx(fmt::format(
            R"({{"type":"schema","creator":"bench","body":{{"schema_name":"book","data":{}}}}})",
            kSchema));
        if (app->DeliverTx(req).code() != 0) return fail("the schema was refused");
        done = 0;
        app->EndBlock({});
        app->Commit();
        continue;  // its documents from the next block on
      }
      for (int64_t i = 0; i < kPerBlock && done < docs; ++i, ++done) {
        req.set_tx(docTx(done));
        if (app->DeliverTx(req).code() != 0) return fail("a document was refused");
      }
      app->EndBlock({});
      appHash = app->Commit().data();
    }
    const auto height = static_cast<uint64_t>(app->GetState().Height);
    auto written = app::WriteSnapshot(*db->NewView(), (dir / "snapshots").string(), height, 0);
    if (!written) {
      std::fprintf(stderr, "snapshot: %s\n", written.error().Message().c_str());
      return 1;
    }
    snap = *written;
  }
  auto db = kvstore::NewTMDB((dir / "joiner").string()).value();
  auto app = newApp(*db, "es");
  if (std::getenv("NORVASK_BENCH_LOG")) log::Process().SetLevel(log::Level::Info);
  app::SnapshotStore served((dir / "snapshots").string(), 1);
  resetPeak();
  const auto start = std::chrono::steady_clock::now();
  pb::RequestOfferSnapshot offer;
  offer.mutable_snapshot()->set_height(snap.height);
  offer.mutable_snapshot()->set_format(snap.format);
  offer.mutable_snapshot()->set_chunks(snap.chunks);
  offer.mutable_snapshot()->set_hash(snap.hash);
  offer.mutable_snapshot()->set_metadata(snap.metadata);
  offer.set_app_hash(appHash);
  if (app->OfferSnapshot(offer).result() != pb::ResponseOfferSnapshot::ACCEPT) {
    return fail("the snapshot was not accepted");
  }
  pb::ResponseApplySnapshotChunk::Result result = pb::ResponseApplySnapshotChunk::ACCEPT;
  for (uint32_t i = 0; i < snap.chunks; ++i) {
    pb::RequestApplySnapshotChunk req;
    req.set_index(i);
    req.set_chunk(served.LoadChunk(snap.height, snap.format, i).value());
    result = app->ApplySnapshotChunk(req).result();
    if (result != pb::ResponseApplySnapshotChunk::ACCEPT) break;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (result != pb::ResponseApplySnapshotChunk::ACCEPT || app->Info({}).last_block_app_hash() != appHash) {
    std::fprintf(stderr, "the restore of %lld documents failed\n", static_cast<long long>(docs));
    return 1;
  }
  std::printf("%lld %ld %.1f %u\n", static_cast<long long>(docs), peakKiB(), seconds, snap.chunks);
  app.reset();
  db.reset();
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoll(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100'000, 1'000'000};
  std::printf("%12s %8s %22s %12s\n", "documents", "chunks", "peak resident (MiB)", "restore (s)");
  std::vector<double> peaks;
  for (int64_t n : sizes) {
    std::fflush(stdout);  // or the child flushes the parent's buffered lines again
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::dup2(fds[1], STDOUT_FILENO);
      const fs::path dir = fs::temp_directory_path() / fmt::format("norvask-restore-bench.{}", ::getpid());
      const int rc = run(n, dir);
      std::fflush(stdout);
      std::_Exit(rc);
    }
    ::close(fds[1]);
    char buf[256] = {};
    ssize_t got = 0;
    for (ssize_t n; (n = ::read(fds[0], buf + got, sizeof buf - 1 - got)) > 0;) got += n;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    long long docs = 0;
    long peak = 0;
    double seconds = 0;
    unsigned chunks = 0;
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(buf, "%lld %ld %lf %u", &docs, &peak, &seconds, &chunks) != 4) {
      std::fprintf(stderr, "the run of %lld documents failed (status %d): %s\n",
                   static_cast<long long>(n), status, buf);
      return 1;
    }
    peaks.push_back(peak / 1024.0);
    std::printf("%12lld %8u %22.1f %12.1f\n", docs, chunks, peak / 1024.0, seconds);
  }
  if (peaks.size() >= 2) {
    std::printf("largest over smallest peak: %.2f\n", peaks.back() / peaks.front());
  }
  return 0;
}
