// The node's way into the search cluster: settings, the connected cluster client with its node
// rotation, retries and gzip bodies, the shared client of the process, and the index operations
// (housekeeping, existence, creation, bulk indexing).
//
// Thread-safety: a Client is set up by Init before it is shared; afterwards every operation is
// const and may run from any number of threads at once. ESClient is immutable apart from its
// node bookkeeping, which is atomic. The shared client is created once per process under a
// one-time guard.
#pragma once

#include <atomic>
#include <optional>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "es/response.h"
#include "es/search.h"
#include "httpclient/async_client.h"
#include "httpclient/http_client.h"

namespace norvask::es {

using httpclient::GzipCompress;
using httpclient::HttpClient;
using httpclient::HttpRequest;
using httpclient::HttpResponse;
using httpclient::StatusText;

// Settings of one client. A value-initialised record holds the built-in settings: 127.0.0.1:9200,
// 2 attempts 5 ms apart, a 15 s limit, gzip on, no logs. The numbers have the types of the
// configuration file's settings and are checked against the same bounds (config::CheckESNumbers)
// by Init.
struct Config {
  // Used for every request to the cluster; Init creates one when absent and stores it here.
  std::shared_ptr<es::HttpClient> HttpClient;
  // A request that got no HTTP answer is attempted at most max(1, RetryTimes) times,
  // RetryInterval milliseconds apart. HTTP error statuses are answers and never retried.
  int64_t RetryTimes = 2;
  int64_t RetryInterval = 5;  // milliseconds
  int64_t TimeOut = 15000;    // whole-request limit in milliseconds; 0 is none
  // Cluster nodes. A bare IPv4 "a.b.c.d:port" gets "http://"; anything else is used as given,
  // so host names and https addresses carry their own scheme.
  std::vector<std::string> Hosts{"127.0.0.1:9200"};
  bool IsOpenInfoLog = false;   // one info line per request
  bool IsOpenTraceLog = false;  // request and response dumps at debug level
  bool IsSetGzip = true;        // gzip request bodies
};

// The built-in settings, Config{}.
Config DefaultConfig();

// The cluster client's diagnostics, routed into the process log at a fixed level.
class ClientLogger {
 public:
  virtual ~ClientLogger() = default;
  virtual void Print(std::string_view line) const = 0;

  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    Print(fmt::format(f, std::forward<A>(a)...));
  }
};
// Per-request lines (method, URL, status, duration): info level.
struct InfoLogger final : ClientLogger {
  void Print(std::string_view line) const override;
};
// Failed attempts and nodes given up on: error level.
struct ErrorLogger final : ClientLogger {
  void Print(std::string_view line) const override;
};
// Full request and response dumps: debug level.
struct TraceLogger final : ClientLogger {
  void Print(std::string_view line) const override;
};

// One request to the cluster.
struct ESRequest {
  std::string Method;
  std::string Path;  // already escaped, beginning with "/"
  std::vector<std::pair<std::string, std::string>> Params;  // URL parameters, escaped when sent
  std::string_view Body;
  std::string_view ContentType = "application/json";
};

struct ESResponse {
  int StatusCode = 0;
  std::string Body;
};

// The connected cluster client: sends requests to the nodes in turn, skipping nodes whose last
// attempt got no answer until every node has failed, and retries attempts that got no answer.
// What an answer read without holding a thread may cost: at most `max_answer` bytes (0: no
// limit), and each step of its reading counted by `hold` (the bytes read so far; false: no room,
// and the request ends with HeldBackText). Empty `hold`: never refused.
struct AnswerBound {
  AnswerBound(size_t max = 0, std::function<bool(uint64_t)> counted = {})  // NOLINT: implicit
      : max_answer(max), hold(std::move(counted)) {}
  size_t max_answer;
  std::function<bool(uint64_t)> hold;
};

// The error of a request whose answer the caller's hold refused room for.
inline constexpr std::string_view HeldBackText =
    "the node holds too much for its clients now: try again later";

class ESClient {
 public:
  struct Options {
    std::vector<std::string> URLs;
    std::shared_ptr<es::HttpClient> Http;
    std::shared_ptr<const ClientLogger> ErrorLog;
    std::shared_ptr<const ClientLogger> InfoLog;   // may be null
    std::shared_ptr<const ClientLogger> TraceLog;  // may be null
    bool Gzip = false;
    // A request that got no answer is attempted up to max(1, Attempts) times, RetryInterval
    // apart.
    int64_t Attempts = 1;
    std::chrono::milliseconds RetryInterval{0};
  };

