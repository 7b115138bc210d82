// The node's configuration: the record, its TOML file and the process-wide current value.
//
// Thread-safety: `Init` runs once during start-up before other threads exist; `Get` may then be
// called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvask::config {

struct TendermintConfig {
  std::string APPAddress;         // app_addr: where the ABCI server listens, protocol://address
  std::string APPTransport;       // app_transport: "socket" or "grpc"
  std::string TendermintAddress;  // tendermint_addr: base URL of the consensus node's RPC
};

// Limits of the HTTP API, each a key of [app]; absent in a file, the default here. Every number
// is checked against its range when the file is read (CheckAPILimits).
struct APILimits {
  int64_t MaxConnections = 4096;                // api_max_connections
  int64_t HeaderTimeout = 20;                   // api_header_timeout, seconds
  int64_t BodyTimeout = 60;                     // api_body_timeout, seconds
  int64_t IdleTimeout = 60;                     // api_idle_timeout, seconds
  int64_t MaxBodySize = 16 << 20;               // api_max_body_size, bytes
  // api_memory_budget, bytes: what all clients together may make the server hold (heads,
  // bodies as received, answers not yet written). The older key api_body_bytes_in_flight is
  // read as this one when this one is absent.
  int64_t MemoryBudget = 256LL << 20;
  int64_t AddressShare = 25;                    // api_address_share, percent
  int64_t MinBodyRate = 1024;                   // api_min_body_rate, bytes per second; 0: off
  int64_t BodyRateGrace = 10;                   // api_body_rate_grace, seconds
  int64_t ChainProxyTimeout = 60;               // chain_proxy_timeout, seconds
  int64_t ChainProxyConcurrency = 16;           // chain_proxy_concurrency, calls under way
  int64_t MaxUpstreamAnswer = 64 << 20;         // api_max_upstream_answer, bytes
  int64_t MaxChunkLine = 4096;                  // api_max_chunk_line, bytes
  int64_t MaxTrailerSize = 8192;                // api_max_trailer_size, bytes
  // index_wait_timeout, seconds: how long a read that asks for fresh results waits for the
  // search index to catch up with the ledger.
  int64_t IndexWaitTimeout = 10;
  // What one search may ask of the search cluster (more is answered 400): filters of a complex
  // search; entries of query_field, of aggs_field and words of the keyword, each; hits one page
  // may reach (page size, and from + size).
  int64_t SearchMaxFilters = 1024;              // search_max_filters
  int64_t SearchMaxTerms = 1024;                // search_max_terms
  int64_t SearchMaxWindow = 10000;              // search_max_window, hits
  // Searches and fetches by id at the search cluster at once, and how long one waits for its
  // turn before it is answered 503 with Retry-After.
  int64_t SearchConcurrency = 8;                // search_concurrency
  int64_t SearchQueueTimeout = 10;              // search_queue_timeout, seconds; 0: no wait
  // What the consensus engine takes, mirrored so that a write it would refuse is answered 413
  // before it is sent: its [mempool] max_tx_bytes (the transaction) and its [rpc] max_body_bytes
  // (the request that carries the transaction, base64 in JSON).
  int64_t ChainMaxTxBytes = 1048576;            // chain_max_tx_bytes
  int64_t ChainMaxBodyBytes = 1000000;          // chain_max_body_bytes
};

// Checks each limit against its range; the error names the key:
// "app.api_idle_timeout = 0 is out of range [1, 3600]".
Status CheckAPILimits(const APILimits& l);

inline constexpr int64_t kDefaultSnapshotInterval = 1000;
inline constexpr int64_t kMaxSnapshotInterval = 1'000'000'000;
inline constexpr int64_t kDefaultSnapshotKeepRecent = 2;
inline constexpr int64_t kMaxSnapshotKeepRecent = 100;
inline constexpr int64_t kDefaultSnapshotServeHold = 600;
inline constexpr int64_t kMaxSnapshotServeHold = 86'400;
inline constexpr int64_t kDefaultDBMinFreeBytes = int64_t{256} << 20;
inline constexpr int64_t kDefaultSnapshotRestoreMargin = int64_t{512} << 20;
inline constexpr int64_t kMaxSnapshotRestoreMargin = int64_t{1} << 50;
// The engine's gRPC client refuses a message over 4 MiB and then stops itself.
inline constexpr int64_t kMaxABCIResponseBytes = 4 << 20;
inline constexpr int64_t kMinABCIResponseBytes = (1 << 20) + (64 << 10);
inline constexpr int64_t kDefaultABCIResponseBytes = 4'000'000;

