/*
 * Implements the path from an observation to the exposition text. Handles join their fixed label
 * values with the caller's and ask a vector for the matching child, which is created on first use
 * and then updated through its own atomic or mutex. A registry checks a collector's descriptions
 * before accepting it; Gather later asks the accepted collectors for their families and sorts
 * them, and TextExposition renders the result. Misuse by the calling code, such as a wrong number
 * of label values, raises log::PanicFault, whereas a refused registration comes back as an error
 * Status.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/utf8.h"
#include "log/log.h"
#include "metrics/process_collector.h"

namespace norvask::metrics {

namespace {

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Metric names may contain colons, also in first place; label names, checked below, may not.
bool validMetricName(std::string_view s) {
  if (s.empty() || !(isNameStart(s[0]) || s[0] == ':')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return isNameStart(c) || isDigit(c) || c == ':'; });
}

bool validLabelName(std::string_view s) {
  if (s.empty() || !isNameStart(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isNameStart(c) || isDigit(c); });
}

// Backslash and line feed always; the double quote only inside label values.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '"' && quote) {
      out.append("\\\"");
    } else {
      out.push_back(c);
    }
  }
}

// Writes one line, with le as the last label when given, for example x_bucket{a="b",le="5"} 3.
// Without labels and le the braces are left out.
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, const double* le, double value) {
  out.append(name);
  out.append(suffix);
  if (!labels.empty() || le != nullptr) {
    // Serves as the opening brace before the first pair and becomes a comma after it, so le also
    // gets the right separator when there are no other labels.
    char sep = '{';
    for (const auto& l : labels) {
      out.push_back(sep);
      out.append(l.name);
      out.append("=\"");
      appendEscaped(out, l.value, true);
      out.push_back('"');
      sep = ',';
    }
    if (le != nullptr) {
      out.push_back(sep);
      out.append("le=\"");
      out.append(FormatValue(*le));
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(FormatValue(value));
  out.push_back('\n');
}

std::string_view typeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

template <class Child>
[[noreturn]] void cardinalityFault(const MetricVec<Child>& vec, size_t got) {
  throw log::PanicFault{fmt::format(
      "inconsistent label cardinality: metric={} expected={} got={}", vec.Name(),
      vec.LabelNames().size(), got)};
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Negative zero compares equal to 0 as well, so it is written without a sign.
  if (v == 0) return "0";
  return FormatShortest(v, -4, 6);
}

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  // An empty result is what Register later refuses as an invalid metric name, so a forgotten name
  // is not hidden behind its prefix.
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    // Skipping empty parts avoids stray underscores: "a", "" and "b" give "a_b".
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

std::vector<double> LinearBuckets(double start, double width, int count) {
  std::vector<double> out;
  // Each bound is computed from start instead of from the previous bound, so rounding errors do
  // not add up. Start 10, width 5 and count 3 give 10, 15, 20; a count of zero or less gives no
  // bounds.
  for (int i = 0; i < count; ++i) out.push_back(start + width * i);
  return out;
}

void Counter::Add(double v) {
  if (v < 0) throw log::PanicFault{"counter cannot decrease in value"};
  // Relaxed order is enough because the addition itself is atomic and no other data is published
  // through this value.
  value_.fetch_add(v, std::memory_order_relaxed);
}

// The extra slot counts observations above the last finite bound. The bounds are kept by
// reference, so the vector must not change them once children exist.
Histogram::Histogram(const std::vector<double>& upper_bounds)
    : upper_bounds_(upper_bounds), counts_(upper_bounds.size() + 1, 0) {}

// The bucket is found before locking, since the bounds stay fixed. With bounds 5 and 10, a value
// of 5 goes to slot 0, 7 to slot 1 and 11 to slot 2. NaN needs its own case because comparisons
// with it are false and lower_bound would choose slot 0.
void Histogram::Observe(double v) {
  // The first bucket whose bound is not below v; NaN lands in +Inf, as in the Go client.
  const size_t i =
      std::isnan(v) ? upper_bounds_.size()
                    : static_cast<size_t>(
                          std::lower_bound(upper_bounds_.begin(), upper_bounds_.end(), v) -
                          upper_bounds_.begin());
  std::lock_guard lock(mu_);
  ++counts_[i];
  ++count_;
  sum_ += v;
}

// Adds up the per-bucket counts under the lock, so buckets, count and sum belong to the same
// moment. Slots 1, 2, 1 for bounds 5 and 10 become cumulative 1 and 3 with a count of 4; the last
// slot shows up only in the count.
void Histogram::Snapshot(Sample& out) const {
  std::lock_guard lock(mu_);
  out.buckets.clear();
  uint64_t cumulative = 0;
  for (size_t i = 0; i < upper_bounds_.size(); ++i) {
    cumulative += counts_[i];
    out.buckets.push_back(Bucket{upper_bounds_[i], cumulative});
  }
  out.count = count_;
  out.sum = sum_;
}

template <class Child>
Child& MetricVec<Child>::WithLabelValues(std::span<const std::string> values) {
  if (values.size() != desc_.label_names.size()) cardinalityFault(*this, values.size());
  std::vector<std::string> key;
  key.reserve(values.size());
  // Values are cleaned before the lookup, so inputs that become the same text share one child and
  // do not export duplicate series.
  for (const auto& v : values) key.push_back(ToValidUTF8(v));
  {
    // Fast path: existing children are found under a shared lock, so callers do not block one
    // another.
    std::shared_lock lock(mu_);
    if (auto it = children_.find(key); it != children_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  // Another thread may have created the child between the two locks. The map then returns the
  // filled slot and nothing is replaced; otherwise it inserts a null slot, which is filled below.
  // The child lives behind a pointer, so its address survives later insertions.
  auto& slot = children_[std::move(key)];
  if (!slot) slot = newChild();
  return *slot;
}

template <class Child>
Child& MetricVec<Child>::WithLabelValues(std::initializer_list<std::string_view> values) {
  std::vector<std::string> v(values.begin(), values.end());
  return WithLabelValues(std::span<const std::string>(v));
}

// The shared lock keeps the set of children fixed during the walk, but their values can still
// change, so different series may be read at slightly different moments.
template <class Child>
void MetricVec<Child>::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily family{desc_.name, desc_.help, desc_.type, {}};
  std::shared_lock lock(mu_);
  for (const auto& [values, child] : children_) {
    Sample s;
    for (size_t i = 0; i < values.size(); ++i) {
      s.labels.push_back(LabelPair{desc_.label_names[i], values[i]});
    }
    // Values are stored in declaration order, so each is paired with its name before sorting. All
    // samples of the family end up with the same name order, which Gather relies on when it
    // compares values alone.
    std::sort(s.labels.begin(), s.labels.end(),
              [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    fillSample(*child, s);
    family.samples.push_back(std::move(s));
  }
  out.push_back(std::move(family));
}

// The header declares these instantiations extern and the member bodies exist only here, so a new
// child type needs its own line or its users will not link.
template class MetricVec<Counter>;
template class MetricVec<Gauge>;
template class MetricVec<Histogram>;

template <class Child>
Child& Curried<Child>::With(std::span<const std::string> rest) const {
  if (!vec_) throw log::PanicFault{"metric handle used before its metric was created"};
  // Checked here as well as in the vector, so a wrong count fails before the values are copied
  // together.
  if (leading_.size() + rest.size() != vec_->LabelNames().size()) {
    cardinalityFault(*vec_, leading_.size() + rest.size());
  }
  // With all labels fixed, the stored values are passed on directly, which spares a copy of them.
  if (rest.empty()) return vec_->WithLabelValues(std::span<const std::string>(leading_));
  // Fixed values come first, so the vector's label names must begin with the names of the fixed
  // labels.
  std::vector<std::string> all = leading_;
  all.insert(all.end(), rest.begin(), rest.end());
  return vec_->WithLabelValues(std::span<const std::string>(all));
}

template <class Child>
Child& Curried<Child>::With(std::initializer_list<std::string_view> rest) const {
  std::vector<std::string> v(rest.begin(), rest.end());
  return With(std::span<const std::string>(v));
}

template class Curried<Counter>;
template class Curried<Gauge>;
template class Curried<Histogram>;

CounterVec::CounterVec(const Opts& opts, std::vector<std::string> label_names)
    : MetricVec(Desc{BuildFQName(opts.Namespace, opts.Subsystem, opts.Name), opts.Help,
                     MetricType::kCounter, std::move(label_names)}) {}

GaugeVec::GaugeVec(const Opts& opts, std::vector<std::string> label_names)
    : MetricVec(Desc{BuildFQName(opts.Namespace, opts.Subsystem, opts.Name), opts.Help,
                     MetricType::kGauge, std::move(label_names)}) {}

HistogramVec::HistogramVec(const Opts& opts, std::vector<double> buckets,
                           std::vector<std::string> label_names)
    : MetricVec(Desc{BuildFQName(opts.Namespace, opts.Subsystem, opts.Name), opts.Help,
                     MetricType::kHistogram, std::move(label_names)}),
      buckets_(std::move(buckets)) {
  // Happens before the order check and before a child can hold a reference to the bounds. Keeping
  // +Inf would make the exposition write that bucket twice.
  if (!buckets_.empty() && std::isinf(buckets_.back()) && buckets_.back() > 0) {
    buckets_.pop_back();
  }
  for (size_t i = 1; i < buckets_.size(); ++i) {
    // The negated form refuses equal bounds and also NaN, for which a plain >= test would be
    // false.
    if (!(buckets_[i - 1] < buckets_[i])) {
      throw log::PanicFault{fmt::format("histogram buckets must be in increasing order: {} >= {}",
                                        FormatValue(buckets_[i - 1]), FormatValue(buckets_[i]))};
    }
  }
}

// Checks all descriptions before storing anything, so a refused collector leaves the registry
// unchanged. The lock is held from the name check to the insertion; otherwise two threads could
// both register the same name.
Status Registry::Register(std::shared_ptr<Collector> collector) {
  const std::vector<Desc> descs = collector->Describe();
  std::lock_guard lock(mu_);
  for (size_t d = 0; d < descs.size(); ++d) {
    const Desc& desc = descs[d];
    if (!validMetricName(desc.name)) {
      return Fail(fmt::format("register metric: invalid metric name name={:?}", desc.name));
    }
    // The second test looks at the earlier descriptions of this same collector, which are not in
    // by_name_ yet.
    if (by_name_.contains(desc.name) ||
        std::any_of(descs.begin(), descs.begin() + static_cast<ptrdiff_t>(d),
                    [&](const Desc& o) { return o.name == desc.name; })) {
      return Fail(fmt::format("register metric: name already registered name={}", desc.name));
    }
    for (size_t i = 0; i < desc.label_names.size(); ++i) {
      const std::string& l = desc.label_names[i];
      // Prometheus reserves label names that start with two underscores for internal use.
      if (!validLabelName(l) || l.starts_with("__")) {
        return Fail(fmt::format("register metric: invalid label name name={} label={:?}",
                                desc.name, l));
      }
      if (desc.type == MetricType::kHistogram && l == "le") {
        return Fail(fmt::format(
            "register metric: label \"le\" is reserved for histogram buckets name={}", desc.name));
      }
      for (size_t j = 0; j < i; ++j) {
        if (desc.label_names[j] == l) {
          return Fail(
              fmt::format("register metric: duplicate label name name={} label={}", desc.name, l));
        }
      }
    }
  }
  // Each name gets its own shared reference first; collector is moved from in the next step, so
  // the order matters.
  for (const Desc& desc : descs) by_name_.emplace(desc.name, collector);
  collectors_.push_back(std::move(collector));
  return {};
}

std::shared_ptr<Collector> Registry::Lookup(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // Only the list is copied under the lock. Collecting may read files, and doing that outside
    // the lock keeps Register and Lookup from waiting; the shared pointers keep the collectors
    // alive meanwhile.
    collectors = collectors_;
  }
  std::vector<MetricFamily> families;
  for (const auto& c : collectors) c->Collect(families);
  std::erase_if(families, [](const MetricFamily& f) { return f.samples.empty(); });
  for (auto& f : families) {
    // Children come in declaration order of their labels, so they are sorted again by value in
    // label-name order. Together with the sort by family name this gives a stable output order
    // between scrapes.
    std::sort(f.samples.begin(), f.samples.end(), [](const Sample& a, const Sample& b) {
      return std::lexicographical_compare(
          a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
          [](const LabelPair& x, const LabelPair& y) { return x.value < y.value; });
    });
  }
  std::sort(families.begin(), families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  return families;
}

Registry& DefaultRegistry() {
  // The initialiser of a local static runs once even when several threads make the first call.
  static Registry* registry = [] {
    auto* r = new Registry();  // never destroyed: the exporter thread may scrape during exit
    (void)r->Register(NewProcessCollector());
    return r;
  }();
  return *registry;
}

std::string TextExposition(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    out.append("# HELP ");
    out.append(f.name);
    out.push_back(' ');
    // Help text is not quoted in this format, so double quotes stay as they are.
    appendEscaped(out, f.help, false);
    out.append("\n# TYPE ");
    out.append(f.name);
    out.push_back(' ');
    out.append(typeName(f.type));
    out.push_back('\n');
    for (const auto& s : f.samples) {
      if (f.type != MetricType::kHistogram) {
        appendSample(out, f.name, "", s.labels, nullptr, s.value);
        continue;
      }
      for (const auto& b : s.buckets) {
        appendSample(out, f.name, "_bucket", s.labels, &b.upper_bound,
                     static_cast<double>(b.cumulative_count));
      }
      const double inf = std::numeric_limits<double>::infinity();
      appendSample(out, f.name, "_bucket", s.labels, &inf, static_cast<double>(s.count));
      appendSample(out, f.name, "_sum", s.labels, nullptr, s.sum);
      appendSample(out, f.name, "_count", s.labels, nullptr, static_cast<double>(s.count));
    }
  }
  return out;
}

}  // namespace norvask::metrics