  // Checks the URLs (http or https, with a host); sends nothing.
  static Result<std::shared_ptr<ESClient>> New(Options opts);

  // An HTTP answer of any status is a success here; the error is for requests that got none.
  Result<ESResponse> PerformRequest(const ESRequest& req) const;

  // The same without holding the calling thread: the attempts, the pauses between them and the
  // node rotation of PerformRequest, on `http`'s thread, where `done` runs. `body` replaces
  // req.Body; answers past `bound` fail (see AnswerBound).
  static void PerformRequestAsync(std::shared_ptr<const ESClient> self, ESRequest req,
                                  std::string body, httpclient::AsyncClient& http,
                                  AnswerBound bound,
                                  std::function<void(Result<ESResponse>)> done);

  const std::vector<std::string>& URLs() const { return opts_.URLs; }

 private:
  struct Node {
    std::string url;
    std::atomic<bool> dead{false};
  };

  explicit ESClient(Options opts);
  Node& pickNode() const;

  const Options opts_;
  std::vector<std::unique_ptr<Node>> nodes_;
  mutable std::atomic<uint64_t> next_{0};
};

// Document id to document JSON text, for one bulk request.
using Documents = std::map<std::string, std::string>;

// What the cluster did with one document of a bulk request.
struct BulkOutcome {
  bool ok = true;
  std::string reason;  // why it was refused
};

// One document of a versioned bulk request: its id, its external_gte version and its JSON.
struct VersionedDocument {
  std::string ID;
  int64_t Version = 0;
  std::string JSON;
};

// What became of one document of a bulk request.
enum class ItemFate {
  Indexed,   // taken
  UpToDate,  // version conflict: the index holds this version or a later one
  Refused,   // refused for good (mapping conflict, bad document, ...)
  Retry,     // refused for now (the cluster was busy or failing: 429 or 5xx)
};
ItemFate ClassifyBulkItem(const BulkItemResult& item);

// The answer to a versioned bulk request, or why the request as a whole failed.
struct VersionedBulk {
  std::optional<Error> Failure;
  // The failure may pass: no answer, 429 or 5xx. Otherwise the request itself was refused (a
  // 4xx: one of its documents makes the whole request invalid).
  bool Transient = false;
  BulkResponse Answer;
};

