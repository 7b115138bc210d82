// The endpoint handlers of the API: the write endpoints, which turn a request into a transaction
// envelope and broadcast it to the consensus engine; the read endpoints, which search through the
// engine's ABCI query, fetch documents by id from the search cluster and read schemas from the
// store; and the chain proxy, which relays a request to the engine's RPC interface.
//
// Thread-safety: one Handler serves every request; its methods may run on many threads at once.
// It holds the RPC client (safe for concurrent calls), the store (safe for concurrent reads), the
// index progress (safe from any thread), the fresh reads waiting for the index (under their own
// lock) and nothing else that changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/index_progress.h"
#include "base/error.h"
#include "es/client.h"
#include "es/search.h"
#include "es/search_gate.h"
#include "httpclient/async_client.h"
#include "httpclient/origin_client.h"
#include "http/http.h"
#include "kvstore/kvstore.h"
#include "tmrpc/client.h"

namespace norvask::api {

// A request record that can become a transaction or query envelope.
class TxAction {
 public:
  virtual ~TxAction() = default;
  // The JSON text of the envelope body: the record with its JSON keys, raw values re-emitted
  // compact, <, > and & escaped in every string.
  virtual Result<std::string> GetTxBody() const = 0;
  virtual std::string GetType() const = 0;
};

struct CreateSchemaBody final : TxAction {
  std::string SchemaName;  // "schema_name", required
  std::string Data;        // "data": the exact JSON text, required (null counts as present)

  Result<std::string> GetTxBody() const override;
  std::string GetType() const override { return "schema"; }
};

struct PutDocBody final : TxAction {
  std::string SchemaName;  // "schema_name", optional
  std::string DocData;     // "doc_data": the exact JSON text, required

  Result<std::string> GetTxBody() const override;
  std::string GetType() const override { return "doc"; }
};

struct UpdateValidatorBody final : TxAction {
  std::string ValidatorPubKey;           // "validator_pub_key", required
  int64_t ValidatorPower = 0;            // "validator_power", optional
  int64_t SequenceID = 0;                // "seq", required (non-zero)
  std::optional<std::string> Signature;  // "signature", base64 in JSON; required (not null)

  Result<std::string> GetTxBody() const override;
  std::string GetType() const override { return "validator"; }
};

// The simple search, bound from the URL query string. Lists hold one entry per occurrence of
// their key and stay absent (null in the envelope) when the key is not given. `Fresh` is the
// reader's own and not part of the envelope.
struct V1SearchQuery final : TxAction {
  std::string Index;                                   // "index"
  std::string Query;                                   // "query"
  std::optional<std::vector<std::string>> QueryField;  // "query_field"
  std::optional<std::vector<std::string>> AggsField;   // "aggs_field"
  std::string OrderBy;                                 // "order_by"
  int64_t Limit = 0;                                   // "limit"; an empty value is 0
  int64_t Page = 0;                                    // "page"; an empty value is 0
  bool Fresh = false;  // "fresh": wait until the index holds every committed block

  // Keys are the field names: {"Index","Query","QueryField","AggsField","OrderBy","Limit","Page"}.
  Result<std::string> GetTxBody() const override;
  std::string GetType() const override { return "simple_search"; }
};

// The complex search, bound from a JSON body. Absent or null lists stay absent. `Fresh` is the
// reader's own and not part of the envelope.
struct V1ComplexSearchBody final : TxAction {
  std::string Index;                                   // "index"
  std::string Query;                                   // "query"
  std::optional<std::vector<es::Filter>> Filters;      // "filters"
  std::optional<std::vector<std::string>> QueryField;  // "query_field"
  std::optional<std::vector<std::string>> AggsField;   // "aggs_field"
  std::string OrderBy;                                 // "order_by"
  int64_t Limit = 0;                                   // "limit"
  int64_t Page = 0;                                    // "page"
  bool Fresh = false;  // "fresh": wait until the index holds every committed block

