/*
 * Checks the metrics library below the node's own metrics: number formatting, text exposition,
 * registration rules, labelled counters, gauges and histograms, and the process collector. Most
 * tests follow one path: build a vector with its label names, register it, fetch a series with
 * WithLabelValues, update it, then read it back through Gather, either as MetricFamily data or as
 * text. Vectors can also be used without a registry, which the misuse, bucket and UTF-8 tests do.
 * Registries are local to each test, apart from the last one, which reads the process-wide
 * default.
 */
#include "metrics/registry.h"

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "metrics/process_collector.h"
#include "metrics_test_util.h"

namespace norvask::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Returns the first family with that name, or nullptr. The pointer refers into the vector passed
// in, so callers must keep that vector alive and unchanged; the direct result of Gather would
// leave it dangling.
const MetricFamily* findFamily(const std::vector<MetricFamily>& families, std::string_view name) {
  for (const auto& f : families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST(FormatValueTest, WritesGoShortestForm) {
  const double inf = std::numeric_limits<double>::infinity();
  // The rows sit on both sides of each switch in notation: 999999 is written plainly and 1e6 with
  // an exponent, 0.0001 plainly and 0.00001 with an exponent. Exponents have a sign and at least
  // two digits, and negative zero loses its sign. The row for 0.1 + 0.2 needs 17 digits to read
  // back as the same double.
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.5, "0.5"},
      {12.5, "12.5"},
      {123.456, "123.456"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in), c.want) << c.want;
}

TEST(ExpositionTest, WritesFamiliesSortedWithEscapesAndCumulativeBuckets) {
  Registry reg;
  auto plain_counter = std::make_shared<CounterVec>(
      Opts{"app", "", "jobs_total", "Jobs done.\nBackslash \\ and \"quotes\" stay."},
      std::vector<std::string>{});
  // Namespace, subsystem and name are joined with underscores into app_http_requests_total. The
  // labels are declared as path, code but written as code, path, because the text sorts them by
  // name.
  auto labelled = std::make_shared<CounterVec>(Opts{"app", "http", "requests_total", "Requests."},
                                               std::vector<std::string>{"path", "code"});
  auto hist = std::make_shared<HistogramVec>(Opts{"", "", "app_wait_seconds", "Waits."},
                                             std::vector<double>{1, 5}, std::vector<std::string>{});
  auto hist_labelled = std::make_shared<HistogramVec>(
      Opts{"app", "", "size_bytes", "Sizes."}, std::vector<double>{10},
      std::vector<std::string>{"method"});
  auto gauge = std::make_shared<GaugeVec>(Opts{"app", "", "queue_length", "Queued."},
                                          std::vector<std::string>{});
  // Registered but never given a series, so the expected text has no HELP or TYPE line for it.
  auto unused = std::make_shared<CounterVec>(Opts{"app", "", "unused_total", "Never observed."},
                                             std::vector<std::string>{"x"});
  // Registered out of order: the exposition sorts by name.
  const std::vector<std::shared_ptr<Collector>> collectors = {labelled, gauge, hist, unused,
                                                               hist_labelled, plain_counter};
  for (const auto& c : collectors) ASSERT_TRUE(reg.Register(c));

  // Both calls reach the same series: 1 + 1.5 gives the 2.5 in the text.
  plain_counter->WithLabelValues({}).Inc();
  plain_counter->WithLabelValues({}).Add(1.5);
  // Series are expected in order of the sorted labels, code first and then path: the three with
  // code 200 come before the one with 500, whatever the order of creation.
  labelled->WithLabelValues({"/b", "200"}).Inc();
  labelled->WithLabelValues({"/a", "500"}).Inc();
  labelled->WithLabelValues({"/a", "200"}).Add(3);
  // A quote, a backslash and a newline are all escaped in a label value. In help text, as the
  // jobs_total lines show, the quote stays as it is.
  labelled->WithLabelValues({"q\"\\\nx", "200"}).Inc();
  // A bound includes its own value: 0.5 and 1.0 fall under le="1", 3.0 brings le="5" to 3 and 7.0
  // brings +Inf to 4. The sum is 11.5.
  for (double v : {0.5, 1.0, 3.0, 7.0}) hist->WithLabelValues({}).Observe(v);
  hist_labelled->WithLabelValues({"GET"}).Observe(20);
  gauge->WithLabelValues({}).Set(-3.25);

  EXPECT_EQ(TextExposition(reg.Gather()),
            "# HELP app_http_requests_total Requests.\n"
            "# TYPE app_http_requests_total counter\n"
            "app_http_requests_total{code=\"200\",path=\"/a\"} 3\n"
            "app_http_requests_total{code=\"200\",path=\"/b\"} 1\n"
            "app_http_requests_total{code=\"200\",path=\"q\\\"\\\\\\nx\"} 1\n"
            "app_http_requests_total{code=\"500\",path=\"/a\"} 1\n"
            "# HELP app_jobs_total Jobs done.\\nBackslash \\\\ and \"quotes\" stay.\n"
            "# TYPE app_jobs_total counter\n"
            "app_jobs_total 2.5\n"
            "# HELP app_queue_length Queued.\n"
            "# TYPE app_queue_length gauge\n"
            "app_queue_length -3.25\n"
            "# HELP app_size_bytes Sizes.\n"
            "# TYPE app_size_bytes histogram\n"
            "app_size_bytes_bucket{method=\"GET\",le=\"10\"} 0\n"
            "app_size_bytes_bucket{method=\"GET\",le=\"+Inf\"} 1\n"
            "app_size_bytes_sum{method=\"GET\"} 20\n"
            "app_size_bytes_count{method=\"GET\"} 1\n"
            "# HELP app_wait_seconds Waits.\n"
            "# TYPE app_wait_seconds histogram\n"
            "app_wait_seconds_bucket{le=\"1\"} 2\n"
            "app_wait_seconds_bucket{le=\"5\"} 3\n"
            "app_wait_seconds_bucket{le=\"+Inf\"} 4\n"
            "app_wait_seconds_sum 11.5\n"
            "app_wait_seconds_count 4\n");
}

