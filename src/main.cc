// The norvask node: start-up in a fixed order, then serve until SIGINT or SIGTERM.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "abci/server.h"
#include "app/indexer.h"
#include "base/version.h"
#include "api/server.h"
#include "app/app.h"
#include "app/index_drift.h"
#include "base/gotext.h"
#include "config/config.h"
#include "kvstore/kvstore.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "norvaskpb/norvaskpb.h"

namespace norvask {
namespace {

// Fixed when the program is built; empty unless the build sets them.

struct options {
  std::string config;
  bool version = false;
};

// Ends start-up: the message on standard error, exit status 2.
[[noreturn]] void abortStartup(std::string_view msg) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::_Exit(2);
}

void printUsage(std::string_view program) {
  std::string text = fmt::format(
      "Usage of {}:\n"
      "  -config string\n"
      "    \tconfig file name\n"
      "  -v norvask -v\n"
      "    \tnorvask -v show norvask version\n",
      program);
  std::fputs(text.c_str(), stderr);
}

// Parses the command line as Go's flag package does: "-name", "--name", "-name=value",
// "-name value" for text options; parsing stops at the first non-option or after "--".
options parseOptions(int argc, char** argv) {
  std::string_view program = argc > 0 ? argv[0] : "norvask";
  options opts;
  auto fail = [&](const std::string& msg) {
    std::fprintf(stderr, "%s\n", msg.c_str());
    printUsage(program);
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      fail(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      printUsage(program);
      std::exit(0);
    } else if (name == "config") {
      if (!value) {
        if (i + 1 >= argc) fail(fmt::format("flag needs an argument: -{}", name));
        value = argv[++i];
      }
      opts.config = std::string(*value);
    } else if (name == "v") {
      if (!value) {
        opts.version = true;
      } else if (*value == "1" || *value == "t" || *value == "T" || *value == "true" ||
                 *value == "TRUE" || *value == "True") {
        opts.version = true;
      } else if (*value == "0" || *value == "f" || *value == "F" || *value == "false" ||
                 *value == "FALSE" || *value == "False") {
        opts.version = false;
      } else {
        fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      }
    } else {
      fail(fmt::format("flag provided but not defined: -{}", name));
    }
  }
  return opts;
}

// Prints the version line when asked; reports whether it did.
bool showVersion(const options& opts) {
  if (!opts.version) return false;
  std::string line =
      fmt::format("version: {} build_time: {} git_commit: {}", version::Full(),
                  version::BuildTime(), version::Commit());
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return true;
}

void initLogger(const config::Config& conf) {
  Status s = log::Init({.Level = conf.App.LogLevel, .LogFilePath = conf.App.LogPath});
  if (!s) {
    std::string msg = fmt::format("failed to init log: err={:+}", s.error());
    std::fputs(msg.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

// Request bodies and upstream answers of many megabytes are made and freed at a high rate.
// glibc's default raises its mapping threshold after each large free, so such buffers soon come
// from the heap, whose freed memory is seldom returned; a fixed threshold keeps every buffer of a
// mebibyte or more in a mapping of its own, given back to the system as soon as it is freed.
// Fewer arenas bound what the free lists of many threads can hold on to.
void tuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_ARENA_MAX, 8);
}

// Every API connection and every upstream call it makes is a descriptor: take what the hard
// limit allows rather than the small default soft limit.
void raiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &r);
  }
}