  // The same keys as the request, in this order, every one present.
  Result<std::string> GetTxBody() const override;
  std::string GetType() const override { return "complex_search"; }
};

// Go's "%v" of a pointer to each search record, as the search endpoints log them
// ("&{book  [title] [] ...}"); with `field_names`, its "%+v" ("&{Index:book Query: ...}").
std::string FormatV1SearchQuery(const V1SearchQuery& q);
std::string FormatV1ComplexSearchBody(const V1ComplexSearchBody& b, bool field_names);

// The fetch by id: "schema_name" (required), "doc_ids" (required: present and not null) and
// "fresh" (optional: wait until the index holds every committed block).
struct GetDocRequest {
  std::string SchemaName;
  std::vector<std::string> DocIDs;
  bool Fresh = false;
};

// The schema read, bound from the URL query string: "schema_name" (required).
struct ShowSchemaBody {
  std::string SchemaName;
};

// What one search may ask of the search cluster, each the setting of the same name. A search
// beyond any of them is refused while it is bound, with a message naming the setting, before
// anything is copied out of the request, built or sent.
struct SearchLimits {
  int64_t max_filters = 1024;  // search_max_filters: filters of one complex search
  // search_max_terms: entries of query_field, entries of aggs_field, and words of the keyword
  // (runs of ASCII letters and digits and of bytes beyond ASCII), each.
  int64_t max_terms = 1024;
  // search_max_window: hits one page may reach, the page size and from + size (after limit 0
  // becomes 10 and page 0 becomes 1); the cluster's own max_result_window by default.
  int64_t max_window = 10000;
};

// Binding of each record from a JSON body, its "required" rules included.
Result<CreateSchemaBody> BindCreateSchemaBody(std::string_view body);
Result<PutDocBody> BindPutDocBody(std::string_view body);
Result<UpdateValidatorBody> BindUpdateValidatorBody(std::string_view body);
Result<V1ComplexSearchBody> BindV1ComplexSearchBody(std::string_view body,
                                                    const SearchLimits& limits = {});
Result<GetDocRequest> BindGetDocRequest(std::string_view body);
// Binding from a raw (still escaped) URL query string; "fresh" is read as Go's strconv.ParseBool
// reads a value ("1", "t", "true", "TRUE", "True", "0", "f", "false", ...; empty is false).
Result<V1SearchQuery> BindV1SearchQuery(std::string_view raw_query,
                                        const SearchLimits& limits = {});
Result<ShowSchemaBody> BindShowSchemaBody(std::string_view raw_query);

// The key prefix of stored schemas, "_s:".
std::string GetListSchemaPrefix();

// The envelope {"type","creator","body"} of `action`, as compact JSON.
Result<std::string> makeTxBody(std::string_view creator, const TxAction& action);

class Handler {
 public:
  using SearchClientSource = std::function<Result<std::shared_ptr<es::Client>>()>;

  struct Options {
    std::chrono::milliseconds sync_deadline{1000};     // broadcast_tx_sync
    std::chrono::milliseconds commit_deadline{30000};  // broadcast_tx_commit
    std::chrono::milliseconds query_deadline{100000};  // abci_query, abci_info
    std::chrono::milliseconds proxy_timeout{60000};    // one chain-proxy call
    // Chain-proxy calls under way at once; later ones wait for a slot, at most proxy_timeout.
    size_t proxy_concurrency = 16;
    // Largest answer read from the engine or the search cluster for one call.
    size_t max_upstream_answer = 64 << 20;
    // Where fetches by id and searches get their search client; the process's shared client
    // when empty.
    SearchClientSource search_client = nullptr;
    // How far the search index has followed the ledger, for reads that ask for fresh results
    // and for the app status; none when the node keeps no index (a fresh read then waits for
    // nothing and the status leaves "indexing" out).
    std::shared_ptr<app::IndexProgress> index_progress = nullptr;
    // Longest wait of a fresh read for the index; beyond it the read is answered code 504.
    std::chrono::milliseconds index_wait_timeout{10000};
    // What one search may ask for; beyond it the request is answered 400.
    SearchLimits search_limits{};
    // Searches and fetches by id at the search cluster at once (search_concurrency); one that
    // finds every slot taken waits at most search_queue_timeout, then is answered 503 with
    // Retry-After.
    size_t search_concurrency = 8;
    std::chrono::milliseconds search_queue_timeout{10000};
    // The engine's limits on a transaction and on the request that carries it
    // (chain_max_tx_bytes, chain_max_body_bytes): a write past either is answered 413 unsent.
    size_t max_tx_bytes = 1048576;
    size_t max_rpc_body_bytes = 1000000;
  };