class Client {
 public:
  // The settings record is shared: Init stores the HTTP client it creates in it.
  explicit Client(std::shared_ptr<Config> conf) : conf_(std::move(conf)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Builds the connected client from the settings. Contacts no node: an unreachable cluster
  // shows on the first request.
  Status Init();

  // The connected client, or the error that Init has not succeeded.
  Result<std::shared_ptr<const ESClient>> GetClient() const;

  const std::shared_ptr<Config>& Conf() const { return conf_; }

  // GET host + "/" straight through the HTTP client (no rotation, no retries). A host that does
  // not begin with "http" gets "http://". An HTTP error status is an error.
  struct PingReply {
    PingResult Info;
    int StatusCode = 0;
  };
  Result<PingReply> Ping(std::string_view host) const;

  // Housekeeping; results and errors are discarded.
  void Refresh(std::string_view index) const;
  void Flush(std::string_view index) const;
  void ForceMerge(std::string_view index) const;

  // HEAD /{index}: 200 is true, 404 false, anything else an error (logged).
  Result<bool> CheckIndexExists(std::string_view schemaName) const;
  // PUT /{index} with `mapping` as the body, byte for byte; the acknowledged flag. A failure,
  // also an index that exists already, is logged and returned.
  Result<bool> CreateIndex(std::string_view indexName, std::string_view mapping) const;
  // One bulk request of "index" actions, versioned by wall-clock nanoseconds (never going
  // backwards within the process) so that an older write never replaces a newer one. Per id:
  // whether the cluster took the document, and its reason when it refused it (an error object
  // or a status of 400 or more).
  // An empty batch sends nothing. When the request as a whole fails the index is refreshed and
  // flushed and the error returned.
  Result<std::map<std::string, BulkOutcome>> InsertBatchDocument(std::string_view schemaName,
                                                                 const Documents& docs) const;
  // One bulk request of "index" actions into `index`, each document with its own version of
  // type external_gte, in the order given. Sends nothing for no documents.
  VersionedBulk IndexVersioned(std::string_view index,
                               const std::vector<VersionedDocument>& docs) const;

  // Searches (es/search.h). Every index name is checked with ValidIndexName first: one that is
  // not valid is refused with "invalid index name: <name>" and nothing is sent.
  //
  // One bool query. A missing index whose cluster reason is exactly "no such index" gives no
  // response and no error; any other failure the error "err=<error>".
  Result<std::optional<SearchResult>> BoolQueryDocument(BoolQueryClause clause) const;
  // Several bool queries in one multi-search request, responses in clause order.
  Result<std::vector<SearchResult>> MultiBoolQueryDocument(
      const std::vector<BoolQueryClause>& clauses) const;
  // Documents of one index by id; asks for as many hits as there are ids (at most kMaxIDs).
  Result<SearchResult> IDQueryDocument(const IDQueryClause& clause) const;
  // The same through `http` without holding the calling thread; `done` runs on its thread.
  void IDQueryDocumentAsync(const IDQueryClause& clause, httpclient::AsyncClient& http,
                            AnswerBound bound,
                            std::function<void(Result<SearchResult>)> done) const;
  // Keyword search with highlighting, term facets (5 buckets each) and a descending sort.
  Result<SearchResult> V1Search(std::string_view index, const std::vector<std::string>& fields,
                                std::string_view keyword, int64_t offset, int64_t limit,
                                std::string_view orderBy,
                                const std::vector<std::string>& aggs) const;
  // Either search through `http` without holding the calling thread; `done` runs on its thread.
  struct KeywordSearchArgs {
    std::string Index;
    std::vector<std::string> Fields;
    std::string Keyword;
    int64_t Offset = 0;
    int64_t Limit = 0;
    std::string OrderBy;
    std::vector<std::string> Aggs;
    std::optional<std::vector<Filter>> Filters;  // present: V1AdvanceSearch, else V1Search
  };
  void KeywordSearchAsync(const KeywordSearchArgs& args, httpclient::AsyncClient& http,
                          AnswerBound bound,
                          std::function<void(Result<SearchResult>)> done) const;
  // The same, narrowed by `filters`: values of one field widen (OR), fields narrow (AND).
  Result<SearchResult> V1AdvanceSearch(std::string_view index,
                                       const std::vector<std::string>& fields,
                                       std::string_view keyword, int64_t offset, int64_t limit,
                                       std::string_view orderBy,
                                       const std::vector<std::string>& aggs,
                                       const std::vector<Filter>& filters) const;

 private:
  void housekeeping(std::string_view index, std::string_view action,
                    std::vector<std::pair<std::string, std::string>> params) const;

  std::shared_ptr<Config> conf_;
  std::shared_ptr<const ESClient> client_;  // set by a successful Init, before sharing
};

std::shared_ptr<Client> NewClient(Config conf);
std::shared_ptr<Client> NewClient(std::shared_ptr<Config> conf);

// The first call of the process (either form) creates the shared client from `conf`, or from
// DefaultConfig() when none is given, runs its Init and keeps it whether Init succeeded or not;
// it returns that client, or Init's error. Concurrent first callers wait for it. Every later call
// returns a null client and no error.
Result<std::shared_ptr<Client>> InitClient();
Result<std::shared_ptr<Client>> InitClient(const Config& conf);
// The shared client, created from DefaultConfig() when nothing has created it yet; the error of
// that creation. A shared client whose first Init failed is handed out without error.
Result<std::shared_ptr<Client>> GetClient();

// Host list rules (exposed for tests).
bool checkIP(std::string_view host);
std::vector<std::string> hostURLs(const std::vector<std::string>& hosts);

// One path segment, percent-encoded so that "/", "?", "#" and the like stay inside it.
std::string PathEscape(std::string_view segment);
// The NDJSON body of a bulk request of "index" actions, each with its own external_gte version.
std::string BuildVersionedBulkBody(std::string_view index,
                                   const std::vector<VersionedDocument>& docs);

// "/" + escaped index + suffix, e.g. IndexPath("book", "/_refresh").
std::string IndexPath(std::string_view index, std::string_view suffix = {});

// The error for an HTTP error answer, carrying the cluster's error type and reason when the
// body has them.
Error StatusError(const ESResponse& resp);

// The NDJSON body of a bulk request indexing `docs` into `index` (exposed for benchmarks).
std::string BuildBulkBody(std::string_view index, const Documents& docs);

}  // namespace norvask::es