struct AppConfig {
  std::string APIServerAddress;  // api_server_addr
  std::string LogLevel;          // log_level
  std::string LogPath;           // log_path (environment references expanded on use)
  std::string PublicLogPath;     // public_log_path (expanded on use)
  std::string DBPath;            // db_path (expanded on use)
  std::string IndexMode;         // index_mode: "es" turns the search index on
  std::string PromAddress;       // prom_addr
  // validator_admin_pub_key: base64 of the Ed25519 key whose holder may change validators.
  // Absent or empty in a file, the built-in kDefaultValidatorAdminPubKey.
  std::string ValidatorAdminPubKey;
  // index_check_interval: seconds between two measurements of how far the search index lags
  // behind the store; 0 turns them off. Absent in a file, kDefaultIndexCheckInterval.
  int64_t IndexCheckInterval = 0;
  // snapshot_interval: blocks between two snapshots of the ledger for state sync, taken only on
  // a network whose genesis chose a state hash; 0 turns them off.
  int64_t SnapshotInterval = kDefaultSnapshotInterval;
  // snapshot_keep_recent: how many of the newest snapshots are kept on disk.
  int64_t SnapshotKeepRecent = kDefaultSnapshotKeepRecent;
  // snapshot_serve_hold: seconds a snapshot is kept after a peer last asked for one of its
  // chunks, whatever snapshot_keep_recent says, so that a join in progress can finish.
  int64_t SnapshotServeHold = kDefaultSnapshotServeHold;
  // snapshot_restore_margin: bytes of disk that must stay free beyond a snapshot's declared size
  // for this node to accept restoring it.
  int64_t SnapshotRestoreMargin = kDefaultSnapshotRestoreMargin;
  // abci_max_response_bytes: the largest answer either ABCI transport sends; a larger one is
  // replaced by an error answer (the consensus engine stops itself on an answer it refuses).
  int64_t ABCIMaxResponseBytes = kDefaultABCIResponseBytes;
  // db_min_free_bytes: the store takes no write while fewer bytes are free on its file system
  // (0: no check); a Commit that cannot write stops the node (status 2).
  int64_t DBMinFreeBytes = kDefaultDBMinFreeBytes;
  // mempool_size, mempool_max_txs_bytes: CheckTx admits a new transaction only while those it
  // admitted and the consensus engine still holds stay within both (see app::MempoolGate). Each
  // at most the engine's [mempool] size and max_txs_bytes, whose defaults they share.
  int64_t MempoolSize = 5000;
  int64_t MempoolMaxTxsBytes = int64_t{1} << 30;
  APILimits API;
};

struct ESConfig {
  std::vector<std::string> Hosts;  // hosts
  int64_t RetryTimes = 0;          // retry_times
  int64_t RetryInterval = 0;       // retry_interval, milliseconds
  int64_t TimeOut = 0;             // time_out, milliseconds; 0 means none
  bool ShowInfoLog = false;        // show_info_log
  bool ShowTraceLog = false;       // show_trace_log
  bool EnableGzip = false;         // enable_gzip
};

struct Config {
  TendermintConfig Tendermint;
  AppConfig App;
  ESConfig ES;
};

// Bounds of the numeric [es] settings, checked when a file is decoded. Beyond them a setting is
// a mistake rather than a choice: a hundred attempts a minute apart already stall a commit for
// over an hour and a half.
inline constexpr int64_t kMaxRetryTimes = 100;
inline constexpr int64_t kMaxRetryIntervalMs = 60'000;  // one minute
inline constexpr int64_t kMaxTimeOutMs = 3'600'000;     // one hour

// Checks the numeric settings of the search cluster client: each within [0, its bound]. The
// error names the key: "es.retry_times = -1 is out of range [0, 100]".
Status CheckESNumbers(int64_t retry_times, int64_t retry_interval, int64_t time_out);

// Largest configuration file read; anything bigger is not a configuration file.
inline constexpr int64_t kMaxFileSize = 16 << 20;

// The built-in validator administrator key. Nobody holds its private half: a node that keeps it
// accepts no validator change until its operator sets a key of their own.
inline constexpr std::string_view kDefaultValidatorAdminPubKey =
    "gfEOm7W2ZR9z0ORqWam9ykituU0ehwlW3KRYNw2TM34=";

inline constexpr int64_t kDefaultIndexCheckInterval = 60;
// A day: a longer interval is a mistake rather than a choice.
inline constexpr int64_t kMaxIndexCheckInterval = 86'400;

// The default path, before environment expansion.
inline constexpr std::string_view kDefaultPath = "$HOME/.norvask/config.toml";

// The built-in defaults, used only when no file exists at the default path.
Config Defaults();

// Loads the file at `path` (empty: the default path) and makes it the current configuration.
// A missing file at the default path writes the defaults there and uses them. Only a regular
// file of at most kMaxFileSize bytes is read: a device, a pipe or a folder is refused at once
// rather than read without end or waited on.
Result<Config> Init(std::string_view path);

// A copy of the current configuration; aborts with "config not init" when none was stored.
Config Get();

// Writes the defaults to the default path (parents created 0755, file 0666 before umask).
Status writeDefaultConfig();

// The TOML text of a configuration in the layout of the default file.
std::string EncodeTOML(const Config& c);

// Decodes TOML text and checks the numeric [es] settings; `path` names the source in error
// messages.
Result<Config> DecodeTOML(std::string_view text, std::string_view path);

// Go's "%+v" rendering of the record: every field with its name and value.
std::string FormatPlusV(const Config& c);

}  // namespace norvask::config