  // A handler whose RPC client and chain proxy reach the engine at `tendermint_address` and
  // whose schema reads go to `db`, which must outlive it. Fails when the RPC client cannot be
  // made for that address.
  static Result<std::unique_ptr<Handler>> New(std::string_view tendermint_address,
                                              kvstore::DB& db);
  static Result<std::unique_ptr<Handler>> New(std::string_view tendermint_address,
                                              kvstore::DB& db, Options options);

  void CreateSchema(http::Context& c);
  void PutDoc(http::Context& c);
  void UpdateValidator(http::Context& c);
  // The three reads of the search index. Asked for fresh results ("fresh" true), each first
  // waits, holding no thread, until every block committed when the request came is searchable,
  // at most index_wait_timeout; past it the answer is code 504 naming the heights and the lag.
  //
  // GET /v1/search: the simple search, through the engine's ABCI query.
  void V1Search(http::Context& c);
  // POST /v1/search: the complex search, through the engine's ABCI query.
  void V1ComplexSearch(http::Context& c);
  // POST /v1/get_docs: documents of one schema by id, from the search cluster.
  void GetDocs(http::Context& c);
  // GET /v1/get_schema: one stored schema.
  void GetSchema(http::Context& c);
  // GET /v1/list_schema: every stored schema by name.
  void ListSchema(http::Context& c);
  // GET /v1/app_status: the chain state as the application's Info reports it, and with an
  // index, "indexing": its committed, indexed and searchable heights and its lag in seconds.
  void AppStatus(http::Context& c);
  // /v1/chain/<name>: relays the request, from the slash before <name> on, to the engine.
  void Chain(http::Context& c);

  // Sends `method` with a copy of every end-to-end header of `in` (none of the hop-by-hop ones)
  // and `body` to `url` (http::UpstreamURL), within `timeout`, following redirects only on the
  // engine's own origin; `done` gets the answer whatever its status. `hold` counts the answer's
  // bytes as they are read (http::Context::Holder). Holds no thread while it waits.
  void RequestTendermint(const http::Request& in, std::string_view method, std::string url,
                         std::string body, std::chrono::milliseconds timeout,
                         std::function<bool(uint64_t)> hold,
                         std::function<void(httpclient::AsyncOutcome)> done);

  // Relays the chain proxy's requests on `loop`, the loop the requests themselves run on,
  // instead of on the upstream client's own thread. Called before the first request, if at all.
  void UseEventLoop(boost::asio::io_context& loop);

  // Stops every upstream call under way and drops the fresh reads still waiting for the index;
  // their requests are answered no more. Called before the server that runs the requests goes.
  void Shutdown();

 private:
  Handler(std::unique_ptr<tmrpc::Client> client, std::string address, kvstore::DB& db,
          Options options)
      : client_(std::move(client)),
        tendermint_address_(std::move(address)),
        db_(db),
        options_(std::move(options)),
        gate_(newProxyGate(options_.proxy_concurrency)) {}

  // The chain proxy's slots and the calls waiting for one (chain.cc).
  struct proxyGate;
  static std::shared_ptr<proxyGate> newProxyGate(size_t most);
  // Drops the calls still waiting for a slot; later ones are answered 503 at once.
  void stopProxyGate();
  // Relays a chain-proxy call that holds a slot; the slot is given on once the engine answered.
  void relay(http::Context& c, std::string url);