TEST(ExpositionTest, PassesPromtool) {
  Registry reg;
  ASSERT_TRUE(reg.Register(NewProcessCollector()));
  auto requests = std::make_shared<CounterVec>(Opts{"app", "", "requests_total", "Requests."},
                                               std::vector<std::string>{"path"});
  // The bounds start at 0.001 and rise by 0.5, so the 0.75 observed below is first counted in the
  // third bucket, 1.001.
  auto latency = std::make_shared<HistogramVec>(
      Opts{"app", "", "latency_seconds", "Latency.\nIn seconds."},
      LinearBuckets(0.001, 0.5, 10), std::vector<std::string>{"path"});
  ASSERT_TRUE(reg.Register(requests));
  ASSERT_TRUE(reg.Register(latency));
  // The paths hold the characters that need escaping and, in the last one, two bytes that are not
  // UTF-8. Such bytes must be replaced before they reach the text, which has to be UTF-8.
  for (std::string_view path : {"/", "/a\"b", "/back\\slash", "/line\nfeed", "/\xff\xfe"}) {
    requests->WithLabelValues({path}).Inc();
    latency->WithLabelValues({path}).Observe(0.75);
  }
  const std::string text = TextExposition(reg.Gather());
  const auto result = testing::Promtool(text);
  EXPECT_EQ(result.status, 0) << result.output << "\n" << text;
  // No lint findings either, which also covers the names and help texts of the process collector.
  EXPECT_EQ(result.output, "");
}

