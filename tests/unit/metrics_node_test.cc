/*
 * Checks the node's metrics from registration to the scraped text. The SubsystemTest cases
 * register the ABCI and APIServer groups on registries of their own, observe values and compare
 * the exposition text, so they do not depend on each other. StartTest works on the process-wide
 * instance instead: it calls Get before Start, then starts the exporter on a free port and reads
 * it back over HTTP through scrape. A metric without a series is left out of the text, which is
 * why several checks look at which families are present as well as at their values.
 */
#include "metrics/metrics.h"

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "metrics_test_util.h"

namespace norvask::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// nodeFamilies returns its hits in this order, and the ElementsAre check in StartTest relies on
// it.
constexpr const char* kNodeNames[] = {
    "norvask_abci_elasticsearch_commit_time",
    "norvask_abci_tmdb_commit_time",
    "norvask_apiserver_request_count",
    "norvask_apiserver_request_latency",
};

// The families of the node's four metrics in `text`, as "# HELP" lines.
std::vector<std::string> nodeFamilies(const std::string& text) {
  std::vector<std::string> out;
  for (const char* name : kNodeNames) {
    // The blank after the name ends the match: a family called
    // norvask_apiserver_request_count_total would not pass for norvask_apiserver_request_count.
    if (text.find(std::string("# HELP ") + name + " ") != std::string::npos) out.push_back(name);
  }
  return out;
}

// The subsystems as Start builds them, on a registry of the test's own.
struct Node {
  // A failed Init marks the test as failed but does not end it; the fatal ASSERT macros cannot be
  // used in a constructor.
  explicit Node(Config cfg) {
    EXPECT_TRUE(metrics.ABCI.Init(cfg, registry));
    EXPECT_TRUE(metrics.APIServer.Init(cfg, registry));
  }
  std::string Text() const { return TextExposition(registry.Gather()); }

  Registry registry;
  Metrics metrics;
};

