// A small Prometheus client: counters, gauges and histograms grouped in labelled vectors, a
// registry of collectors, and the text exposition format 0.0.4.
//
// Thread-safety: every operation of Counter, Gauge, Histogram, the vectors, their curried handles
// and Registry may be called from any thread at any time. Children of a vector are created on
// first use and never removed, so a reference to one stays valid for the life of its vector.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvask::metrics {

enum class MetricType { kCounter, kGauge, kHistogram };

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

// One histogram bucket as exported: samples less than or equal to `upper_bound`, cumulative.
struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

// One labelled series of a family at gathering time.
struct Sample {
  std::vector<LabelPair> labels;  // sorted by name
  double value = 0;               // counters and gauges
  std::vector<Bucket> buckets;    // histograms: the finite bounds, ascending; +Inf is implied
  uint64_t count = 0;             // histograms
  double sum = 0;                 // histograms
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<Sample> samples;
};

// What a collector promises to export; the registry checks it before accepting the collector.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<std::string> label_names;  // in declaration order
};

// Something that exports metric families. Implementations must be safe to collect from any
// thread while they are being updated.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the current state; a family may come without samples (the registry drops it).
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

// The parts of a metric's name and its help text.
struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
};

// The non-empty parts joined by "_"; empty when `name` is empty.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// `count` upper bounds: start, start + width, ...
std::vector<double> LinearBuckets(double start, double width, int count);

class Counter {
 public:
  void Inc() { Add(1); }
  // A counter only goes up: a negative `v` raises log::PanicFault.
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Counts observations per bucket. A mutex rather than independent atomics, so that a scrape
// never sees a count that disagrees with its buckets.
class Histogram {
 public:
  // `upper_bounds` is ascending and outlives the histogram (its vector owns it).
  explicit Histogram(const std::vector<double>& upper_bounds);
  void Observe(double v);
  // Fills buckets, count and sum of `out`.
  void Snapshot(Sample& out) const;

 private:
  const std::vector<double>& upper_bounds_;
  mutable std::mutex mu_;
  std::vector<uint64_t> counts_;  // guarded by mu_; per bucket, not cumulative, +Inf last
  uint64_t count_ = 0;            // guarded by mu_
  double sum_ = 0;                // guarded by mu_
};

template <class Child>
class Curried;

// A metric with label names whose children, one per combination of label values, appear on
// first use. With no children the family exports nothing.
template <class Child>
class MetricVec : public Collector {
 public:
  const std::string& Name() const { return desc_.name; }
  const std::vector<std::string>& LabelNames() const { return desc_.label_names; }

  // The child for `values`, one per label name in declaration order. A different number of
  // values raises log::PanicFault (a programming error, as in the Go client). Bytes that are
  // not UTF-8 are replaced by U+FFFD so that the exposition stays parseable.
  Child& WithLabelValues(std::span<const std::string> values);
  Child& WithLabelValues(std::initializer_list<std::string_view> values);

  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 protected:
  explicit MetricVec(Desc desc) : desc_(std::move(desc)) {}
  virtual std::unique_ptr<Child> newChild() const = 0;
  virtual void fillSample(const Child& child, Sample& out) const = 0;

 private:
  const Desc desc_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Child>> children_;  // guarded by mu_
};

class CounterVec final : public MetricVec<Counter> {
 public:
  CounterVec(const Opts& opts, std::vector<std::string> label_names);

 protected:
  std::unique_ptr<Counter> newChild() const override { return std::make_unique<Counter>(); }
  void fillSample(const Counter& c, Sample& out) const override { out.value = c.Value(); }
};

class GaugeVec final : public MetricVec<Gauge> {
 public:
  GaugeVec(const Opts& opts, std::vector<std::string> label_names);

 protected:
  std::unique_ptr<Gauge> newChild() const override { return std::make_unique<Gauge>(); }
  void fillSample(const Gauge& g, Sample& out) const override { out.value = g.Value(); }
};

class HistogramVec final : public MetricVec<Histogram> {
 public:
  // `buckets` must be strictly ascending (otherwise log::PanicFault); a trailing +Inf is
  // dropped since that bucket is always there.
  HistogramVec(const Opts& opts, std::vector<double> buckets,
               std::vector<std::string> label_names);
  const std::vector<double>& Buckets() const { return buckets_; }

 protected:
  std::unique_ptr<Histogram> newChild() const override {
    return std::make_unique<Histogram>(buckets_);
  }
  void fillSample(const Histogram& h, Sample& out) const override { h.Snapshot(out); }

 private:
  std::vector<double> buckets_;
};

extern template class MetricVec<Counter>;
extern template class MetricVec<Gauge>;
extern template class MetricVec<Histogram>;

// A vector with its leading labels fixed to constant values; `With` supplies the rest. An
// empty (default) handle raises log::PanicFault when used.
template <class Child>
class Curried {
 public:
  Curried() = default;
  Curried(std::shared_ptr<MetricVec<Child>> vec, std::vector<std::string> leading_values)
      : vec_(std::move(vec)), leading_(std::move(leading_values)) {}

  // The child for the fixed values followed by `rest`.
  Child& With(std::initializer_list<std::string_view> rest) const;
  Child& With(std::span<const std::string> rest) const;

  const MetricVec<Child>* Vec() const { return vec_.get(); }

 private:
  std::shared_ptr<MetricVec<Child>> vec_;
  std::vector<std::string> leading_;
};

extern template class Curried<Counter>;
extern template class Curried<Gauge>;
extern template class Curried<Histogram>;

class BoundCounter : public Curried<Counter> {
 public:
  using Curried<Counter>::Curried;
  // For a vector whose labels are all fixed.
  void Inc() const { With({}).Inc(); }
  void Add(double v) const { With({}).Add(v); }
};

class BoundGauge : public Curried<Gauge> {
 public:
  using Curried<Gauge>::Curried;
  // For a vector whose labels are all fixed.
  void Set(double v) const { With({}).Set(v); }
};

class BoundHistogram : public Curried<Histogram> {
 public:
  using Curried<Histogram>::Curried;
  // For a vector whose labels are all fixed.
  void Observe(double v) const { With({}).Observe(v); }
};

// Holds collectors and gathers their families for exposition.
class Registry {
 public:
  // Fails when a metric or label name is invalid, a label name repeats within a metric,
  // a histogram uses the label "le", or a metric name is already registered.
  Status Register(std::shared_ptr<Collector> collector);
  // The collector that registered `name`, or nullptr.
  std::shared_ptr<Collector> Lookup(std::string_view name) const;
  // Families that have samples, sorted by name; samples sorted by their label values.
  std::vector<MetricFamily> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;                        // guarded by mu_
  std::map<std::string, std::shared_ptr<Collector>, std::less<>> by_name_;  // guarded by mu_
};

// The process's registry. It holds the process collector from the start.
Registry& DefaultRegistry();

// The content type of TextExposition's output.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// The families in the text format, in the given order.
std::string TextExposition(const std::vector<MetricFamily>& families);

// A sample value as the format writes it: Go's shortest 'g' form ("0.5", "1e+06", "1e-05"),
// "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

}  // namespace norvask::metrics