TEST(RegistryTest, RefusesInvalidOrRepeatedNames) {
  const struct {
    const char* why;
    std::string name;
    std::vector<std::string> labels;
    bool histogram;
  } cases[] = {
      {"name starts with a digit", "1abc", {}, false},
      {"name with a dash", "a-b", {}, false},
      {"empty name", "", {}, false},
      {"label with a colon", "ok_total", {"a:b"}, false},
      {"reserved label prefix", "ok_total", {"__name"}, false},
      {"label starts with a digit", "ok_total", {"1a"}, false},
      {"label repeated", "ok_total", {"a", "b", "a"}, false},
      {"le on a histogram", "ok_seconds", {"le"}, true},
      {"name already registered", "taken_total", {}, false},
  };
  for (const auto& c : cases) {
    // Each row starts from a registry that holds just taken_total, so only the last row meets a
    // name already in use.
    Registry reg;
    auto taken = std::make_shared<CounterVec>(Opts{"", "", "taken_total", "First."},
                                              std::vector<std::string>{});
    ASSERT_TRUE(reg.Register(taken));
    // Without a series the family would be missing from Gather, and the size check below would see
    // 0 instead of 1.
    taken->WithLabelValues({}).Inc();
    std::shared_ptr<Collector> candidate;
    if (c.histogram) {
      candidate = std::make_shared<HistogramVec>(Opts{"", "", c.name, "h"},
                                                 std::vector<double>{1}, c.labels);
    } else {
      candidate = std::make_shared<CounterVec>(Opts{"", "", c.name, "c"}, c.labels);
    }
    // Building a vector with a bad name or label does not fail by itself; the check comes at
    // registration, and the result is false rather than a fault.
    EXPECT_FALSE(reg.Register(candidate)) << c.why;
    // The refused collector leaves the registry as it was.
    const auto families = reg.Gather();
    ASSERT_EQ(families.size(), 1u) << c.why;
    // In the last row both collectors are called taken_total, and the help text tells them apart:
    // the candidate's is "c".
    EXPECT_EQ(families[0].help, "First.") << c.why;
    EXPECT_EQ(reg.Lookup("taken_total"), taken) << c.why;
  }

  Registry reg;
  // The counterpart to two refused rows: a colon is allowed in a metric name though not in a
  // label, and le is allowed on a counter though not on a histogram, which writes its own le.
  EXPECT_TRUE(reg.Register(std::make_shared<CounterVec>(
      Opts{"", "", "job:ok_total", "Colons are fine in names."}, std::vector<std::string>{"le"})));
}

TEST(MetricVecTest, MisuseRaisesFaults) {
  CounterVec counter(Opts{"", "", "c_total", "c"}, {"a", "b"});
  // The number of values must match the number of declared labels, here two; both too few and too
  // many raise a fault.
  EXPECT_THROW(counter.WithLabelValues({"x"}), log::PanicFault);
  EXPECT_THROW(counter.WithLabelValues({"x", "y", "z"}), log::PanicFault);
  EXPECT_THROW(counter.WithLabelValues({"x", "y"}).Add(-1), log::PanicFault);
  // The refused Add(-1) left the value untouched.
  EXPECT_EQ(counter.WithLabelValues({"x", "y"}).Value(), 0);

  // One of the two labels is fixed here, so With takes exactly one more value; none and two both
  // raise a fault.
  const Curried<Counter> curried(std::make_shared<CounterVec>(Opts{"", "", "d_total", "d"},
                                                              std::vector<std::string>{"a", "b"}),
                                 {"fixed"});
  EXPECT_THROW(curried.With({}), log::PanicFault);
  EXPECT_THROW(curried.With({"1", "2"}), log::PanicFault);
  // A default-constructed handle has no histogram behind it, so using it raises a fault.
  EXPECT_THROW(BoundHistogram().Observe(1), log::PanicFault);

  // Bounds must rise strictly, so equal neighbours are refused as well as falling ones.
  EXPECT_THROW(HistogramVec(Opts{"", "", "h", "h"}, {1, 1}, {}), log::PanicFault);
  EXPECT_THROW(HistogramVec(Opts{"", "", "h", "h"}, {2, 1}, {}), log::PanicFault);
  const double inf = std::numeric_limits<double>::infinity();
  // A final +Inf bound is dropped, since the exposition adds that bucket itself; keeping it would
  // write the bucket twice.
  EXPECT_EQ(HistogramVec(Opts{"", "", "h", "h"}, {1, 2, inf}, {}).Buckets(),
            (std::vector<double>{1, 2}));
}

TEST(MetricVecTest, CurriedHandleFillsTheLeadingLabels) {
  Registry reg;
  auto vec = std::make_shared<CounterVec>(Opts{"", "", "e_total", "e"},
                                          std::vector<std::string>{"zone", "code"});
  ASSERT_TRUE(reg.Register(vec));
  // The handle holds "eu" for zone, the first label, and With supplies the rest, here code.
  const BoundCounter bound(vec, {"eu"});
  bound.With({"200"}).Inc();
  bound.With({"200"}).Inc();
  bound.With({"404"}).Add(2);
  EXPECT_EQ(vec->WithLabelValues({"eu", "200"}).Value(), 2);
  EXPECT_EQ(vec->WithLabelValues({"eu", "404"}).Value(), 2);
  // Same address, so the handle and the vector share one series and updates through either are
  // seen by both.
  EXPECT_EQ(&bound.With({"200"}), &vec->WithLabelValues({"eu", "200"}));
}

