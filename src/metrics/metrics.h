// The node's metrics: the application and HTTP API subsystems, `Start` that creates them and
// the exporter, and `Get` through which the rest of the node reaches them.
//
// Thread-safety: `Start` is called once during start-up (later calls do nothing). `Get` and
// every metric handle may then be used from any thread; observing is lock-free for counters and
// takes one short per-series lock for histograms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "metrics/registry.h"

namespace norvask::metrics {

// The address the exporter listens on when none is configured.
inline constexpr std::string_view kDefaultAddress = ":26661";

struct Config {
  std::string Address;                  // "host:port", ":port" or "[v6]:port"
  std::string Namespace;                // first part of every metric name
  std::vector<std::string> LabelValues;  // constant labels: name, value, name, value, ...
  std::vector<std::string> labels;       // derived by Start: the names of LabelValues
};

// A group of metrics that share the middle part of their names.
class metricsSubSystem {
 public:
  virtual ~metricsSubSystem() = default;
  // Creates the subsystem's metrics, registers them with `registry` and binds them to the
  // constant labels of `cfg`. Fails when a name or label is invalid or already registered.
  virtual Status Init(const Config& cfg, Registry& registry) = 0;
  // Init against the process's default registry.
  Status Init(const Config& cfg) { return Init(cfg, DefaultRegistry()); }
  virtual std::string SubSystemName() const = 0;
};

// Fed by the commit actions; values are wall-clock milliseconds.
class MetricsABCI : public metricsSubSystem {
 public:
  using metricsSubSystem::Init;
  Status Init(const Config& cfg, Registry& registry) override;
  std::string SubSystemName() const override { return "abci"; }

  BoundHistogram ElasticSearchCommitTime;  // one bulk insert of one schema's documents
  BoundHistogram TmdbCommitTime;           // all key-value writes of one Commit
  BoundCounter ElasticSearchRefusedDocuments;  // documents a bulk insert had refused
  BoundCounter ElasticSearchBulkFailures;      // bulk requests that failed as a whole
};

// Fed by the HTTP API's request middleware. Per request: With({status, code, method, path}),
// status and code in decimal, the path without its query.
class MetricsAPIServer : public metricsSubSystem {
 public:
  using metricsSubSystem::Init;
  Status Init(const Config& cfg, Registry& registry) override;
  std::string SubSystemName() const override { return "apiserver"; }

  BoundCounter RequestCounter;    // .With({...}).Inc() once per request
  BoundHistogram RequestLatency;  // .With({...}).Observe(whole milliseconds)
};

// Fed by the node's background index check (per schema: With({schema}).Set(lag)), by Commit
// (the committed height) and by the indexer (the indexed height and the lag in seconds).
class MetricsIndex : public metricsSubSystem {
 public:
  using metricsSubSystem::Init;
  Status Init(const Config& cfg, Registry& registry) override;
  std::string SubSystemName() const override { return "index"; }

  Curried<Gauge> LagDocuments;  // stored documents minus indexed documents
  BoundGauge CommittedHeight;   // the last block the store holds
  BoundGauge IndexedHeight;     // every block up to it is in the search index
  BoundGauge LagSeconds;        // since the oldest block not yet indexed; 0 when none waits
};

struct Metrics {
  MetricsABCI ABCI;
  MetricsAPIServer APIServer;
  MetricsIndex Index;
};

// `a` followed by `b`.
std::vector<std::string> mergeLabels(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b);

// The values bound to the constant label names: the odd positions of `label_values`, with
// "unknown" for a last name that has no value.
std::vector<std::string> constantLabelValues(const std::vector<std::string>& label_values);

// Runs once per process: derives `labels`, creates the subsystems on the default registry,
// publishes them for `Get`, and starts the exporter on a thread of its own. Later calls change
// nothing and return the first call's result. An error (invalid constant label names) means
// nothing was published and no exporter runs.
Status Start(const Config& cfg);

// The metrics published by Start. Before Start has succeeded it raises
// log::PanicFault{"metrics module not init"}.
const Metrics& Get();

// Listens on cfg.Address (kDefaultAddress when empty) and serves the default registry at
// "/metrics" on the calling thread for the life of the process. If it cannot listen or serve,
// it writes "failed to start prometheus: <error>" and a line feed to standard error and ends
// the process with status 2.
void serverPrometheus(const Config& cfg);

}  // namespace norvask::metrics
