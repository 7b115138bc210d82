/*
 * Exercises the read side of the HTTP API at three levels: binding query strings and JSON bodies
 * into requests, calling Handler methods directly, and fetching from a running Server over
 * loopback. Searches and fetches by id go to a fake search cluster that counts and records
 * requests, schemas come from a key-value store opened per test, and app status comes from a fake
 * consensus engine. Reads that must wait run on their own thread while the test moves a shared
 * IndexProgress forward or expires its waits. Those tests first poll until the read is really
 * waiting, since changing the progress earlier would let it run without a wait.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "api/binding.h"
#include "api/handler.h"
#include "api/response.h"
#include "api/server.h"
#include "app/index_progress.h"
#include "config/config.h"
#include "es/client.h"
#include "http_test_util.h"
#include "json/writer.h"
#include "kvstore/kvstore.h"
#include "metrics/metrics.h"
#include "test_dir.h"

namespace norvask::api {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Exchange;
using testing::FakeEngine;
using testing::ProcessLogCapture;
using app::IndexProgress;
using namespace std::chrono_literals;

// Builds the text a binder reports for one missing field, naming the Go-style struct and field,
// not the JSON key. Callers join several with a newline when more than one field is missing.
std::string required(std::string_view record, std::string_view field) {
  return "Key: '" + std::string(record) + "." + std::string(field) +
         "' Error:Field validation for '" + std::string(field) + "' failed on the 'required' tag";
}

// Folds a bind result into one string so that a table can list successes and failures alike. The
// two prefixes keep a failure to bind apart from a failure to serialise what was bound.
template <class R>
std::string bodyOrError(const Result<R>& r) {
  if (!r) return "error: " + r.error().Message();
  auto body = r->GetTxBody();
  return body ? *body : "body error: " + body.error().Message();
}

// Gives each test its own store in its own directory, and builds handlers that refer to that
// store. The handlers are locals of the tests, so they go before the store does.
class ReadEndpointsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps googletest from running the test body, so tests may use db_ without
  // checking it.
  void SetUp() override {
    auto db = kvstore::DB::Open(dir_ / "kv");
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
  }
  // The address is the consensus engine's. Tests that must not need the engine pass one where
  // nothing listens, so a stray call to it would show up as an error in the answer.
  std::unique_ptr<Handler> handlerFor(const std::string& address, Handler::Options o = {}) {
    auto h = Handler::New(address, *db_, std::move(o));
    EXPECT_TRUE(h.has_value());
    // A failed construction is recorded by the EXPECT and yields null; an ASSERT cannot be used in
    // a function that returns a value.
    return h ? std::move(*h) : nullptr;
  }

  testing::TempDir dir_;
  // Declared after dir_ so that it is destroyed first, while the directory object still exists.
  std::unique_ptr<kvstore::DB> db_;
};

using Endpoint = void (Handler::*)(http::Context&);

// Runs one endpoint to completion on the calling thread and returns the exchange with its
// response. No router is involved: the member pointer picks the endpoint, and the target matters
// for its query string. A read that would wait blocks the caller, so such reads go through Pending
// instead.
Exchange call(Handler& h, Endpoint e, std::string method, std::string target,
              std::string body = "") {
  Exchange ex(std::move(method), std::move(target), std::move(body));
  ex.Serve([&](http::Context& c) { (h.*e)(c); });
  return ex;
}

// Compares the serialised form of the bound request, because it tells an absent list (null) from
// one given with an empty value ([""]). Binding uses the default limits here, which is where the
// 10000 in the overflow case comes from.
TEST(ReadBindingTest, SearchQueryFromTheQueryString) {
  struct Case {
    std::string query, want;
  } cases[] = {
      {"",
       R"({"Index":"","Query":"","QueryField":null,"AggsField":null,"OrderBy":"","Limit":0,)"
       R"("Page":0})"},
      // Lists take every occurrence, an empty value included; an empty integer is 0.
      {"index=book&query_field=title&query_field=body&aggs_field=&order_by=year&limit=&page=2",
       R"({"Index":"book","Query":"","QueryField":["title","body"],"AggsField":[""],)"
       R"("OrderBy":"year","Limit":0,"Page":2})"},
      // Keys match exactly; "+" and escapes decode; the first of repeated single values wins.
      {"Index=x&query=a+b%26%3C&query=second&limit=%2B5&page=-3",
       R"({"Index":"","Query":"a b\u0026\u003c","QueryField":null,"AggsField":null,)"
       R"("OrderBy":"","Limit":5,"Page":-3})"},
      // A pair with ";" or a malformed escape is dropped, the rest kept.
      {"index=a;b&index=c&order_by=%zz&query=q%2",
       R"({"Index":"c","Query":"","QueryField":null,"AggsField":null,"OrderBy":"","Limit":0,)"
       R"("Page":0})"},
      {"limit=-9223372036854775808&page=1",
       R"({"Index":"","Query":"","QueryField":null,"AggsField":null,"OrderBy":"",)"
       R"("Limit":-9223372036854775808,"Page":1})"},
      // A page whose first hit overflows could reach any hit.
      {"limit=-9223372036854775808&page=9223372036854775807",
       "error: page 9223372036854775807 of -9223372036854775808 hits reaches beyond hit 10000, "
       "the last a search may reach (search_max_window)"},
      {"limit=abc", R"(error: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"limit=1.5", R"(error: strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"page=-", R"(error: strconv.ParseInt: parsing "-": invalid syntax)"},
      {"page=9223372036854775808",
       R"(error: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"page=99999999999999999999x",
       R"(error: strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
  };
  // In the last case the digits already exceed the integer range before the trailing x is reached,
  // so the error expected is "out of range" and not "invalid syntax".
  for (const Case& c : cases) {
    EXPECT_EQ(bodyOrError(BindV1SearchQuery(c.query)), c.want) << c.query;
  }
  // The type is not a member of the serialised body, so the table above cannot cover it.
  EXPECT_EQ(BindV1SearchQuery("").value().GetType(), "simple_search");
}

// Covers the JSON binders, whose errors name the Go struct, the JSON key and the expected type. A
// wrong type for the list itself is reported as []string, a wrong element as string. A null
// element inside a list binds as an empty string, as in ["t",null] becoming ["t",""].
TEST(ReadBindingTest, ComplexSearchAndFetchBodies) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"{}",
       R"({"index":"","query":"","filters":null,"query_field":null,"aggs_field":null,)"
       R"("order_by":"","limit":0,"page":0})"},
      // Keys match without regard to case; an empty list stays a list, null stays absent.
      {R"({"Index":"book","LIMIT":3,"query_field":["t",null],"aggs_field":null,"filters":[]})",
       R"({"index":"book","query":"","filters":[],"query_field":["t",""],"aggs_field":null,)"
       R"("order_by":"","limit":3,"page":0})"},
      {R"({"filters":[{"type":"term","field":"genre","value":"sf","doc_count":2}]})",
       R"({"index":"","query":"","filters":[{"type":"term","field":"genre","value":"sf",)"
       R"("from":0,"to":0,"doc_count":2}],"query_field":null,"aggs_field":null,"order_by":"",)"
       R"("limit":0,"page":0})"},
      {"", "error: EOF"},
      {R"({"limit":"1"})",
       "error: json: cannot unmarshal string into Go struct field V1ComplexSearchBody.limit of "
       "type int64"},
      {R"({"query_field":"t"})",
       "error: json: cannot unmarshal string into Go struct field V1ComplexSearchBody.query_field "
       "of type []string"},
      {R"({"aggs_field":[1]})",
       "error: json: cannot unmarshal number into Go struct field V1ComplexSearchBody.aggs_field "
       "of type string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bodyOrError(BindV1ComplexSearchBody(c.body)), c.want) << c.body;
  }

  // Success yields a marker instead of an empty string, so that a body bound by mistake shows up
  // plainly in the failure output.
  auto fetchError = [](std::string_view body) {
    auto r = BindGetDocRequest(body);
    return r ? std::string("<bound>") : r.error().Message();
  };
  // All missing fields are reported together, one per line, in the order schema name then ids.
  EXPECT_EQ(fetchError("{}"), required("GetDocRequest", "SchemaName") + "\n" +
                                  required("GetDocRequest", "DocIDs"));
  // An explicit null counts as missing, unlike the empty list below.
  EXPECT_EQ(fetchError(R"({"schema_name":"s","doc_ids":null})"),
            required("GetDocRequest", "DocIDs"));
  EXPECT_EQ(fetchError(R"({"schema_name":"s","doc_ids":"a"})"),
            "json: cannot unmarshal string into Go struct field GetDocRequest.doc_ids of type "
            "[]string");
  // An empty list satisfies "required": what counts is that the list was given, not that it holds
  // anything.
  auto empty = BindGetDocRequest(R"({"schema_name":"s","doc_ids":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->DocIDs.empty());

  // The schema request is bound from a query string, not from JSON, so an empty input is a missing
  // field and not an EOF error. A key with an empty value counts as missing too.
  EXPECT_EQ(BindShowSchemaBody("").error().Message(), required("ShowSchemaBody", "SchemaName"));
  EXPECT_EQ(BindShowSchemaBody("schema_name=").error().Message(),
            required("ShowSchemaBody", "SchemaName"));
  EXPECT_EQ(BindShowSchemaBody("schema_name=a%20b").value().SchemaName, "a b");
}

// Searches beyond their limits are refused while they are bound, with the setting's name; the
// counts are taken before the lists are read, so they come before any entry's own error.
TEST(ReadBindingTest, SearchLimitsAreCheckedWhileBinding) {
  // Small limits let each case step just past one of them. max_terms bounds the query's words, the
  // query_field entries and the aggs_field entries separately: the first case has two of each, six
  // in all, and still binds.
  const SearchLimits limits{.max_filters = 2, .max_terms = 2, .max_window = 100};
  // Generic because the two binders return different result types.
  auto error = [](const auto& r) { return r ? std::string("<bound>") : r.error().Message(); };
  const std::string window = ", the last a search may reach (search_max_window)";
  struct Case {
    std::string query, want;
  } queries[] = {
      {"index=b&query=dune+sea&query_field=a&query_field=b&aggs_field=c&aggs_field=d&limit=50&"
       "page=2",
       "<bound>"},
      {"query_field=a&query_field=b&query_field=c",
       "3 query_field entries, more than the 2 allowed (search_max_terms)"},
      {"aggs_field=a&aggs_field=b&aggs_field=",
       "3 aggs_field entries, more than the 2 allowed (search_max_terms)"},
      // Words are runs of letters and digits; bytes beyond ASCII belong to words.
      {"query=caf%C3%A9+%E6%B5%B7", "<bound>"},
      {"query=one,two-three", "3 words in the query, more than the 2 allowed (search_max_terms)"},
      {"limit=101", "limit 101, more than the 100 hits a page may hold (search_max_window)"},
      {"limit=50&page=3", "page 3 of 50 hits reaches beyond hit 100" + window},
      // Limit 0 is a page of ten.
      {"page=10", "<bound>"},
      {"page=11", "page 11 of 10 hits reaches beyond hit 100" + window},
      // Negative values go to the cluster, which refuses them itself, unless they overflow.
      {"limit=-1&page=3", "<bound>"},
      {"limit=2&page=-9223372036854775807",
       "page -9223372036854775807 of 2 hits reaches beyond hit 100" + window},
  };
  // The window is compared with the last hit of the page. Limit 50 and page 2 end at hit 100 and
  // bind; page 3 would end at 150. With limit 0 counted as ten, page 10 ends at 100 and page 11 at
  // 110. The last case is refused because (page - 1) * 2 does not fit in 64 bits.
  for (const Case& c : queries) {
    EXPECT_EQ(error(BindV1SearchQuery(c.query, limits)), c.want) << c.query;
  }
  // Reuses Case with the JSON body in its query member. The lists of bare numbers would fail on
  // their element type if the count were not taken first, so these cases pin that order. Limit 20
  // and page 6 would end at hit 120, beyond the 100 allowed.
  Case bodies[] = {
      {R"({"filters":[{"type":"term"},{"type":"range"}],"query_field":["a","b"],"limit":100})",
       "<bound>"},
      {R"({"filters":[1,2,3]})", "3 filters, more than the 2 allowed (search_max_filters)"},
      {R"({"query_field":["a","b","c"]})",
       "3 query_field entries, more than the 2 allowed (search_max_terms)"},
      {R"({"aggs_field":[1,2,3]})",
       "3 aggs_field entries, more than the 2 allowed (search_max_terms)"},
      {R"({"query":"a b c"})", "3 words in the query, more than the 2 allowed (search_max_terms)"},
      {R"({"limit":20,"page":6})", "page 6 of 20 hits reaches beyond hit 100" + window},
  };
  for (const Case& c : bodies) {
    EXPECT_EQ(error(BindV1ComplexSearchBody(c.query, limits)), c.want) << c.query;
  }

  // The defaults: 1024 filters, a window of 10,000.
  std::string filters = R"({"filters":[)";
  // Builds 1025 entries, one more than the default allows; every entry but the first brings its
  // own leading comma.
  for (int i = 0; i < 1025; ++i) filters += i ? R"(,{"type":"term"})" : R"({"type":"term"})";
  EXPECT_EQ(error(BindV1ComplexSearchBody(filters + "]}")),
            "1025 filters, more than the 1024 allowed (search_max_filters)");
  // A single page of 10000 ends exactly at the window and binds, whereas three pages of 5000 would
  // end at 15000.
  EXPECT_EQ(error(BindV1SearchQuery("limit=10000")), "<bound>");
  EXPECT_EQ(error(BindV1SearchQuery("limit=5000&page=3")),
            "page 3 of 5000 hits reaches beyond hit 10000" + window);
}

// Pins the text that goes to logs and standard output, which follows Go's formatting of a struct
// pointer: with field names when the flag is true, by position alone when it is false.
TEST(ReadBindingTest, LoggedForms) {
  auto q = BindV1SearchQuery("index=book&query_field=t&query_field=b&limit=10&page=1");
  // Empty strings print as nothing, which leaves two spaces in a row where the query is and again
  // where the order is.
  EXPECT_EQ(FormatV1SearchQuery(*q), "&{book  [t b] []  10 1}");
  auto b = BindV1ComplexSearchBody(
      R"({"index":"book","filters":[{"type":"range","field":"year","from":1.5,"to":2000000},)"
      R"({"type":"term","field":"genre","value":"sf"}],"aggs_field":["genre"]})");
  // Stops here on failure, since the lines below dereference the result.
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // A filter's unset value prints as <nil> while its unset numbers print as 0, and 2000000 turns
  // to exponent form as a floating-point number.
  EXPECT_EQ(FormatV1ComplexSearchBody(*b, true),
            "&{Index:book Query: Filters:[{Type:range Field:year Value:<nil> From:1.5 "
            "To:2e+06 DocCount:0} {Type:term Field:genre Value:sf From:0 To:0 DocCount:0}] "
            "QueryField:[] AggsField:[genre] OrderBy: Limit:0 Page:0}");
  EXPECT_EQ(FormatV1ComplexSearchBody(*b, false),
            "&{book  [{range year <nil> 1.5 2e+06 0} {term genre sf 0 0 0}] [] [genre]  0 0}");
}

// "fresh" is read from each read request and left out of the envelope and the logged forms.
TEST(ReadBindingTest, FreshIsTheReadersOwn) {
  // Reports the flag or the binding error as a string, so one table can hold both. It works for
  // each of the three request types because they share the Fresh member.
  auto fresh = [](const auto& r) -> std::string {
    if (!r) return "error: " + r.error().Message();
    return r->Fresh ? "true" : "false";
  };
  // Accepted spellings are those of Go's ParseBool, so mixed case such as tRUE is an error. An
  // empty value means false instead of failing. With a repeated key the first value decides, and
  // the later "yes" is not even parsed.
  const struct {
    std::string query, want;
  } queries[] = {
      {"", "false"},
      {"fresh=true", "true"},
      {"fresh=1", "true"},
      {"fresh=T", "true"},
      {"fresh=True", "true"},
      {"fresh=FALSE", "false"},
      {"fresh=0", "false"},
      {"fresh=", "false"},
      {"fresh=true&fresh=yes", "true"},
      {"Fresh=true", "false"},
      {"fresh=yes", R"(error: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"fresh=tRUE", R"(error: strconv.ParseBool: parsing "tRUE": invalid syntax)"},
  };
  for (const auto& c : queries) EXPECT_EQ(fresh(BindV1SearchQuery(c.query)), c.want) << c.query;

  // JSON keys match in any case, unlike the query string above where "Fresh" is ignored. The value
  // must be a real JSON boolean: the string "true" and the number 1 are both refused.
  const struct {
    std::string body, want;
  } bodies[] = {
      {"{}", "false"},
      {R"({"fresh":true})", "true"},
      {R"({"FRESH":true})", "true"},
      {R"({"fresh":false})", "false"},
      {R"({"fresh":null})", "false"},
      {R"({"fresh":"true"})", "error: json: cannot unmarshal string into Go struct field "
                              "V1ComplexSearchBody.fresh of type bool"},
      {R"({"fresh":1})", "error: json: cannot unmarshal number into Go struct field "
                         "V1ComplexSearchBody.fresh of type bool"},
  };
  for (const auto& c : bodies) {
    EXPECT_EQ(fresh(BindV1ComplexSearchBody(c.body)), c.want) << c.body;
  }
  // Left without its closing brace so that each check can append its own ending.
  const std::string ids = R"({"schema_name":"s","doc_ids":[])";
  EXPECT_EQ(fresh(BindGetDocRequest(ids + "}")), "false");
  EXPECT_EQ(fresh(BindGetDocRequest(ids + R"(,"fresh":true})")), "true");
  EXPECT_EQ(fresh(BindGetDocRequest(ids + R"(,"fresh":"yes"})")),
            "error: json: cannot unmarshal string into Go struct field GetDocRequest.fresh of "
            "type bool");

  // Compares each request with a twin that lacks the flag instead of with fixed text, so the check
  // holds whatever the rest of the form looks like.
  auto q = BindV1SearchQuery("index=b&query_field=t&fresh=true");
  auto plainQ = BindV1SearchQuery("index=b&query_field=t");
  EXPECT_EQ(bodyOrError(q), bodyOrError(plainQ));
  EXPECT_EQ(FormatV1SearchQuery(*q), FormatV1SearchQuery(*plainQ));
  auto b = BindV1ComplexSearchBody(R"({"index":"b","fresh":true})");
  auto plainB = BindV1ComplexSearchBody(R"({"index":"b"})");
  EXPECT_EQ(bodyOrError(b), bodyOrError(plainB));
  EXPECT_EQ(FormatV1ComplexSearchBody(*b, true), FormatV1ComplexSearchBody(*plainB, true));
}

// A stand-in for the search cluster: every request is recorded and answered by `answer`.
class FakeCluster {
 public:
  // Runs without mu_ held, so an answer may block while Last() and Requests() stay usable. Nothing
  // guards the member itself: replace it only while no request is being served.
  std::function<void(http::Context&)> answer = [](http::Context& c) {
    c.Data(200, http::kJSONContentType, "{}");
  };

  // Registers one recording handler for the search path under several methods, then starts
  // serving. The handler captures this, so the object must stay where it was built.
  FakeCluster() {
    for (const char* m : {"GET", "POST", "HEAD", "PUT"}) {
      router_.Handle(m, "/:index/_search", [this](http::Context& c) {
        {
          // The lock covers just the record and is released before the answer runs; holding it
          // there would make Last() block behind a slow answer.
          std::lock_guard lock(mu_);
          last_ = c.request.path + " " + c.request.body;
        }
        // Counted before the answer runs, so a test can see that a request has arrived while its
        // answer is still being held back.
        requests_.fetch_add(1);
        answer(c);
      });
    }
    // Started last, when the routes are already in the router.
    served_ = std::make_unique<testing::Served>(router_);
  }
  // Stops the server before any member is destroyed. Left to member order, requests_ would go
  // before served_, while a handler might still be counting in it.
  ~FakeCluster() { served_.reset(); }

  // A search client of its own for the cluster.
  Handler::SearchClientSource Source() const {
    // The returned function holds the port by value and does not refer to this object. Each call
    // builds and initialises a new client, and a failed Init comes back as the source's own error.
    return [port = served_->Port()]() -> Result<std::shared_ptr<es::Client>> {
      es::Config conf;
      conf.Hosts = {"127.0.0.1:" + std::to_string(port)};
      conf.RetryTimes = 1;
      conf.IsSetGzip = false;  // bodies readable by the tests
      auto client = es::NewClient(conf);
      if (Status s = client->Init(); !s) return std::unexpected(s.error());
      return client;
    };
  }
  int Requests() const { return requests_.load(); }
  // The path and body of the last search, "/book/_search {...}".
  std::string Last() {
    // Returns a copy made under the lock, as the server may be recording another request at the
    // same time.
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::string last_;
  http::Router router_;
  std::unique_ptr<testing::Served> served_;
  std::atomic<int> requests_{0};
};

// Searches are answered by the ledger's query handler in process: the search cluster is asked,
// the consensus engine is not (it may be down).
TEST_F(ReadEndpointsTest, SearchesAreAnsweredInProcess) {
  // Follows one simple search, one oversized answer, one search with a negative limit and one
  // complex search, checking the response, the printed line and the body the cluster received.
  FakeCluster cluster;
  cluster.answer = [](http::Context& c) {
    c.Data(200, http::kJSONContentType,
           R"({"took":7,"hits":{"total":{"value":1,"relation":"eq"},"hits":[)"
           R"({"_index":"book","_id":"b1","_source":{"title":"Dune <1>"},)"
           R"("highlight":{"title":["<span>Dune</span>"]}}]},)"
           R"("aggregations":{"year":{"buckets":[{"key":1965,"doc_count":1}]}}})");
  };
  auto h = handlerFor(testing::ClosedAddress(), {.search_client = cluster.Source()});

  ::testing::internal::CaptureStdout();
  auto simple = call(*h, &Handler::V1Search, "GET",
                     "/v1/search?index=book&query=dune&query_field=title&aggs_field=year");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(simple.res.status, 200);
  const std::string prefix = R"({"code":0,"message":"ok","tx":"","data":)";
  // Fatal because the substr below relies on the prefix being there.
  ASSERT_THAT(simple.res.body, StartsWith(prefix));
  // Cuts the data out of the envelope; the extra 1 drops the envelope's closing brace.
  const std::string data = simple.res.body.substr(prefix.size(), simple.res.body.size() -
                                                                     prefix.size() - 1);
  // The line shows the value as the query handler gave it; the envelope escapes it.
  EXPECT_THAT(printed, StartsWith(R"(value={"search_time":7,"index":"book")"));
  EXPECT_THAT(printed, HasSubstr(R"("data":{"title":"Dune <1>"})"));
  EXPECT_THAT(data, StartsWith(R"({"search_time":7,"index":"book","meta":{"page":)"));
  EXPECT_THAT(data, HasSubstr(R"("data":{"title":"Dune \u003c1\u003e"})"));
  EXPECT_THAT(data, HasSubstr(R"("facet":{"year":[)"));
  EXPECT_THAT(cluster.Last(), StartsWith("/book/_search "));
  // The query and its field must have been turned into a cluster query in process; the handler
  // does not merely forward the parameters.
  EXPECT_THAT(cluster.Last(), HasSubstr(R"("multi_match")"));

  // A large answer's line shows its first KiB and its length, not the whole answer.
  cluster.answer = [](http::Context& c) {
    c.Data(200, http::kJSONContentType,
           R"({"took":7,"hits":{"total":{"value":1,"relation":"eq"},"hits":[)"
           R"({"_index":"book","_id":"b1","_source":{"title":")" + std::string(50'000, 'd') +
               R"("}}]}})");
  };
  ::testing::internal::CaptureStdout();
  auto large = call(*h, &Handler::V1Search, "GET", "/v1/search?index=book&query=dune");
  const std::string line = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(large.res.body, HasSubstr(std::string(50'000, 'd')));
  EXPECT_THAT(line, StartsWith(R"(value={"search_time":7,"index":"book")"));
  // The shown part breaks off inside the run of d's. The length given is that of the whole value:
  // 50,000 d's plus the JSON around them, hence a five-digit number starting with 5.
  EXPECT_THAT(line, ContainsRegex(R"(d\.\.\. \(5[0-9]{4} bytes\))"));
  EXPECT_THAT(line, ::testing::EndsWith(" bytes)\n"));
  // 1024 bytes of value, the "value=" label and the length note come to well under 1100, so a line
  // carrying more of the answer would fail here.
  EXPECT_LT(line.size(), 1100u);

  // Limit 0 and page 0 become 10 and 1; negative values pass on unchanged.
  call(*h, &Handler::V1Search, "GET", "/v1/search?index=book&limit=-1&page=3");
  // The offset is (page - 1) * limit, here (3 - 1) * -1 = -2.
  EXPECT_THAT(cluster.Last(), HasSubstr(R"("from":-2,"size":-1)"));

  ::testing::internal::CaptureStdout();
  auto complex = call(*h, &Handler::V1ComplexSearch, "POST", "/v1/search",
                      R"({"index":"book","limit":0,"page":0,"query_field":["title"],)"
                      R"("filters":[{"type":"term","field":"year","value":1965}]})");
  // The printed form shows the request as it was bound, with limit and page still 0, while the
  // cluster receives size 10. Printing therefore has to come before the defaults are filled in.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "bodyl......&{Index:book Query: Filters:[{Type:term Field:year Value:1965 From:0 To:0 "
            "DocCount:0}] QueryField:[title] AggsField:[] OrderBy: Limit:0 Page:0}\n");
  EXPECT_THAT(complex.res.body, StartsWith(prefix + R"({"search_time":7,"index":"book")"));
  EXPECT_THAT(cluster.Last(), HasSubstr(R"("from":0,"size":10)"));
  EXPECT_THAT(cluster.Last(), HasSubstr(R"("filter")"));
}

// Separates two kinds of failure. A search that was bound but could not be answered gives HTTP 200
// with code 500 in the body; a request that could not be bound gives HTTP 400 with code 400.
TEST_F(ReadEndpointsTest, SearchFailures) {
  FakeCluster cluster;
  auto h = handlerFor(testing::ClosedAddress(), {.search_client = cluster.Source()});
  ProcessLogCapture log;

  // No index: the query handler refuses before anything is sent.
  auto simple = call(*h, &Handler::V1Search, "GET", "/v1/search?query=x");
  EXPECT_EQ(simple.res.status, 200);
  EXPECT_EQ(simple.res.body,
            R"({"code":500,"message":"internal error: failed to call abci query.err=)"
            R"(invalid args from multi search"})");
  // The complex search answers a fixed message without the cause, whereas the simple search
  // appends it. The difference is part of the expected output.
  auto complex = call(*h, &Handler::V1ComplexSearch, "POST", "/v1/search", "{}");
  EXPECT_EQ(complex.res.body,
            R"({"code":500,"message":"internal error: failed to call abci query2"})");
  // The logged query already shows limit 10 and page 1, so the defaults are filled in before the
  // index is found missing. The response's bytes are logged as decimal numbers: 105 110 is "in" in
  // ASCII.
  EXPECT_THAT(log.Text(), HasSubstr(R"(msg="invalid args from multi search")"
                                    R"( query="&{ x [] []  10 1}" resp="&{{500   0 [] [105 110)"));
  auto invalid = call(*h, &Handler::V1Search, "GET", "/v1/search?index=a,b");
  EXPECT_EQ(invalid.res.body,
            R"({"code":500,"message":"internal error: failed to call abci query.err=)"
            R"(invalid index name: a,b"})");

  // The cluster's refusal.
  cluster.answer = [](http::Context& c) {
    c.Data(404, http::kJSONContentType,
           R"({"error":{"type":"index_not_found_exception","reason":"no such index [gone]"},)"
           R"("status":404})");
  };
  // Only the start is compared, since the text after it comes from the cluster's refusal.
  EXPECT_THAT(call(*h, &Handler::V1Search, "GET", "/v1/search?index=gone").res.body,
              StartsWith(R"({"code":500,"message":"internal error: failed to call abci query.err=)"));

  // Binding failures answer HTTP 400 and reach no cluster.
  const int sent = cluster.Requests();
  auto badQuery = call(*h, &Handler::V1Search, "GET", "/v1/search?limit=abc");
  EXPECT_EQ(badQuery.res.status, 400);
  EXPECT_EQ(badQuery.res.body,
            R"({"code":400,"message":"invalid argument: strconv.ParseInt: parsing \"abc\": )"
            R"(invalid syntax"})");
  // Valid JSON of the wrong shape is a binding failure too, just like an unparsable integer.
  auto badBody = call(*h, &Handler::V1ComplexSearch, "POST", "/v1/search", "[1]");
  EXPECT_EQ(badBody.res.status, 400);
  EXPECT_THAT(badBody.res.body, StartsWith(R"({"code":400,"message":"invalid argument: json: )"));
  EXPECT_EQ(cluster.Requests(), sent);
}

// The cluster sends b before a and the answer must list a first. The total is the cluster's own
// 15, not the two hits returned, and the id "zz", which has no hit, is left out without an error.
TEST_F(ReadEndpointsTest, GetDocsAnswersHitsByID) {
  FakeCluster cluster;
  cluster.answer = [](http::Context& c) {
    c.Data(200, http::kJSONContentType,
           R"({"took":1,"timed_out":false,"hits":{"total":{"value":15,"relation":"eq"},)"
           R"("hits":[{"_index":"book","_id":"b","_source":{ "t" : "<x>" }},)"
           R"({"_index":"book","_id":"a","_source":{"n":1.50}}]}})");
  };
  auto h = handlerFor("tcp://127.0.0.1:1", {.search_client = cluster.Source()});

  auto ok = call(*h, &Handler::GetDocs, "POST", "/v1/get_docs",
                 R"({"schema_name":"book","doc_ids":["b","a","zz"]})");
  EXPECT_EQ(ok.res.status, 200);
  // Hits by id in byte order, each source compact and escaped, numbers as sent.
  EXPECT_EQ(ok.res.body,
            R"({"code":0,"message":"ok","data":{"total":15,"hits":{"a":{"n":1.50},)"
            R"("b":{"t":"\u003cx\u003e"}}}})");
  EXPECT_EQ(cluster.Requests(), 1);

  // More ids than one page can hold are refused before the cluster is asked.
  std::string many = R"({"schema_name":"book","doc_ids":[)";
  // The loop includes kMaxIDs itself, which makes one id more than is allowed.
  for (size_t i = 0; i <= es::kMaxIDs; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  many += "]}";
  auto refused = call(*h, &Handler::GetDocs, "POST", "/v1/get_docs", many);
  EXPECT_EQ(refused.res.status, 400);
  EXPECT_EQ(refused.res.body,
            R"({"code":400,"message":"invalid argument: at most 10000 doc_ids"})");
  // Still one request, the successful fetch above.
  EXPECT_EQ(cluster.Requests(), 1);

  // The empty id list passes validation, so the schema name is the one field reported.
  auto unbound = call(*h, &Handler::GetDocs, "POST", "/v1/get_docs", R"({"doc_ids":[]})");
  EXPECT_EQ(unbound.res.status, 400);
  EXPECT_EQ(unbound.res.body, R"({"code":400,"message":"invalid argument: )" +
                                  required("GetDocRequest", "SchemaName") + R"("})");
}

// Failures of a fetch that was bound: the cluster's refusal, an unusable index name and a client
// source that gives no client. Each answers with code 500 in the body.
TEST_F(ReadEndpointsTest, GetDocsFailures) {
  FakeCluster cluster;
  cluster.answer = [](http::Context& c) {
    c.Data(404, http::kJSONContentType,
           R"({"error":{"type":"index_not_found_exception","reason":"no such index [nope]"},)"
           R"("status":404})");
  };
  auto h = handlerFor("tcp://127.0.0.1:1", {.search_client = cluster.Source()});

  auto missing = call(*h, &Handler::GetDocs, "POST", "/v1/get_docs",
                      R"({"schema_name":"nope","doc_ids":["1"]})");
  EXPECT_EQ(missing.res.status, 200);
  EXPECT_THAT(missing.res.body, StartsWith(R"({"code":500,"message":")"));
  // The refusal must carry some text; its exact wording is left open.
  EXPECT_THAT(missing.res.body, Not(HasSubstr(R"("message":"")")));

  // An index name the cluster could not hold is refused without asking it.
  const int before = cluster.Requests();
  EXPECT_EQ(call(*h, &Handler::GetDocs, "POST", "/v1/get_docs",
                 R"({"schema_name":"Bad/Name","doc_ids":["1"]})")
                .res.body,
            R"({"code":500,"message":"invalid index name: Bad/Name"})");
  EXPECT_EQ(cluster.Requests(), before);

  // Building the handler succeeds although its source cannot give a client; the source's error
  // surfaces in the answer of the read that needs it, even for an empty id list.
  auto noClient = handlerFor("tcp://127.0.0.1:1", {.search_client = [] {
    return Result<std::shared_ptr<es::Client>>(Fail("no cluster configured"));
  }});
  EXPECT_EQ(call(*noClient, &Handler::GetDocs, "POST", "/v1/get_docs",
                 R"({"schema_name":"book","doc_ids":[]})")
                .res.body,
            R"({"code":500,"message":"no cluster configured"})");
}

// A request served on a thread of its own, as a connection would be. Should it still wait when
// it goes (a failed test), every wait on `progress` is ended so that the thread can finish.
struct Pending {
  // Written by the serving thread. Read it only after Answered() has returned true, which is what
  // makes the response visible to the test's thread.
  Exchange ex;
  std::shared_ptr<IndexProgress> progress;
  // Declared last so that it is destroyed first: a future from std::async blocks in its destructor
  // until the thread is done, and the thread still uses ex until then.
  std::future<void> done;

  Pending(Handler& h, std::shared_ptr<IndexProgress> p, Endpoint e, std::string method,
          std::string target, std::string body)
      : ex(std::move(method), std::move(target), std::move(body)), progress(std::move(p)) {
    // The launch policy forces a real thread; a deferred task would not start until asked for, and
    // the read would never be seen waiting. The lambda captures this and the handler by reference,
    // so a Pending must not move and the handler must outlive it.
    done = std::async(std::launch::async,
                      [this, &h, e] { ex.Serve([&](http::Context& c) { (h.*e)(c); }); });
  }
  ~Pending() {
    // Marking the indexer as stopped ends the waits on this progress. Without it, a test that
    // fails while the read waits would hang in the future's destructor.
    if (!Answered(0ms) && progress) progress->SetActive(false);
  }
  bool Answered(std::chrono::milliseconds within) {
    // With a duration of zero this only polls.
    return done.wait_for(within) == std::future_status::ready;
  }
};

// Whether some read waits on `p` (expires none).
bool Waiting(IndexProgress& p) {
  // No deadline lies before the clock's smallest time point, so the call ends no wait, and its
  // result has a value just when a wait remains.
  return p.ExpireWaits(IndexProgress::Clock::time_point::min()).has_value();
}

// Polls each millisecond, giving up after ten seconds so that a read that never waits fails the
// caller's ASSERT instead of hanging it. Tests call this before moving the progress, because a
// read that arrives later would find a different height committed.
bool WaitUntilWaiting(IndexProgress& p) {
  for (auto until = std::chrono::steady_clock::now() + 10s; !Waiting(p);) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// `committed_ago`: how long ago the blocks after `visible` were committed.
std::shared_ptr<IndexProgress> progressAt(bool active, int64_t committed, int64_t visible,
                                          std::chrono::milliseconds committed_ago = {}) {
  // Indexed and searchable heights start out equal; a test that needs a gap between them raises
  // the indexed height afterwards.
  auto p = std::make_shared<IndexProgress>();
  p->SetActive(active);
  p->SetIndexed(visible);
  // The commit time is given as nanoseconds of the system clock since its epoch. A negative
  // committed_ago puts it in the future.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  p->SetCommitted(committed, (now - committed_ago).count());
  p->SetVisible(visible);
  return p;
}

// The three reads that may ask for fresh results, each as given without and with "fresh".
struct FreshRead {
  // The simple search carries the flag in its target, the other two in their body, which is why
  // both target and body come in three forms.
  std::string name;
  Endpoint endpoint;
  std::string method, target, body;           // no "fresh"
  std::string fresh_target, fresh_body;       // "fresh" true
  std::string false_target, false_body;       // "fresh" false
};

// Built once and returned by reference, so references to its entries stay valid for the whole run.
// Its order matters: plainAnswers() returns answers by the same index.
const std::vector<FreshRead>& freshReads() {
  static const std::vector<FreshRead> reads = {
      {"simple search", &Handler::V1Search, "GET", "/v1/search?index=book&query=dune", "",
       "/v1/search?index=book&query=dune&fresh=true", "",
       "/v1/search?index=book&query=dune&fresh=false", ""},
      {"complex search", &Handler::V1ComplexSearch, "POST", "/v1/search",
       R"({"index":"book","query":"dune"})", "/v1/search",
       R"({"index":"book","query":"dune","fresh":true})", "/v1/search",
       R"({"index":"book","query":"dune","fresh":false})"},
      {"get_docs", &Handler::GetDocs, "POST", "/v1/get_docs",
       R"({"schema_name":"book","doc_ids":["b1"]})", "/v1/get_docs",
       R"({"schema_name":"book","doc_ids":["b1"],"fresh":true})", "/v1/get_docs",
       R"({"schema_name":"book","doc_ids":["b1"],"fresh":false})"},
  };
  return reads;
}

class FreshReadTest : public ReadEndpointsTest {
 protected:
  // Answers each search with the same single hit, so that a difference between two answers of one
  // endpoint can only come from the handler.
  void SetUp() override {
    ReadEndpointsTest::SetUp();
    cluster_.answer = [](http::Context& c) {
      c.Data(200, http::kJSONContentType,
             R"({"took":3,"hits":{"total":{"value":1,"relation":"eq"},"hits":[)"
             R"({"_index":"book","_id":"b1","_source":{"title":"Dune"}}]}})");
    };
  }
  // The default wait of ten seconds is long enough that a read ends by reaching its height, not by
  // timing out; tests of the timeout pass a short one.
  std::unique_ptr<Handler> handlerWith(std::shared_ptr<IndexProgress> progress,
                                       std::chrono::milliseconds wait = 10s) {
    return handlerFor(testing::ClosedAddress(), {.search_client = cluster_.Source(),
                                                 .index_progress = std::move(progress),
                                                 .index_wait_timeout = wait});
  }
  // Each read's answer without "fresh", from a handler that keeps no index.
  std::vector<std::string> plainAnswers() {
    // A null progress stands for a node without an index, where there is nothing to wait for.
    auto h = handlerWith(nullptr);
    std::vector<std::string> out;
    for (const FreshRead& r : freshReads()) {
      out.push_back(call(*h, r.endpoint, r.method, r.target, r.body).res.body);
      // Checks that the baseline is a success, as comparing later answers with an error would
      // prove nothing.
      EXPECT_THAT(out.back(), StartsWith(R"({"code":0,"message":"ok")")) << r.name;
    }
    return out;
  }

  FakeCluster cluster_;
};

// A fresh read waits for the height committed when it came, not for later blocks, and runs only
// once that height is searchable: then it answers what the read without "fresh" answers.
TEST_F(FreshReadTest, WaitsUntilTheCommittedHeightIsSearchable) {
  const std::vector<std::string> plain = plainAnswers();
  // Starts with nothing committed, so the first round's commit is what makes its read wait.
  auto progress = progressAt(true, 0, 0);
  auto h = handlerWith(progress);
  // Rises by 10 each round, more than the 5 blocks added while a read waits. The first round
  // commits 10 and then 15 and makes 10 searchable; the second commits 20, which lies above both,
  // so its read has to wait again.
  int64_t height = 10;
  for (size_t i = 0; i < freshReads().size(); ++i) {
    const FreshRead& r = freshReads()[i];
    SCOPED_TRACE(r.name);
    progress->SetCommitted(height);
    const int sent = cluster_.Requests();
    Pending fresh(*h, progress, r.endpoint, r.method, r.fresh_target, r.fresh_body);
    ASSERT_TRUE(WaitUntilWaiting(*progress));
    // Committed after the read began waiting, so it must not lengthen the wait: the read is
    // answered below while these five blocks are still not searchable.
    progress->SetCommitted(height + 5);
    // Having the height indexed is not enough. The searchable height stays one short, and the read
    // must go on waiting.
    progress->SetIndexed(height);
    progress->SetVisible(height - 1);
    // Gives a read resumed too early 50ms to show itself, by its answer or by a request to the
    // cluster.
    EXPECT_FALSE(fresh.Answered(50ms));
    EXPECT_EQ(cluster_.Requests(), sent);
    progress->SetVisible(height);
    ASSERT_TRUE(fresh.Answered(10s));
    EXPECT_EQ(fresh.ex.res.status, 200);
    EXPECT_EQ(fresh.ex.res.body, plain[i]);
    // The cluster is asked exactly once, after the wait, so the answer cannot come from a search
    // made before the height was searchable.
    EXPECT_EQ(cluster_.Requests(), sent + 1);
    EXPECT_FALSE(Waiting(*progress));
    height += 10;
  }
}

// Past index_wait_timeout a fresh read answers 504 naming the wait, the heights and the lag, and
// never reaches the cluster.
TEST_F(FreshReadTest, TimesOutWithCode504) {
  // The lag runs from when the node committed the oldest block still to index.
  auto progress = progressAt(true, 42, 37, 12300ms);
  // The 50ms is what the message must name; the waits themselves are ended by the calls below.
  auto h = handlerWith(progress, 50ms);
  for (const FreshRead& r : freshReads()) {
    SCOPED_TRACE(r.name);
    Pending fresh(*h, progress, r.endpoint, r.method, r.fresh_target, r.fresh_body);
    ASSERT_TRUE(WaitUntilWaiting(*progress));
    // Passes a time an hour ahead, beyond the read's deadline, so the timeout happens at once and
    // does not depend on sleeping for the right time.
    progress->ExpireWaits(IndexProgress::Clock::now() + 1h);
    ASSERT_TRUE(fresh.Answered(10s));
    // The timeout is a code in the body; the HTTP status stays 200.
    EXPECT_EQ(fresh.ex.res.status, 200);
    // The blocks were committed 12.3 seconds before the test began, and the lag grows while it
    // runs. Accepting 12 seconds with any fraction leaves about 0.7 seconds of slack.
    EXPECT_THAT(fresh.ex.res.body,
                ContainsRegex(R"(^\{"code":504,"message":"index not up to date after 50ms: )"
                              R"(waiting for height 42, indexed height 37, lag 12\.[0-9]{1,3}s"})"));
  }
  EXPECT_EQ(cluster_.Requests(), 0);

  // The message must follow the indexed height, although the searchable one stays at 37. The lag
  // stays near 12 seconds because blocks 38 to 42 were given the same commit time.
  progress->SetIndexed(39);
  const FreshRead& r = freshReads().front();
  Pending fresh(*h, progress, r.endpoint, r.method, r.fresh_target, r.fresh_body);
  ASSERT_TRUE(WaitUntilWaiting(*progress));
  progress->ExpireWaits(IndexProgress::Clock::now() + 1h);
  ASSERT_TRUE(fresh.Answered(10s));
  EXPECT_THAT(fresh.ex.res.body,
              ContainsRegex(R"(waiting for height 42, indexed height 39, lag 12\.[0-9]{1,3}s"})"));
}

// Without "fresh", with it false, or with nothing to wait for (no index, an indexer that is not
// running, an index already searchable at the committed height) a read runs at once.
TEST_F(FreshReadTest, ReadsThatDoNotWait) {
  const std::vector<std::string> plain = plainAnswers();
  // fresh_waits marks the one variant in which a fresh read would block; it is skipped below,
  // leaving that variant to show that reads without the flag ignore an index that is behind.
  const struct {
    std::string name;
    std::shared_ptr<IndexProgress> progress;
    bool fresh_waits;
  } variants[] = {
      {"index behind", progressAt(true, 42, 37), true},
      {"no index", nullptr, false},
      {"indexer not running", progressAt(false, 42, 37), false},
      {"index caught up", progressAt(true, 42, 42), false},
  };
  for (const auto& v : variants) {
    auto h = handlerWith(v.progress);
    for (size_t i = 0; i < freshReads().size(); ++i) {
      const FreshRead& r = freshReads()[i];
      // Three spellings of each read: flag absent, flag false and flag true.
      for (const auto& [target, body, fresh] :
           {std::tuple{r.target, r.body, false}, std::tuple{r.false_target, r.false_body, false},
            std::tuple{r.fresh_target, r.fresh_body, true}}) {
        if (fresh && v.fresh_waits) continue;
        SCOPED_TRACE(v.name + ", " + r.name + ": " + target + " " + body);
        // Run on its own thread even though no wait is expected, so that a read that does wait
        // fails the ASSERT after ten seconds instead of blocking the test.
        Pending read(*h, v.progress, r.endpoint, r.method, target, body);
        ASSERT_TRUE(read.Answered(10s));
        EXPECT_EQ(read.ex.res.body, plain[i]);
        if (v.progress) {
          // The read must not have left a wait behind on the progress.
          EXPECT_FALSE(Waiting(*v.progress));
        }
      }
    }
  }
}

// The handler binds with its own limits: a search beyond them is answered 400 and never reaches
// the cluster.
TEST_F(ReadEndpointsTest, SearchesBeyondTheLimitsAreRefused) {
  FakeCluster cluster;
  auto h = handlerFor(testing::ClosedAddress(),
                      {.search_client = cluster.Source(),
                       .search_limits = {.max_filters = 1, .max_terms = 8, .max_window = 50}});
  // Two filters against a limit of one.
  auto filters = call(*h, &Handler::V1ComplexSearch, "POST", "/v1/search",
                      R"({"index":"book","filters":[{"type":"term"},{"type":"term"}]})");
  EXPECT_EQ(filters.res.status, 400);
  EXPECT_EQ(filters.res.body,
            "{\"code\":400,\"message\":\"invalid argument: 2 filters, more than the 1 allowed "
            "(search_max_filters)\"}");
  // Page 3 of 20 hits ends at hit 60, beyond the window of 50.
  auto page = call(*h, &Handler::V1Search, "GET", "/v1/search?index=book&limit=20&page=3");
  EXPECT_EQ(page.res.status, 400);
  EXPECT_THAT(page.res.body, HasSubstr("(search_max_window)"));
  // A window below the cluster's largest page also bounds a fetch by id.
  std::string ids = R"({"schema_name":"book","doc_ids":["0")";
  // With the "0" already in the list this makes 51 ids, one more than the window of 50. The
  // message names the setting here, unlike the fixed limit of 10000, because the window is the
  // lower of the two.
  for (int i = 1; i <= 50; ++i) ids += ",\"" + std::to_string(i) + "\"";
  auto fetch = call(*h, &Handler::GetDocs, "POST", "/v1/get_docs", ids + "]}");
  EXPECT_EQ(fetch.res.status, 400);
  EXPECT_EQ(fetch.res.body, "{\"code\":400,\"message\":\"invalid argument: at most 50 doc_ids "
                            "(search_max_window)\"}");
  // Covers the three refusals above at once: none of them reached the cluster.
  EXPECT_EQ(cluster.Requests(), 0);

  // An answer longer than max_upstream_answer is given up as it arrives, for searches and
  // fetches by id alike.
  cluster.answer = [](http::Context& c) {
    c.Data(200, http::kJSONContentType,
           R"({"took":1,"hits":{"hits":[{"_id":"b1","_source":{"t":")" + std::string(4096, 'x') +
               R"("}}]}})");
  };
  // A new handler with default search limits, so that the answer's size is the one thing that can
  // fail. The source string alone is 4096 bytes, four times the limit.
  auto bounded = handlerFor(testing::ClosedAddress(),
                            {.max_upstream_answer = 1024, .search_client = cluster.Source()});
  EXPECT_THAT(call(*bounded, &Handler::V1Search, "GET", "/v1/search?index=book").res.body,
              HasSubstr("answer larger than 1024 bytes"));
  EXPECT_THAT(call(*bounded, &Handler::GetDocs, "POST", "/v1/get_docs",
                   R"({"schema_name":"book","doc_ids":["b1"]})")
                  .res.body,
              HasSubstr("answer larger than 1024 bytes"));
}

// Searches and fetches by id share search_concurrency slots. With every slot taken, a search
// waits for one at most search_queue_timeout, then is answered 503 with Retry-After; each
// search gives its slot back once the cluster has answered.
TEST_F(ReadEndpointsTest, SearchesBeyondTheConcurrencyWaitThenAreRefused) {
  const std::string search = "/v1/search?index=book&query=dune&query_field=title";
  // Two rounds with a single slot: with no queueing time other reads are refused at once, and with
  // a minute of it the next search outlasts the first one.
  for (const auto wait : {0ms, 60000ms}) {
    FakeCluster cluster;
    std::promise<void> release;
    // Shared so that several answers can wait on it. Once released it stays ready, and later
    // requests are answered without a pause.
    std::shared_future<void> released = release.get_future().share();
    cluster.answer = [released](http::Context& c) {
      released.wait();
      c.Data(200, http::kJSONContentType, R"({"took":1,"hits":{"total":{"value":0},"hits":[]}})");
    };
    auto h = handlerFor(testing::ClosedAddress(), {.search_client = cluster.Source(),
                                                   .search_concurrency = 1,
                                                   .search_queue_timeout = wait});
    Pending first(*h, nullptr, &Handler::V1Search, "GET", search, "");
    // Waits until the first search has reached the cluster. It then holds the slot, and keeps it
    // because its answer is blocked on the release.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         cluster.Requests() == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(cluster.Requests(), 1);
    if (wait == 0ms) {
      // Each endpoint that asks the cluster is tried, since all three must draw on the same slot.
      for (auto& [endpoint, method, target, body] :
           std::vector<std::tuple<Endpoint, std::string, std::string, std::string>>{
               {&Handler::V1Search, "GET", search, ""},
               {&Handler::V1ComplexSearch, "POST", "/v1/search", R"({"index":"book"})"},
               {&Handler::GetDocs, "POST", "/v1/get_docs",
                R"({"schema_name":"book","doc_ids":["b1"]})"}}) {
        auto busy = call(*h, endpoint, method, target, body);
        // The HTTP status and the code in the body differ on purpose in this table: 503 outside,
        // 507 inside.
        EXPECT_EQ(busy.res.status, 503) << target;
        EXPECT_EQ(busy.res.headers.Get("Retry-After"), "1");
        EXPECT_EQ(busy.res.body,
                  "{\"code\":507,\"message\":\"search cluster busy: all 1 search slots "
                  "(search_concurrency) stayed taken for 0s (search_queue_timeout); try again "
                  "later\"}");
      }
      // Done only after the refusals have been seen; releasing earlier would free the slot and let
      // those reads through.
      release.set_value();
    } else {
      // The second waits for the first one's slot, and gets it once the cluster answered.
      Pending second(*h, nullptr, &Handler::V1Search, "GET", search, "");
      // Still queued after 50ms, because the first search has not been answered.
      EXPECT_FALSE(second.Answered(50ms));
      release.set_value();
      ASSERT_TRUE(second.Answered(10s));
      EXPECT_THAT(second.ex.res.body, StartsWith(R"({"code":0,"message":"ok")"));
    }
    ASSERT_TRUE(first.Answered(10s));
    EXPECT_THAT(first.ex.res.body, StartsWith(R"({"code":0,"message":"ok")"));
    // The slot is free again.
    EXPECT_THAT(call(*h, &Handler::V1Search, "GET", search).res.body,
                StartsWith(R"({"code":0,"message":"ok")"));
  }
}

// Schemas live under the "_s:" prefix. The "_d:" and "_t:" keys sort just before and just after
// it, so a listing that ran past either end of the prefix would show them.
TEST_F(ReadEndpointsTest, SchemasFromTheStore) {
  ASSERT_TRUE(db_->Set("_d:_book_1", R"({"not":"a schema"})"));
  // The stored text is normalised on the way out: members sorted by key, whitespace dropped, "<"
  // escaped, 1.50 written as 1.5 and 1e2 as 100.
  ASSERT_TRUE(db_->Set("_s:book", R"({"type":"record", "name":"book","fields":[{"name":"n",)"
                                  R"("type":"long","default":1.50}],"doc":"a<b","aa":1e2})"));
  ASSERT_TRUE(db_->Set("_s:bad", "[1,2]"));
  ASSERT_TRUE(db_->Set("_s:broken", "{"));
  ASSERT_TRUE(db_->Set("_s:empty", ""));
  // With a repeated key the last value wins, so b is answered as 3.
  ASSERT_TRUE(db_->Set("_s:z", R"({"b":2,"a":1,"b":3})"));
  ASSERT_TRUE(db_->Set("_t:after", "{}"));
  auto h = handlerFor("tcp://127.0.0.1:1");
  const std::string book =
      R"({"aa":100,"doc":"a\u003cb","fields":[{"default":1.5,"name":"n","type":"long"}],)"
      R"("name":"book","type":"record"})";

  // An empty value is answered like a schema that does not exist, while a value that is not an
  // object, or is not valid JSON, is an internal error without details.
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"schema_name=book", 200, R"({"code":0,"message":"ok","data":)" + book + "}"},
      {"schema_name=z", 200, R"({"code":0,"message":"ok","data":{"a":1,"b":3}})"},
      {"schema_name=nope", 200, R"({"code":505,"message":"SchemaNotExist"})"},
      {"schema_name=empty", 200, R"({"code":505,"message":"SchemaNotExist"})"},
      {"schema_name=bad", 200, R"({"code":500,"message":"InternalError"})"},
      {"schema_name=broken", 200, R"({"code":500,"message":"InternalError"})"},
      {"", 400,
       R"({"code":400,"message":")" + required("ShowSchemaBody", "SchemaName") + R"("})"},
  };
  for (const Case& c : cases) {
    auto ex = call(*h, &Handler::GetSchema, "GET", "/v1/get_schema?" + c.query);
    EXPECT_EQ(ex.res.status, c.status) << c.query;
    EXPECT_EQ(ex.res.body, c.body) << c.query;
  }

  // Capturing starts after the requests above, so the count at the end covers the listing alone.
  ProcessLogCapture log;
  ::testing::internal::CaptureStdout();
  auto list = call(*h, &Handler::ListSchema, "GET", "/v1/list_schema");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Values that are not objects are left out; the rest is answered.
  EXPECT_EQ(list.res.body,
            R"({"code":0,"message":"ok","data":{"book":)" + book + R"(,"z":{"a":1,"b":3}}})");
  // Printed exactly as stored, before normalisation, with the repeated key still there. An entry
  // that cannot be read is not printed.
  EXPECT_THAT(out, HasSubstr("key =_s:z, value = {\"b\":2,\"a\":1,\"b\":3}\n"));
  EXPECT_THAT(out, Not(HasSubstr("_s:bad")));
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr(R"(msg="unmarshal schema error: json: cannot unmarshal array)"));
  size_t logged = 0;
  // Counts the occurrences in the log; starting one past each match moves the search on to the
  // next.
  for (size_t at = text.find("unmarshal schema error"); at != std::string::npos;
       at = text.find("unmarshal schema error", at + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, 3u);  // bad, broken, empty
}

TEST_F(ReadEndpointsTest, ListSchemaOfAnEmptyStoreIsAnEmptyObject) {
  // A key outside the schema prefix, so the store is not literally empty. The answer must be {}
  // and not null.
  ASSERT_TRUE(db_->Set("stateKey", "{}"));
  auto h = handlerFor("tcp://127.0.0.1:1");
  EXPECT_EQ(call(*h, &Handler::ListSchema, "GET", "/v1/list_schema").res.body,
            R"({"code":0,"message":"ok","data":{}})");
}

// App status is read from the engine's abci_info call, whose data member is itself a JSON document
// held in a string.
TEST_F(ReadEndpointsTest, AppStatusFromABCIInfo) {
  FakeEngine engine;
  std::string data;
  // Captures data by reference, so assigning to it between calls changes the next answer. Quoting
  // it is what embeds the document as a string.
  engine.answer = [&](const std::string&) {
    return R"({"response":{"data":)" + json::Quote(data) +
           R"(,"version":"0.34.24","last_block_height":"2","last_block_app_hash":"AQI="}})";
  };
  auto h = handlerFor(engine.Address());

  // Members come out in the answer's own order, not in the order given here. The version is
  // dropped, and app_hash stays null even though the engine's reply carries a block hash.
  data = R"({"document":3,"height":2,"schema_state":{"book":{"count":3,)"
         R"("last_update_time":"2026-01-02T03:04:05.5+01:00"}},"size":0,"tx":4,"version":"1.0"})";
  auto ok = call(*h, &Handler::AppStatus, "GET", "/v1/app_status");
  EXPECT_EQ(ok.res.body,
            R"({"code":0,"message":"ok","data":{"size":0,"height":2,"tx":4,"document":3,)"
            R"("app_hash":null,"schema_state":{"book":{"count":3,)"
            R"("last_update_time":"2026-01-02T03:04:05.5+01:00"}}}})");
  EXPECT_THAT(engine.Requests().back().body, HasSubstr(R"("method":"abci_info")"));

  // No data at all has a message of its own instead of a JSON error.
  data = "";
  EXPECT_EQ(call(*h, &Handler::AppStatus, "GET", "/v1/app_status").res.body,
            R"({"code":500,"message":"appStatus is nil"})");
  data = R"({"height":"2"})";
  EXPECT_EQ(call(*h, &Handler::AppStatus, "GET", "/v1/app_status").res.body,
            R"({"code":500,"message":"json: cannot unmarshal string into Go struct field )"
            R"(State.height of type int64"})");

  // With an index, its progress follows the state's members; the lag to the millisecond.
  auto progress = progressAt(true, 9, 6, 2500ms);
  // Everything committed is now indexed, though only block 6 is searchable. The lag must be 0, as
  // it measures indexing and not searchability.
  progress->SetIndexed(9);
  auto indexed = handlerFor(engine.Address(), {.index_progress = progress});
  data = R"({"height":9,"tx":4})";
  EXPECT_EQ(call(*indexed, &Handler::AppStatus, "GET", "/v1/app_status").res.body,
            R"({"code":0,"message":"ok","data":{"size":0,"height":9,"tx":4,"document":0,)"
            R"("app_hash":null,"schema_state":{},"indexing":{"committed_height":9,)"
            R"("indexed_height":9,"searchable_height":6,"lag_seconds":0}}})");
  // Block 9 waits: the lag runs from when the node committed it.
  progress = progressAt(true, 9, 6, 2500ms);
  // Block 9 is left to index and was committed 2.5 seconds ago. The pattern accepts anything from
  // 2 up to 3 seconds, leaving half a second for the call.
  progress->SetIndexed(8);
  // Needs a new handler, because the previous one keeps the progress object it was given.
  indexed = handlerFor(engine.Address(), {.index_progress = progress});
  EXPECT_THAT(call(*indexed, &Handler::AppStatus, "GET", "/v1/app_status").res.body,
              ContainsRegex(R"("searchable_height":6,"lag_seconds":2\.[0-9]{1,3}}}}$)"));

  // An unreachable engine gives code 500 with the transport's error; the port differs between
  // runs, so only the start is compared.
  auto down = handlerFor(testing::ClosedAddress());
  EXPECT_THAT(call(*down, &Handler::AppStatus, "GET", "/v1/app_status").res.body,
              StartsWith(R"({"code":500,"message":"post failed: Post \"http://127.0.0.1:)"));
}

// Runs the real server with routing, settings and threads, to show that each path and method
// reaches its handler and that the settings are passed on.
TEST_F(ReadEndpointsTest, ServerRoutesReadEndpoints) {
  // Port 0 lets the system pick a free port, here and for the server below.
  ASSERT_TRUE(metrics::Start(metrics::Config{"127.0.0.1:0", "norvask", {}, {}}));
  FakeEngine engine;
  engine.answer = [](const std::string&) {
    return std::string(R"({"response":{"data":"{\"height\":7}"}})");
  };
  ASSERT_TRUE(db_->Set("_s:book", R"({"type":"record"})"));
  config::Config conf;
  conf.App.PublicLogPath = dir_ / "public.log";
  // In seconds, as the "1s" in the timeout message further down shows.
  conf.App.API.IndexWaitTimeout = 1;
  conf.Tendermint.TendermintAddress = engine.Address();
  // Blocks stamped as committed an hour from now: the lag reads 0 however long the requests
  // below take (searches hop to the search gate's threads and back).
  auto progress = progressAt(true, 7, 5, -1h);
  auto server = Server::New(conf, *db_, progress);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  // Run blocks until Stop, so it needs a thread of its own. The loop after it waits for the port
  // to become known before any address is built from it.
  std::thread serving([&] { EXPECT_TRUE((*server)->Run("127.0.0.1:0")); });
  while ((*server)->Port() == 0) std::this_thread::yield();
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->Port());

  EXPECT_EQ(testing::Fetch("GET", base + "/v1/list_schema").body,
            R"({"code":0,"message":"ok","data":{"book":{"type":"record"}}})");
  EXPECT_EQ(testing::Fetch("GET", base + "/v1/get_schema?schema_name=book").body,
            R"({"code":0,"message":"ok","data":{"type":"record"}})");
  // GET and POST /v1/search reach different handlers: only the complex one reads the body, and
  // each answers its own failure for an index no search may name.
  EXPECT_EQ(testing::Fetch("GET", base + "/v1/search?index=a,b", {}, R"({"index":"b"})").body,
            R"({"code":500,"message":"internal error: failed to call abci query.err=)"
            R"(invalid index name: a,b"})");
  // The valid index in the query string must be ignored and the invalid one in the body used,
  // which proves that the complex handler answered.
  EXPECT_EQ(testing::Fetch("POST", base + "/v1/search?index=b", {}, R"({"index":"a,b"})").body,
            R"({"code":500,"message":"internal error: failed to call abci query2"})");
  EXPECT_EQ(testing::Fetch("POST", base + "/v1/get_docs", {}, "{}").status, 400);
  EXPECT_EQ(testing::Fetch("GET", base + "/v1/app_status").body,
            R"({"code":0,"message":"ok","data":{"size":0,"height":7,"tx":0,"document":0,)"
            R"("app_hash":null,"schema_state":{},"indexing":{"committed_height":7,)"
            R"("indexed_height":5,"searchable_height":5,"lag_seconds":0}}})");
  // The path exists for GET alone; another method is answered as not found.
  EXPECT_EQ(testing::Fetch("POST", base + "/v1/app_status").status, 404);

  // The index progress and index_wait_timeout of the settings reach the reads.
  auto late = std::async(std::launch::async,
                         [&] { return testing::Fetch("GET", base + "/v1/search?fresh=1"); });
  // The request names no index, which would be refused if it ran. It waits all the same, so the
  // wait comes before the search is looked at.
  ASSERT_TRUE(WaitUntilWaiting(*progress));
  progress->ExpireWaits(IndexProgress::Clock::now() + 1h);
  // Height 7 was the one committed when the read arrived and 5 is indexed. The lag is 0 because
  // the commit time lies in the future.
  EXPECT_EQ(late.get().body,
            R"({"code":504,"message":"index not up to date after 1s: waiting for height 7, )"
            R"(indexed height 5, lag 0s"})");

  // A read still waiting when the server goes is dropped with it, its connection closed; the
  // end of its wait, later and on another thread, resumes nothing.
  auto dropped = std::async(std::launch::async, [&] {
    httpclient::HttpClient client;
    httpclient::HttpRequest req;
    req.method = "GET";
    req.url = base + "/v1/search?fresh=true";
    // Longer than the five seconds allowed below, so the request can finish in time only if the
    // server closes the connection, not by its own timeout.
    req.timeout = 30s;
    return client.Do(req);
  });
  // Makes sure the read is parked in the server before it is stopped.
  ASSERT_TRUE(WaitUntilWaiting(*progress));
  (*server)->Stop();
  // Run must have returned before the server object is destroyed, as the thread still uses it
  // until then.
  serving.join();
  server->reset();
  // Fatal because get() below would otherwise block until the client's own timeout.
  ASSERT_EQ(dropped.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(dropped.get().has_value());
  // The test still holds the progress, so the dropped read's wait can end after the server is
  // gone. Nothing of the destroyed server may be touched when it does.
  progress->ExpireWaits(IndexProgress::Clock::now() + 1h);
}

}  // namespace
}  // namespace norvask::api