TEST(HistogramTest, BucketEdgesAreInclusiveAndNaNGoesToInf) {
  HistogramVec vec(Opts{"", "", "h", "h"}, LinearBuckets(1, 10, 10), {});
  // The arguments are start, width and number of bounds: 1, then steps of 10, ten bounds in all,
  // ending at 91.
  EXPECT_EQ(vec.Buckets(), (std::vector<double>{1, 11, 21, 31, 41, 51, 61, 71, 81, 91}));
  Histogram& h = vec.WithLabelValues({});
  // -5 and 1.0 go under bound 1, 1.0000001 and 11.0 under 11, and 91.0 under 91, which makes the
  // cumulative counts 2, 4 and, at the end, 5. 91.5 and NaN are in no listed bucket and appear
  // only in the total of 7.
  for (double v : {-5.0, 1.0, 1.0000001, 11.0, 91.0, 91.5, std::nan("")}) h.Observe(v);
  Sample s;
  h.Snapshot(s);
  std::vector<uint64_t> cumulative;
  for (const auto& b : s.buckets) cumulative.push_back(b.cumulative_count);
  EXPECT_EQ(cumulative, (std::vector<uint64_t>{2, 4, 4, 4, 4, 4, 4, 4, 4, 5}));
  EXPECT_EQ(s.count, 7u);
}

TEST(MetricVecTest, ConcurrentObservationsAreAllCounted) {
  Registry reg;
  auto hist = std::make_shared<HistogramVec>(Opts{"", "", "h", "h"}, std::vector<double>{1, 10},
                                             std::vector<std::string>{"worker"});
  auto counter = std::make_shared<CounterVec>(Opts{"", "", "c_total", "c"},
                                              std::vector<std::string>{"worker"});
  ASSERT_TRUE(reg.Register(hist));
  ASSERT_TRUE(reg.Register(counter));
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing t while the threads run.
    threads.emplace_back([&, t] {
      // Half the threads share one series, so its first creation races.
      const std::string worker = t % 2 == 0 ? "shared" : "own" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        // The series is looked up anew on each pass, so lookups and creation are tested under
        // contention too, not just the updates. Even passes observe 0.5 and odd ones 5, so half of
        // each series falls in the first bucket.
        hist->WithLabelValues({worker}).Observe(i % 2 == 0 ? 0.5 : 5);
        counter->WithLabelValues({worker}).Inc();
        if (i % 1000 == 0) (void)reg.Gather();  // scrapes while observing
      }
    });
  }
  // All threads must be done before the values are read; the checks below expect final totals.
  for (auto& t : threads) t.join();

  const auto families = reg.Gather();
  const MetricFamily* h = findFamily(families, "h");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->samples.size(), 5u);  // "shared" and four "own" series
  uint64_t total = 0;
  for (const auto& s : h->samples) {
    total += s.count;
    EXPECT_EQ(s.buckets[0].cumulative_count * 2, s.count);
    const auto half = static_cast<double>(s.count / 2);
    // Exact comparison is sound here: every partial sum is a multiple of 0.5 and small enough for
    // a double to hold without rounding, in whatever order the threads add. A series of one thread
    // gives 0.5 * 10000 + 5 * 10000 = 55000.
    EXPECT_EQ(s.sum, 0.5 * half + 5.0 * half);
  }
  EXPECT_EQ(total, uint64_t{kThreads} * kEach);
  // Threads 0, 2, 4 and 6 share this series, which makes 80000 increments.
  EXPECT_EQ(counter->WithLabelValues({"shared"}).Value(), 4.0 * kEach);
}