  // The abci_query round trip both searches share; `complex` selects the complex search's
  // messages, `fresh` waits for the index first (whenVisible). The search then waits for a
  // search slot (admitSearch); everything that grows with the request or its answer runs off
  // the event loop, `prepare` first: it prints what the request prints, sets what the envelope
  // needs and gives the request's text for the failure log.
  void search(http::Context& c, std::string creator, std::shared_ptr<const TxAction> action,
              std::function<std::string()> prepare, bool complex, bool fresh);

  // Runs `then` on the request: at once unless `fresh`; else once every block committed by now
  // is searchable, or answers code 504 when index_wait_timeout passes first.
  void whenVisible(http::Context& c, bool fresh, http::Continuation then);
  // While the node restores a snapshot it holds no verified ledger: answers so and returns true.
  bool answeredRestoring(http::Context& c) const;
  // Suspends the request until it holds one of the search slots, then runs `job` on one of the
  // search gate's threads with the request's Resume and the slot, which the search lets go once
  // the cluster has answered. Answers 503 with Retry-After when no slot frees within
  // search_queue_timeout.
  void admitSearch(http::Context& c,
                   std::function<void(http::Resume, es::SearchGate::Slot)> job);

  // The suspended requests of fresh reads, by number, until their wait ends. A wait's end may
  // come on the indexer's thread at any time; it resumes the request under `mu`, so that once
  // Shutdown has dropped them no request is resumed into a server that is gone.
  struct visibleWaits {
    std::mutex mu;
    bool stopped = false;                 // guarded by mu
    uint64_t next = 0;                    // guarded by mu
    std::map<uint64_t, http::Resume> by;  // guarded by mu
  };

  // Broadcasts `tx` with `method` and suspends the request until the engine answers; then
  // `answer` runs with the result's JSON text or the call's error. A call whose deadline passed
  // after the whole transaction went out is answered here instead: its outcome is unknown
  // (code 504, with the hash to look it up), as it may still commit.
  void broadcast(http::Context& c, std::string tx, std::string_view method,
                 std::chrono::milliseconds deadline,
                 std::function<void(http::Context&, Result<std::string>)> answer);

  const std::unique_ptr<tmrpc::Client> client_;
  const std::string tendermint_address_;
  // The chain proxy's client on the server's loop, when the engine's address is plain http.
  std::unique_ptr<httpclient::OriginClient> proxy_;
  kvstore::DB& db_;
  const Options options_;
  const std::shared_ptr<visibleWaits> waits_ = std::make_shared<visibleWaits>();
  // Searches and fetches by id reach the cluster through a client of their own, whose thread
  // also decodes their answers, away from the engine's calls. The search gate is declared after
  // it so that it stops first: no job of it is left using the client.
  const std::unique_ptr<httpclient::AsyncClient> search_http_ =
      std::make_unique<httpclient::AsyncClient>();
  const std::unique_ptr<es::SearchGate> searches_ = std::make_unique<es::SearchGate>(
      es::SearchGate::Options{options_.search_concurrency, options_.search_queue_timeout, 2});
  const std::shared_ptr<proxyGate> gate_;
  // The loop the chain proxy's waits are timed on, once UseEventLoop has named it.
  boost::asio::io_context* loop_ = nullptr;
};

// The answer to a write whose outcome is unknown: the message names the hash (upper-case hex)
// and where to look the transaction up.
std::string UnknownOutcomeMessage(std::string_view hash_hex, std::chrono::milliseconds waited);

// The answer to a fresh read whose wait for the index ran out: the time waited, the height
// waited for, the indexed height and the lag in seconds.
std::string IndexNotVisibleMessage(std::chrono::milliseconds waited, int64_t height,
                                   int64_t indexed, double lag_seconds);

}  // namespace norvask::api
