/*
 * Builds the process's metrics, registers them and serves them over HTTP from a detached thread.
 * Start does this once: it derives the label names, runs the Init of each metric group, adds the
 * build series, then publishes the result through globalMetrics and inited for Get to read. Each
 * Init follows one pattern: check the constant labels, create the vectors, register them, then
 * bind the constant values so that callers give only the labels that vary. Get throws until a
 * Start has succeeded.
 */
#include "metrics/metrics.h"

#include "base/version.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "log/log.h"
#include "metrics/exporter.h"

namespace norvask::metrics {

namespace {

std::once_flag initOnce;
// Stored with release after globalMetrics is written and loaded with acquire in Get, so a thread
// that sees true also sees the pointer and the finished Metrics behind it.
std::atomic<bool> inited{false};
const Metrics* globalMetrics = nullptr;  // written once, before inited is set
Status startResult;                      // written once, inside initOnce

// The start-up abort: message on standard error, status 2. _Exit, because the other threads
// keep running and must not see static objects destroyed under them.
[[noreturn]] void abortProcess(const std::string& message) {
  (void)WriteAll(STDERR_FILENO, message + "\n");
  std::_Exit(2);
}

// The commit-time histograms count milliseconds: 1, 11, ..., 91 and above.
std::vector<double> commitBuckets() { return LinearBuckets(1, 10, 10); }

// LabelValues alternates names and values, while labels holds names alone, so the counts compared
// are those after the values are picked out. Start derives labels from LabelValues and so passes;
// the check matters to a caller of Init that fills both itself.
Status checkConstantLabels(const Config& cfg) {
  if (constantLabelValues(cfg.LabelValues).size() != cfg.labels.size()) {
    return Fail(fmt::format("metrics init: constant labels do not match their values labels={} "
                            "label_values={}",
                            cfg.labels.size(), cfg.LabelValues.size()));
  }
  return {};
}

}  // namespace

// Keeps the order and drops no duplicates. Values must be joined in the same order as the names,
// as Start does for the build series: constant ones first, then version and commit.
std::vector<std::string> mergeLabels(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Picks the odd positions; a last name without a value gets "unknown". For {"chain", "a", "zone"}
// the loop takes "a" and stops at i = 3, then the odd size adds "unknown", which matches the names
// {"chain", "zone"} that Start derives.
std::vector<std::string> constantLabelValues(const std::vector<std::string>& label_values) {
  std::vector<std::string> out;
  for (size_t i = 1; i < label_values.size(); i += 2) out.push_back(label_values[i]);
  if (label_values.size() % 2 == 1) out.push_back("unknown");
  return out;
}

Status MetricsABCI::Init(const Config& cfg, Registry& registry) {
  if (auto st = checkConstantLabels(cfg); !st) return st;
  auto es = std::make_shared<HistogramVec>(
      Opts{cfg.Namespace, SubSystemName(), "elasticsearch_commit_time",
           "Time between Write ES Commit in ms."},
      commitBuckets(), cfg.labels);
  auto tmdb = std::make_shared<HistogramVec>(
      Opts{cfg.Namespace, SubSystemName(), "tmdb_commit_time",
           "Time between Write TMDB Commit in ms."},
      commitBuckets(), cfg.labels);
  auto refused = std::make_shared<CounterVec>(
      Opts{cfg.Namespace, SubSystemName(), "elasticsearch_refused_documents_total",
           "Documents the search cluster refused at commit."},
      cfg.labels);
  if (auto st = registry.Register(es); !st) return st;
  if (auto st = registry.Register(tmdb); !st) return st;
  auto failures = std::make_shared<CounterVec>(
      Opts{cfg.Namespace, SubSystemName(), "elasticsearch_bulk_failures_total",
           "Bulk requests to the search cluster that failed as a whole."},
      cfg.labels);
  if (auto st = registry.Register(refused); !st) return st;
  if (auto st = registry.Register(failures); !st) return st;
  const std::vector<std::string> values = constantLabelValues(cfg.LabelValues);
  // Bound only once all four registrations have succeeded. An earlier failure leaves these members
  // as they were, but the vectors registered before it stay in the registry.
  ElasticSearchCommitTime = BoundHistogram(es, values);
  TmdbCommitTime = BoundHistogram(tmdb, values);
  ElasticSearchRefusedDocuments = BoundCounter(refused, values);
  ElasticSearchBulkFailures = BoundCounter(failures, values);
  return {};
}

Status MetricsAPIServer::Init(const Config& cfg, Registry& registry) {
  if (auto st = checkConstantLabels(cfg); !st) return st;
  const std::vector<std::string> names =
      mergeLabels(cfg.labels, {"status", "code", "method", "path"});
  auto counter = std::make_shared<CounterVec>(
      Opts{cfg.Namespace, SubSystemName(), "request_count", "Count request num"}, names);
  // Reuses the commit buckets, so the highest bound is 91 ms: requests of 100 ms and of 5 s are
  // counted in the same overflow bucket.
  auto latency = std::make_shared<HistogramVec>(
      Opts{cfg.Namespace, SubSystemName(), "request_latency", "Time used for a request in ms."},
      commitBuckets(), names);
  if (auto st = registry.Register(counter); !st) return st;
  if (auto st = registry.Register(latency); !st) return st;
  const std::vector<std::string> values = constantLabelValues(cfg.LabelValues);
  RequestCounter = BoundCounter(counter, values);
  RequestLatency = BoundHistogram(latency, values);
  return {};
}

Status MetricsIndex::Init(const Config& cfg, Registry& registry) {
  if (auto st = checkConstantLabels(cfg); !st) return st;
  auto lag = std::make_shared<GaugeVec>(
      Opts{cfg.Namespace, SubSystemName(), "lag_documents",
           "Documents in the store minus documents in the search index, per schema."},
      mergeLabels(cfg.labels, {"schema"}));
  if (auto st = registry.Register(lag); !st) return st;
  const std::vector<std::string> values = constantLabelValues(cfg.LabelValues);
  // The schema label stays open: the lag monitor's callback supplies it through With({schema}),
  // giving one series per schema.
  LagDocuments = Curried<Gauge>(lag, values);
  struct plain {
    const char* name;
    const char* help;
    BoundGauge* into;
  };
  // These gauges have no label beyond the constant ones, so one pass creates, registers and binds
  // each through its pointer into this object. If the second registration fails, the first gauge
  // is already bound and the third is untouched.
  for (const plain& g : {
           plain{"committed_height", "The last block the store holds.", &CommittedHeight},
           plain{"indexed_height", "Every block up to this height is in the search index.",
                 &IndexedHeight},
           plain{"lag_seconds",
                 "Seconds since the oldest block not yet in the search index; 0 when none waits.",
                 &LagSeconds},
       }) {
    auto vec = std::make_shared<GaugeVec>(Opts{cfg.Namespace, SubSystemName(), g.name, g.help},
                                          cfg.labels);
    if (auto st = registry.Register(vec); !st) return st;
    *g.into = BoundGauge(vec, values);
  }
  return {};
}

Status Start(const Config& cfg) {
  // Concurrent callers wait here for the first one, and later calls skip the body; their cfg is
  // ignored and they get the first result. A failed Init also counts as done, because the lambda
  // returns normally, so Start cannot be retried.
  std::call_once(initOnce, [&] {
    Config c = cfg;
    c.labels.clear();
    // Names sit at the even positions. Labels the caller set were cleared above, so names and
    // values both come from LabelValues and their counts agree even when its size is odd.
    for (size_t i = 0; i < c.LabelValues.size(); i += 2) c.labels.push_back(c.LabelValues[i]);
    auto m = std::make_unique<Metrics>();
    if (auto st = m->ABCI.Init(c); !st) {
      startResult = st;
      return;
    }
    if (auto st = m->APIServer.Init(c); !st) {
      startResult = st;
      return;
    }
    if (auto st = m->Index.Init(c); !st) {
      startResult = st;
      return;
    }
    // The usual convention: one series of value 1 whose labels name the build.
    auto build = std::make_shared<GaugeVec>(
        Opts{c.Namespace, "", "build_info", "The version and commit of the running build."},
        mergeLabels(c.labels, {"version", "commit"}));
    if (auto st = DefaultRegistry().Register(build); !st) {
      startResult = st;
      return;
    }
    std::vector<std::string> values = constantLabelValues(c.LabelValues);
    values.emplace_back(version::Full());
    values.emplace_back(version::Commit());
    build->WithLabelValues(values).Set(1);
    globalMetrics = m.release();  // lives as long as the process
    // The thread takes its own copy of the configuration, since it outlives this call. The address
    // is bound on that thread, so a port already in use does not show in the result of Start; it
    // ends the process later.
    std::thread([c] { serverPrometheus(c); }).detach();
    inited.store(true, std::memory_order_release);
  });
  return startResult;
}

const Metrics& Get() {
  if (!inited.load(std::memory_order_acquire)) throw log::PanicFault{"metrics module not init"};
  return *globalMetrics;
}

void serverPrometheus(const Config& cfg) {
  const std::string address = cfg.Address.empty() ? std::string(kDefaultAddress) : cfg.Address;
  auto exporter = Exporter::Listen(DefaultRegistry(), address);
  // No caller is left to take the error on the detached thread, so a failed bind ends the whole
  // process with status 2.
  if (!exporter) abortProcess("failed to start prometheus: " + exporter.error().Message());
  (*exporter)->Serve();
  // Nothing stops this exporter, so Serve returning means serving broke down.
  abortProcess("failed to start prometheus: server stopped serving");
}

}  // namespace norvask::metrics