TEST(MetricVecTest, InvalidUTF8InLabelValuesIsReplaced) {
  CounterVec vec(Opts{"", "", "c_total", "c"}, {"path"});
  vec.WithLabelValues({"/a\xff"}).Inc();
  vec.WithLabelValues({"/\xc3\xa9\xe2\x82"}).Inc();  // "é" kept, truncated sequence replaced
  vec.WithLabelValues({"/\xed\xa0\x80"}).Inc();     // an encoded surrogate is not UTF-8
  std::vector<MetricFamily> families;
  // Collect is called on the vector directly; no registry is needed to read its samples.
  vec.Collect(families);
  ASSERT_EQ(families.size(), 1u);
  std::vector<std::string> values;
  for (const auto& s : families[0].samples) values.push_back(s.labels[0].value);
  // Each invalid byte gets a U+FFFD of its own: two for the truncated sequence and three for the
  // surrogate. The order of the samples is left open.
  EXPECT_THAT(values, ::testing::UnorderedElementsAre("/a\xef\xbf\xbd",
                                                      "/\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd",
                                                      "/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"));
}

TEST(ProcStatTest, ParsesFieldsAfterTheCommandName) {
  // The command name holds blanks and parentheses: fields count from the last ')'.
  const std::string line =
      "4242 (odd) name (x) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 130 0 0 20 0 9 0 "
      "123456 987654321 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  auto s = parseProcStat(line);
  ASSERT_TRUE(s) << s.error().Message();
  // Counting from the state letter S as the first field after the last parenthesis, 250 is the
  // twelfth, 130 the thirteenth, 123456 the twentieth and 2048 the twenty-second.
  EXPECT_EQ(s->utime_ticks, 250u);
  EXPECT_EQ(s->stime_ticks, 130u);
  EXPECT_EQ(s->start_ticks, 123456u);
  EXPECT_EQ(s->vsize_bytes, 987654321u);
  EXPECT_EQ(s->rss_pages, 2048);

  // The last line has enough fields but 2x0 in place of the user time; a number followed by other
  // characters must be refused, not read as 2.
  for (const char* bad : {"", "4242 no parenthesis S 1 2 3", "4242 (short) S 1 2 3 4 5\n",
                          "1 (x) S 1 1 1 0 -1 0 0 0 0 0 2x0 130 0 0 20 0 9 0 1 2 3 4\n"}) {
    EXPECT_FALSE(parseProcStat(bad)) << bad;
  }
}

TEST(ProcessCollectorTest, ReportsThisProcess) {
  Registry reg;
  ASSERT_TRUE(reg.Register(NewProcessCollector()));
  const auto families = reg.Gather();
  // Returns the first sample's value. A missing family is reported here, and the NaN returned then
  // makes the caller's comparison fail as well, without a null pointer being followed.
  auto value = [&](std::string_view name) {
    const MetricFamily* f = findFamily(families, name);
    EXPECT_NE(f, nullptr) << name;
    return f == nullptr || f->samples.empty() ? std::nan("") : f->samples[0].value;
  };
  const MetricFamily* cpu = findFamily(families, "process_cpu_seconds_total");
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(cpu->type, MetricType::kCounter);
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  EXPECT_GE(value("process_open_fds"), 3);  // at least the standard streams
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // The soft limit, rlim_cur, is the one reported, not the hard one.
  EXPECT_EQ(value("process_max_fds"), static_cast<double>(files.rlim_cur));
  EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GT(value("process_resident_memory_bytes"), 0);
  EXPECT_GT(value("process_virtual_memory_max_bytes"), 0);
  // Started in the last day, not in the future.
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Allows the computed start time to be up to a second ahead of the clock read here.
  EXPECT_LE(value("process_start_time_seconds"), now + 1);
  EXPECT_GT(value("process_start_time_seconds"), now - 86400);
  const MetricFamily* start = findFamily(families, "process_start_time_seconds");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->help, "Start time of the process since unix epoch in seconds.");
}

// Relies on nothing in this process having put a norvask_ series into the default registry before.
// The tests above use registries of their own and leave it alone.
TEST(DefaultRegistryTest, HoldsTheProcessCollector) {
  const auto text = TextExposition(DefaultRegistry().Gather());
  EXPECT_THAT(text, HasSubstr("# TYPE process_resident_memory_bytes gauge\n"));
  EXPECT_THAT(text, Not(HasSubstr("norvask_")));
}

}  // namespace
}  // namespace norvask::metrics