int run(int argc, char** argv) {
  tuneAllocator();
  raiseDescriptorLimit();
  // A peer that went away, or a standard error closed by `| head`, must fail the write that
  // met it, not end the process; libcurl is told not to install a handler of its own for this.
  std::signal(SIGPIPE, SIG_IGN);
  // A reload (SIGHUP, sent by log rotation) during start-up waits for the signal loop below,
  // which reopens the logs then; unblocked, its default action would end the process.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);

  options opts = parseOptions(argc, argv);
  if (showVersion(opts)) return 0;

  norvaskpb::RegisterDescriptors();

  // Until the first thread starts, SIGINT and SIGTERM keep their default action, so a start-up
  // that is stuck (a slow disk, a lookup) can still be interrupted.
  auto conf = config::Init(opts.config);
  if (!conf) abortStartup(conf.error().Message());
  // A key that does not decode is a mistake in the file: reported before anything starts.
  if (auto admin = app::ValidatorAdminOf(conf->App); !admin) {
    abortStartup(admin.error().Message());
  }

  initLogger(*conf);
  log::Infof("init config={}\n", config::FormatPlusV(*conf));
#if NORVASK_FAULT_POINTS
  // Test builds only: NORVASK_FAULT_POINT=slow-start holds start-up here for 3 s, so that a test
  // can signal a process that is still starting.
  if (const char* armed = std::getenv("NORVASK_FAULT_POINT");
      armed != nullptr && std::string_view(armed) == "slow-start") {
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
#endif

  // Every thread started from here on inherits the blocked set, so the signals reach only the
  // main thread's wait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  metrics::Config mconf;
  mconf.Address = conf->App.PromAddress;
  mconf.Namespace = "norvask";
  metrics::Start(mconf);

  auto db = kvstore::NewTMDB(ExpandEnv(conf->App.DBPath));
  if (!db) abortStartup("init tm db error: " + db.error().Message());
  kvstore::DB& store = **db;
  store.SetMinFreeBytes(static_cast<uint64_t>(conf->App.DBMinFreeBytes));

  auto built = app::NewApp(*conf, store);
  if (!built) abortStartup(built.error().Message());
  std::unique_ptr<app::App> application = std::move(*built);

  // The search index follows the ledger on threads of its own; Commit only journals its work.
  auto index_progress = std::make_shared<app::IndexProgress>();
  const int64_t committed = application->GetState().Height;
  index_progress->SetCommitted(committed);
  metrics::Get().Index.CommittedHeight.Set(static_cast<double>(committed));
  application->SetIndexProgress(index_progress);
  {
    // Snapshots for state sync live beside the store; what a crash left half written, what the
    // disk damaged, what an older format wrote, and those beyond the keep setting go now.
    auto snapshots = std::make_shared<app::SnapshotStore>(
        ExpandEnv(conf->App.DBPath) + "/snapshots",
        static_cast<uint32_t>(conf->App.SnapshotKeepRecent),
        std::chrono::seconds(conf->App.SnapshotServeHold));
    snapshots->Prune();
    application->SetSnapshotStore(std::move(snapshots));
  }
  std::unique_ptr<app::Indexer> indexer;
  if (application->useESIndex() && application->ES() != nullptr) {
    indexer = std::make_unique<app::Indexer>(store, *application->ES(), *index_progress, committed);
    indexer->Start();
  }

  auto server = abci::NewServer(
      conf->Tendermint.APPAddress, conf->Tendermint.APPTransport, *application,
      {.max_response_bytes = static_cast<size_t>(conf->App.ABCIMaxResponseBytes)});
  if (!server) log::Fatalf("failed to create acbi server err={:+}", server.error());
  (*server)->SetLogger(log::GetTMLogger().With({"module", "abci-server"}));
  if (Status s = (*server)->Start(); !s) {
    log::Fatalf("failed to start acbi server err={:+}", s.error());
  }

  // The HTTP API serves on a thread of its own; failing to build or to serve ends the process.
  auto api_server = api::Server::New(*conf, store, index_progress);
  if (!api_server) log::Fatalf("failed to start api server err={:+}", api_server.error());
  std::thread api_thread([srv = api_server->get(), addr = conf->App.APIServerAddress] {
    if (Status s = srv->Run(addr); !s) {
      log::Fatalf("failed to start api server err={:+}", s.error());
    }
  });

  // How far the search index lags behind the store, measured off the consensus path.
  std::unique_ptr<app::IndexLagMonitor> lag_monitor;
  if (conf->App.IndexCheckInterval > 0 && application->ES() != nullptr) {
    lag_monitor = std::make_unique<app::IndexLagMonitor>(
        store, *application->ES(), std::chrono::seconds(conf->App.IndexCheckInterval),
        [](const std::string& schema, int64_t lag) {
          metrics::Get().Index.LagDocuments.With({schema}).Set(static_cast<double>(lag));
        });
    lag_monitor->Start();
  }

  // SIGHUP reopens the log files (the daemon convention, for log rotation); SIGINT and SIGTERM
  // stop the node.
  int sig = 0;
  for (;;) {
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    if (Status s = log::Process().Reopen(); !s) {
      log::Errorf("reopening the log file: {}", s.error());
    }
    if (Status s = (*api_server)->ReopenLog(); !s) {
      log::Errorf("reopening the public log file: {}", s.error());
    }
    log::Infof("log files reopened");
  }
  log::GetTMLogger().Info(fmt::format("captured {}, exiting...", signalName(sig)));
  if (Status s = (*server)->Stop(); !s) {
    log::Errorf("Error while stopping server: err={:+}", s.error());
  }
  // No request is answered after this; handlers still waiting on a peer end with the process.
  (*api_server)->Stop();
  api_thread.join();
  // A round in progress may wait on the cluster; it is not waited for.
  if (lag_monitor) lag_monitor->RequestStop();
  // The store, the exporter and the other tasks end with the process.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace
}  // namespace norvask

int main(int argc, char** argv) { return norvask::run(argc, argv); }