TEST(SubsystemTest, EachMetricAppearsWithItsFirstObservation) {
  Node node(Config{"", "norvask", {}, {}});
  EXPECT_EQ(node.Text(), "");

  // Buckets are cumulative: 12.5 is above 11 and below 21, so the counts are 0 up to le="11" and 1
  // from le="21" on.
  node.metrics.ABCI.TmdbCommitTime.Observe(12.5);
  EXPECT_EQ(node.Text(),
            "# HELP norvask_abci_tmdb_commit_time Time between Write TMDB Commit in ms.\n"
            "# TYPE norvask_abci_tmdb_commit_time histogram\n"
            "norvask_abci_tmdb_commit_time_bucket{le=\"1\"} 0\n"
            "norvask_abci_tmdb_commit_time_bucket{le=\"11\"} 0\n"
            "norvask_abci_tmdb_commit_time_bucket{le=\"21\"} 1\n"
            "norvask_abci_tmdb_commit_time_bucket{le=\"31\"} 1\n"
            "norvask_abci_tmdb_commit_time_bucket{le=\"41\"} 1\n"
            "norvask_abci_tmdb_commit_time_bucket{le=\"51\"} 1\n"
            "norvask_abci_tmdb_commit_time_bucket{le=\"61\"} 1\n"
            "norvask_abci_tmdb_commit_time_bucket{le=\"71\"} 1\n"
            "norvask_abci_tmdb_commit_time_bucket{le=\"81\"} 1\n"
            "norvask_abci_tmdb_commit_time_bucket{le=\"91\"} 1\n"
            "norvask_abci_tmdb_commit_time_bucket{le=\"+Inf\"} 1\n"
            "norvask_abci_tmdb_commit_time_sum 12.5\n"
            "norvask_abci_tmdb_commit_time_count 1\n");

  // 250 lies above the last bound, 91, so it shows up in the +Inf bucket alone.
  node.metrics.ABCI.ElasticSearchCommitTime.Observe(250);
  const std::string after_commit = node.Text();
  EXPECT_THAT(after_commit, HasSubstr("# HELP norvask_abci_elasticsearch_commit_time Time between "
                                      "Write ES Commit in ms.\n"));
  EXPECT_THAT(after_commit,
              HasSubstr("norvask_abci_elasticsearch_commit_time_bucket{le=\"91\"} 0\n"
                        "norvask_abci_elasticsearch_commit_time_bucket{le=\"+Inf\"} 1\n"));
  // The two API families are registered by now but have no series yet, so they do not count here.
  EXPECT_EQ(nodeFamilies(after_commit).size(), 2u);

  // Values go in as status, code, method, path, while the text sorts labels by name: "200" comes
  // out under status, at the end, and "0" under code, at the front.
  node.metrics.APIServer.RequestCounter.With({"200", "0", "GET", "/v1/x"}).Inc();
  node.metrics.APIServer.RequestLatency.With({"200", "0", "GET", "/v1/x"}).Observe(3);
  const std::string text = node.Text();
  EXPECT_THAT(text, HasSubstr("# HELP norvask_apiserver_request_count Count request num\n"
                              "# TYPE norvask_apiserver_request_count counter\n"
                              "norvask_apiserver_request_count{code=\"0\",method=\"GET\","
                              "path=\"/v1/x\",status=\"200\"} 1\n"));
  // The le label stands after the sorted ones instead of being sorted in between method and path.
  // The value 3 is above 1 and below 11, hence 0 and then 1.
  EXPECT_THAT(text, HasSubstr("# HELP norvask_apiserver_request_latency Time used for a request "
                              "in ms.\n"
                              "# TYPE norvask_apiserver_request_latency histogram\n"
                              "norvask_apiserver_request_latency_bucket{code=\"0\",method=\"GET\","
                              "path=\"/v1/x\",status=\"200\",le=\"1\"} 0\n"
                              "norvask_apiserver_request_latency_bucket{code=\"0\",method=\"GET\","
                              "path=\"/v1/x\",status=\"200\",le=\"11\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("norvask_apiserver_request_latency_sum{code=\"0\",method=\"GET\","
                              "path=\"/v1/x\",status=\"200\"} 3\n"));
  EXPECT_EQ(nodeFamilies(text).size(), 4u);
}

TEST(SubsystemTest, ConstantLabelsComeFirstAndAnOddListGetsUnknown) {
  // The third member alternates label names and values, and the fourth lists the names. Here zone
  // has no value after it and gets "unknown".
  Node node(Config{"", "ns", {"region", "eu", "zone"}, {"region", "zone"}});
  node.metrics.ABCI.ElasticSearchCommitTime.Observe(0.5);
  // Equal label values lead to the same series, so the two calls give one line with the value 2.
  node.metrics.APIServer.RequestCounter.With({"500", "5001", "POST", "/v1/put_doc"}).Inc();
  node.metrics.APIServer.RequestCounter.With({"500", "5001", "POST", "/v1/put_doc"}).Inc();
  const std::string text = node.Text();
  EXPECT_THAT(text, HasSubstr("ns_abci_elasticsearch_commit_time_bucket{region=\"eu\","
                              "zone=\"unknown\",le=\"1\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("ns_apiserver_request_count{code=\"5001\",method=\"POST\","
                              "path=\"/v1/put_doc\",region=\"eu\",status=\"500\","
                              "zone=\"unknown\"} 2\n"));
  // The per-request labels are the four the API supplies, no more and no fewer.
  EXPECT_THROW(node.metrics.APIServer.RequestCounter.With({"200", "0", "GET"}), log::PanicFault);
}

TEST(SubsystemTest, InitFailsOnBadOrRepeatedRegistration) {
  Registry registry;
  MetricsABCI abci;
  EXPECT_TRUE(abci.Init(Config{"", "norvask", {}, {}}, registry));
  // A second object with the same names: the clash is found in the shared registry, not in the
  // object.
  MetricsABCI again;
  EXPECT_FALSE(again.Init(Config{"", "norvask", {}, {}}, registry));

  const Config bad[] = {
      {"", "norvask", {"bad-name", "v"}, {"bad-name"}},  // not a label name
      {"", "other", {"a", "1"}, {}},                      // labels not derived from the values
      {"", "other", {"path", "x"}, {"path"}},             // clashes with a per-request label
  };
  for (const Config& cfg : bad) {
    // A fresh registry for each row, so a refusal can come only from the configuration and not
    // from a name left by the row before.
    Registry r;
    MetricsAPIServer api;
    EXPECT_FALSE(api.Init(cfg, r)) << cfg.LabelValues[0];
  }
}

// promtool's naming advice objects to the request counter's name, which the node's interface
// fixes; beyond that the node's metrics must be clean, and the text must parse.
TEST(SubsystemTest, PromtoolFindsOnlyTheFixedCounterName) {
  Node node(Config{"", "norvask", {}, {}});
  // All four metrics need an observation, since promtool can judge only families that are in the
  // text.
  node.metrics.ABCI.ElasticSearchCommitTime.Observe(4);
  node.metrics.ABCI.TmdbCommitTime.Observe(40);
  // The quote in the path has to be escaped in the text, or promtool would report a parse error
  // instead of lint findings.
  node.metrics.APIServer.RequestCounter.With({"200", "0", "GET", "/v1/a\"b"}).Inc();
  node.metrics.APIServer.RequestLatency.With({"200", "0", "GET", "/v1/a\"b"}).Observe(7);
  const auto result = testing::Promtool(node.Text());
  EXPECT_EQ(result.status, 3) << result.output;  // lint findings only, no parse error
  // Compared in full, so one more finding about any node metric fails the test.
  EXPECT_EQ(result.output,
            "norvask_apiserver_request_count counter metrics should have \"_total\" suffix\n"
            "norvask_apiserver_request_count non-histogram and non-summary metrics should not "
            "have \"_count\" suffix\n");
}

// Returns the body of /metrics. Only boost::system::system_error is taken as "not up yet" and
// retried; other exceptions end the test at once.
std::string scrape(uint16_t port) {
  // The exporter comes up on its own thread; wait until it accepts.
  for (int attempt = 0;; ++attempt) {
    try {
      return testing::HttpClient(port).Request("/metrics").body;
    } catch (const boost::system::system_error&) {
      // Gives up on the 501st failed attempt, after 500 pauses of 10 ms or about five seconds, and
      // passes on the last error.
      if (attempt == 500) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// One test for the whole life of the process-wide state, since Start runs once per process.
TEST(StartTest, GetFaultsBeforeStartAndASecondStartChangesNothing) {
  // Has to run before the Start call below, and before any other Start in this process. It is a
  // try block and not EXPECT_THROW because the message is checked too.
  try {
    (void)Get();
    ADD_FAILURE() << "Get before Start returned";
  } catch (const log::PanicFault& f) {
    EXPECT_EQ(f.message, "metrics module not init");
  }

  const uint16_t port = testing::FreePort();
  ASSERT_TRUE(Start(Config{"127.0.0.1:" + std::to_string(port), "norvask", {}, {}}));
  // Kept to show further down that the second Start does not replace the instance.
  const Metrics* first = &Get();

  const std::string fresh = scrape(port);
  EXPECT_THAT(fresh, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  // The one request in flight is this scrape itself.
  EXPECT_THAT(fresh, HasSubstr("promhttp_metric_handler_requests_in_flight 1\n"));
  EXPECT_THAT(nodeFamilies(fresh), ::testing::IsEmpty());

  Get().ABCI.TmdbCommitTime.Observe(5);
  Get().APIServer.RequestCounter.With({"200", "0", "GET", "/v1/x"}).Inc();
  const std::string observed = scrape(port);
  // The two metrics not observed so far stay out, although Start has registered them.
  EXPECT_THAT(nodeFamilies(observed), ::testing::ElementsAre("norvask_abci_tmdb_commit_time",
                                                             "norvask_apiserver_request_count"));
  EXPECT_THAT(observed, HasSubstr("norvask_abci_tmdb_commit_time_count 1\n"));

  const uint16_t other_port = testing::FreePort();
  // The label value "a" has no matching name in the last member, a mismatch that Init refuses in
  // the test above. Start still returns true, as it does not apply this configuration.
  EXPECT_TRUE(Start(Config{"127.0.0.1:" + std::to_string(other_port), "other", {"a", "b"}, {}}));
  EXPECT_EQ(&Get(), first);
  Get().ABCI.TmdbCommitTime.Observe(5);
  // Scraped on the first port: the exporter started first still serves the same data. The count of
  // 2 is made up of one observation from before the second Start and one from after it.
  const std::string after = scrape(port);
  EXPECT_THAT(after, Not(HasSubstr("other_")));
  EXPECT_THAT(after, HasSubstr("norvask_abci_tmdb_commit_time_count 2\n"));
  EXPECT_THAT(after, HasSubstr("norvask_apiserver_request_count{code=\"0\",method=\"GET\","
                               "path=\"/v1/x\",status=\"200\"} 1\n"));
}

}  // namespace
}  // namespace norvask::metrics
