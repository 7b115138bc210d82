/*
 * Turns a TOML file into the settings record the process runs with, and writes a file of defaults
 * when the default path has none. Init picks the path, reads the text with readConfigFile, passes
 * it to DecodeTOML and stores the result with setCurrent; Get then copies it out under the same
 * mutex. Decoding starts from the record's member initialisers, fills it table by table through
 * tableReader and checks number ranges last. EncodeTOML and DecodeTOML share their key names, so a
 * new setting belongs in both. Get ends the process if nothing was stored, so Init has to run
 * first.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <toml++/toml.h>

#include "base/fs.h"
#include "base/gotext.h"
#include "base/net.h"

namespace norvask::config {
namespace {

// Held just long enough to swap the pointer in setCurrent or to copy the record out in Get; no
// file work happens under it.
std::mutex currentMu;
std::shared_ptr<const Config> current;  // guarded by currentMu

void setCurrent(const Config& c) {
  // The copy is made before the lock is taken, so a concurrent Get waits for a pointer move and
  // not for the copying of strings and vectors. The stored record is const: a change of settings
  // replaces the whole record and never edits it in place.
  auto next = std::make_shared<const Config>(c);
  std::lock_guard lock(currentMu);
  current = std::move(next);
}

// The whole text of a configuration file, read only when it is a regular file of at most
// kMaxFileSize bytes. The checks are made on the open descriptor, so a path swapped for a pipe
// after the caller looked at it is refused too; O_NONBLOCK keeps the open of a pipe from waiting
// for a writer.
Result<std::string> readConfigFile(const std::string& path) {
  // O_NOCTTY keeps a terminal named as the path from becoming the controlling terminal of the
  // process, and O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // Closes the descriptor on every return below, the error returns included. The message for a
  // failed call is built from errno before this destructor runs, so close cannot change the
  // reported cause.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  // Opening a folder for reading succeeds on POSIX systems, so it has to be refused here. EISDIR
  // is the error a read of it would give, which keeps the message in the usual form.
  if (S_ISDIR(st.st_mode)) return Fail(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("read {}: not a regular file", path));
  auto tooLarge = [&] {
    return Fail(fmt::format("read {}: file larger than {} bytes", path, kMaxFileSize));
  };
  // Refuses by the reported size before any memory is taken. This is only the first test, since
  // the size can change while the file is being read.
  if (st.st_size > kMaxFileSize) return tooLarge();
  std::string text;
  // The spare byte lets an unchanged file end without growing the buffer: for 100 bytes the buffer
  // is 101, the first full read leaves one byte of room, and the next read returns 0. It also
  // gives an empty file a buffer of 1, so the doubling below never starts from 0.
  text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t done = 0;
  for (;;) {
    // The file may have grown since fstat: read on, up to one byte past the limit.
    if (done == text.size()) {
      // The buffer never grows past kMaxFileSize + 1, so a full buffer above the limit means that
      // one byte too many was really read.
      if (text.size() > static_cast<size_t>(kMaxFileSize)) return tooLarge();
      // Doubling keeps the number of copies small for a growing file, and the cap leaves exactly
      // one byte beyond the limit to detect an oversized file.
      text.resize(std::min(text.size() * 2, static_cast<size_t>(kMaxFileSize) + 1));
    }
    // The growth step above guarantees at least one byte of room here. A request for zero bytes
    // would return 0 and be mistaken for the end of the file.
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so the same read is tried again
      // with the position unchanged.
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done > static_cast<size_t>(kMaxFileSize)) return tooLarge();
  // Cuts off the unused tail, including the spare byte, so the parser sees only bytes that came
  // from the file.
  text.resize(done);
  return text;
}

// A basic TOML string with the escapes TOML requires.
std::string tomlQuote(std::string_view s) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those of a multi-byte UTF-8 character, 0x80 and up,
  // compare above 0x20 and are copied unchanged. As negative signed values they would be escaped
  // as control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Gives the kind names used in error messages, so a user reads "float" or "datetime" and not a
// library enumerator.
std::string typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "none";
  }
}

// The position comes from the parsed node itself, so messages about a wrong kind can point into
// the text after parsing has finished.
std::string where(const toml::node& n) {
  const auto& src = n.source();
  return fmt::format("line {} column {}", src.begin.line, src.begin.column);
}

// Decoding of one table into a record: each known key is checked for its kind.
class tableReader {
 public:
  // A null table stands for a section absent from the file: each lookup then finds nothing and the
  // fields keep their values. The pointer is borrowed, so the parsed root must outlive the reader.
  tableReader(const toml::table* t, std::string name) : t_(t), name_(std::move(name)) {}

  // An absent key is a success that leaves out untouched, which is how preset values survive; the
  // other readers below follow the same rule. value_exact does no conversion, so log_level = 5 is
  // an error and not the text "5".
  Status str(std::string_view key, std::string& out) {
    const toml::node* n = find(key);
    if (!n) return {};
    if (auto v = n->value_exact<std::string>()) {
      out = *v;
      return {};
    }
    return wrong(key, *n, "string");
  }
  // Only a TOML integer is taken: 10.0 is refused as a float and "10" as a string. Ranges are not
  // looked at here but after all keys have been read.
  Status integer(std::string_view key, int64_t& out) {
    const toml::node* n = find(key);
    if (!n) return {};
    if (auto v = n->value_exact<int64_t>()) {
      out = *v;
      return {};
    }
    return wrong(key, *n, "integer");
  }
  // Only true and false are taken; 0 and 1 are integers in TOML and give an error.
  Status boolean(std::string_view key, bool& out) {
    const toml::node* n = find(key);
    if (!n) return {};
    if (auto v = n->value_exact<bool>()) {
      out = *v;
      return {};
    }
    return wrong(key, *n, "boolean");
  }
  Status strings(std::string_view key, std::vector<std::string>& out) {
    const toml::node* n = find(key);
    if (!n) return {};
    const toml::array* arr = n->as_array();
    if (!arr) return wrong(key, *n, "array of strings");
    // Elements are gathered aside first, so an error halfway leaves out as it was. On success the
    // list is replaced and not appended to, and an empty array therefore yields an empty list.
    std::vector<std::string> vals;
    for (const toml::node& el : *arr) {
      auto v = el.value_exact<std::string>();
      // Passes the element and not the array, so the message gives the position of the bad entry:
      // in hosts = ["a", 7] it points at the 7.
      if (!v) return wrong(key, el, "string");
      vals.push_back(*v);
    }
    out = std::move(vals);
    return {};
  }

 private:
  const toml::node* find(std::string_view key) const { return t_ ? t_->get(key) : nullptr; }
  // Builds the one message for all kind errors. For enable_gzip = 1 in [es] it ends in
  // "es.enable_gzip: cannot load integer into a boolean field", after the line and column of the
  // value.
  Status wrong(std::string_view key, const toml::node& n, std::string_view want) const {
    return Fail(fmt::format("toml: {}: {}.{}: cannot load {} into a {} field", where(n), name_,
                            key, typeName(n.type()), want));
  }
  const toml::table* t_;
  std::string name_;
};

}  // namespace

Config Defaults() {
  // Fields not assigned below, such as the API limits, the snapshot settings and the numeric [es]
  // values, keep their member initialisers. The $HOME references stay unexpanded, so the file
  // written from this record holds them literally.
  Config c;
  c.Tendermint.APPAddress = "tcp://127.0.0.1:26658";
  c.Tendermint.APPTransport = "grpc";
  c.Tendermint.TendermintAddress = "http://0.0.0.0:26657";
  c.App.APIServerAddress = ":26659";
  c.App.LogLevel = "info";
  c.App.LogPath = "$HOME/.norvask/app.log";
  c.App.PublicLogPath = "$HOME/.norvask/public.log";
  c.App.DBPath = "$HOME/.norvask/data";
  c.App.IndexMode = "es";
  c.App.PromAddress = ":26661";
  c.App.ValidatorAdminPubKey = std::string(kDefaultValidatorAdminPubKey);
  // Has to be set explicitly, because the member initialiser is 0 and that turns the measurements
  // off.
  c.App.IndexCheckInterval = kDefaultIndexCheckInterval;
  c.ES.Hosts = {"127.0.0.1:9200"};
  return c;
}

std::string EncodeTOML(const Config& c) {
  // The array is built by hand as quoted strings with commas between them: two hosts give ["a",
  // "b"] and an empty list gives [], which DecodeTOML reads back as an empty list.
  std::string hosts = "[";
  for (size_t i = 0; i < c.ES.Hosts.size(); ++i) {
    if (i) hosts += ", ";
    hosts += tomlQuote(c.ES.Hosts[i]);
  }
  hosts += "]";
  auto b = [](bool v) { return v ? "true" : "false"; };
  // Placeholders are filled by position, so the argument list must follow the order of the keys in
  // the text. Two swapped integers would still compile and would put a value under the wrong key.
  // Text goes through tomlQuote while numbers and booleans stay bare, as the strict readers in
  // tableReader require.
  return fmt::format(
      "\n[app]\n"
      "  abci_max_response_bytes = {}\n"
      "  api_address_share = {}\n  api_body_rate_grace = {}\n"
      "  api_body_timeout = {}\n  api_header_timeout = {}\n"
      "  api_idle_timeout = {}\n  api_max_body_size = {}\n  api_max_chunk_line = {}\n"
      "  api_max_connections = {}\n  api_max_trailer_size = {}\n"
      "  api_max_upstream_answer = {}\n  api_memory_budget = {}\n  api_min_body_rate = {}\n"
      "  api_server_addr = {}\n  chain_max_body_bytes = {}\n  chain_max_tx_bytes = {}\n"
      "  chain_proxy_concurrency = {}\n  chain_proxy_timeout = {}\n"
      "  db_min_free_bytes = {}\n"
      "  db_path = {}\n"
      "  index_check_interval = {}\n"
      "  index_mode = {}\n  index_wait_timeout = {}\n  log_level = {}\n"
      "  log_path = {}\n  mempool_max_txs_bytes = {}\n  mempool_size = {}\n"
      "  prom_addr = {}\n  public_log_path = {}\n"
      "  search_concurrency = {}\n  search_max_filters = {}\n  search_max_terms = {}\n"
      "  search_max_window = {}\n  search_queue_timeout = {}\n"
      "  snapshot_interval = {}\n  snapshot_keep_recent = {}\n"
      "  snapshot_restore_margin = {}\n  snapshot_serve_hold = {}\n"
      "  validator_admin_pub_key = {}\n"
      "\n[es]\n"
      "  enable_gzip = {}\n  hosts = {}\n  retry_interval = {}\n  retry_times = {}\n"
      "  show_info_log = {}\n  show_trace_log = {}\n  time_out = {}\n"
      "\n[tendermint]\n"
      "  app_addr = {}\n  app_transport = {}\n  tendermint_addr = {}\n",
      c.App.ABCIMaxResponseBytes, c.App.API.AddressShare, c.App.API.BodyRateGrace,
      c.App.API.BodyTimeout, c.App.API.HeaderTimeout, c.App.API.IdleTimeout,
      c.App.API.MaxBodySize, c.App.API.MaxChunkLine, c.App.API.MaxConnections,
      c.App.API.MaxTrailerSize, c.App.API.MaxUpstreamAnswer, c.App.API.MemoryBudget,
      c.App.API.MinBodyRate,
      tomlQuote(c.App.APIServerAddress), c.App.API.ChainMaxBodyBytes, c.App.API.ChainMaxTxBytes,
      c.App.API.ChainProxyConcurrency,
      c.App.API.ChainProxyTimeout,
      c.App.DBMinFreeBytes, tomlQuote(c.App.DBPath), c.App.IndexCheckInterval,
      tomlQuote(c.App.IndexMode), c.App.API.IndexWaitTimeout,
      tomlQuote(c.App.LogLevel), tomlQuote(c.App.LogPath), c.App.MempoolMaxTxsBytes,
      c.App.MempoolSize, tomlQuote(c.App.PromAddress),
      tomlQuote(c.App.PublicLogPath), c.App.API.SearchConcurrency, c.App.API.SearchMaxFilters,
      c.App.API.SearchMaxTerms, c.App.API.SearchMaxWindow, c.App.API.SearchQueueTimeout,
      c.App.SnapshotInterval, c.App.SnapshotKeepRecent,
      c.App.SnapshotRestoreMargin, c.App.SnapshotServeHold, tomlQuote(c.App.ValidatorAdminPubKey), b(c.ES.EnableGzip),
      hosts, c.ES.RetryInterval, c.ES.RetryTimes, b(c.ES.ShowInfoLog), b(c.ES.ShowTraceLog),
      c.ES.TimeOut,
      tomlQuote(c.Tendermint.APPAddress), tomlQuote(c.Tendermint.APPTransport),
      tomlQuote(c.Tendermint.TendermintAddress));
}

Result<Config> DecodeTOML(std::string_view text, std::string_view path) {
  toml::table root;
  try {
    // The parser reports bad syntax by throwing; the exception is turned into a failed Result
    // here, with the position in the text, so callers handle it like any other error.
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("toml: line {} column {}: {}", e.source().begin.line,
                            e.source().begin.column, e.description()));
  }
  // The starting point is not Defaults(): a text key missing from the file, such as app_addr,
  // stays empty, and a missing number keeps its member initialiser.
  Config c;
  // Set before the keys are read, so an absent key gets this default while an explicit 0 in the
  // file overwrites it and stays 0.
  c.App.IndexCheckInterval = kDefaultIndexCheckInterval;
  // Tells three cases apart: an absent section gives a null pointer, which tableReader accepts; a
  // table gives its address inside root; anything else under that name, such as app = 5, is an
  // error.
  auto table = [&](std::string_view name) -> Result<const toml::table*> {
    const toml::node* n = root.get(name);
    if (!n) return nullptr;
    if (const toml::table* t = n->as_table()) return t;
    return Fail(fmt::format("toml: {}: {}: cannot load {} into a table", where(*n), name,
                            typeName(n->type())));
  };
  auto tm = table("tendermint");
  if (!tm) return std::unexpected(tm.error());
  auto app = table("app");
  if (!app) return std::unexpected(app.error());
  auto es = table("es");
  if (!es) return std::unexpected(es.error());

  tableReader t(*tm, "tendermint"), a(*app, "app"), e(*es, "es");
  // The list is evaluated in written order and in full before the loop looks at the first Status,
  // so the error returned is that of the earliest failing entry. Order also decides between the
  // two keys that fill MemoryBudget: api_memory_budget comes later and wins, so with 100 under the
  // older key and 200 under the newer one the result is 200.
  for (Status s : {t.str("app_addr", c.Tendermint.APPAddress),
                   t.str("app_transport", c.Tendermint.APPTransport),
                   t.str("tendermint_addr", c.Tendermint.TendermintAddress),
                   a.str("api_server_addr", c.App.APIServerAddress),
                   a.str("log_level", c.App.LogLevel), a.str("log_path", c.App.LogPath),
                   a.str("public_log_path", c.App.PublicLogPath), a.str("db_path", c.App.DBPath),
                   a.str("index_mode", c.App.IndexMode), a.str("prom_addr", c.App.PromAddress),
                   a.str("validator_admin_pub_key", c.App.ValidatorAdminPubKey),
                   a.integer("index_check_interval", c.App.IndexCheckInterval),
                   a.integer("snapshot_interval", c.App.SnapshotInterval),
                   a.integer("snapshot_keep_recent", c.App.SnapshotKeepRecent),
                   a.integer("snapshot_serve_hold", c.App.SnapshotServeHold),
                   a.integer("snapshot_restore_margin", c.App.SnapshotRestoreMargin),
                   a.integer("abci_max_response_bytes", c.App.ABCIMaxResponseBytes),
                   a.integer("db_min_free_bytes", c.App.DBMinFreeBytes),
                   a.integer("mempool_size", c.App.MempoolSize),
                   a.integer("mempool_max_txs_bytes", c.App.MempoolMaxTxsBytes),
                   a.integer("api_max_connections", c.App.API.MaxConnections),
                   a.integer("api_header_timeout", c.App.API.HeaderTimeout),
                   a.integer("api_body_timeout", c.App.API.BodyTimeout),
                   a.integer("api_idle_timeout", c.App.API.IdleTimeout),
                   a.integer("api_max_body_size", c.App.API.MaxBodySize),
                   a.integer("api_body_bytes_in_flight", c.App.API.MemoryBudget),
                   a.integer("api_memory_budget", c.App.API.MemoryBudget),
                   a.integer("api_address_share", c.App.API.AddressShare),
                   a.integer("api_min_body_rate", c.App.API.MinBodyRate),
                   a.integer("api_body_rate_grace", c.App.API.BodyRateGrace),
                   a.integer("chain_proxy_timeout", c.App.API.ChainProxyTimeout),
                   a.integer("chain_proxy_concurrency", c.App.API.ChainProxyConcurrency),
                   a.integer("chain_max_tx_bytes", c.App.API.ChainMaxTxBytes),
                   a.integer("chain_max_body_bytes", c.App.API.ChainMaxBodyBytes),
                   a.integer("api_max_upstream_answer", c.App.API.MaxUpstreamAnswer),
                   a.integer("api_max_chunk_line", c.App.API.MaxChunkLine),
                   a.integer("api_max_trailer_size", c.App.API.MaxTrailerSize),
                   a.integer("index_wait_timeout", c.App.API.IndexWaitTimeout),
                   a.integer("search_max_filters", c.App.API.SearchMaxFilters),
                   a.integer("search_max_terms", c.App.API.SearchMaxTerms),
                   a.integer("search_max_window", c.App.API.SearchMaxWindow),
                   a.integer("search_concurrency", c.App.API.SearchConcurrency),
                   a.integer("search_queue_timeout", c.App.API.SearchQueueTimeout),
                   e.strings("hosts", c.ES.Hosts), e.integer("retry_times", c.ES.RetryTimes),
                   e.integer("retry_interval", c.ES.RetryInterval),
                   e.integer("time_out", c.ES.TimeOut),
                   e.boolean("show_info_log", c.ES.ShowInfoLog),
                   e.boolean("show_trace_log", c.ES.ShowTraceLog),
                   e.boolean("enable_gzip", c.ES.EnableGzip)}) {
    if (!s) return std::unexpected(s.error());
  }
  // Range checks start only after every key has been read with the right kind, so a kind error
  // anywhere is reported before a range error.
  if (Status s = CheckESNumbers(c.ES.RetryTimes, c.ES.RetryInterval, c.ES.TimeOut); !s) {
    return std::unexpected(s.error());
  }
  // Both ends are allowed: 0 and 86400 pass, while -1 and 86401 are refused.
  if (c.App.IndexCheckInterval < 0 || c.App.IndexCheckInterval > kMaxIndexCheckInterval) {
    return Fail(fmt::format("app.index_check_interval = {} is out of range [0, {}]",
                            c.App.IndexCheckInterval, kMaxIndexCheckInterval));
  }
  if (c.App.SnapshotInterval < 0 || c.App.SnapshotInterval > kMaxSnapshotInterval) {
    return Fail(fmt::format("app.snapshot_interval = {} is out of range [0, {}]",
                            c.App.SnapshotInterval, kMaxSnapshotInterval));
  }
  // Unlike the interval, this count starts at 1, so 0 is refused even when snapshots are turned
  // off by snapshot_interval = 0.
  if (c.App.SnapshotKeepRecent < 1 || c.App.SnapshotKeepRecent > kMaxSnapshotKeepRecent) {
    return Fail(fmt::format("app.snapshot_keep_recent = {} is out of range [1, {}]",
                            c.App.SnapshotKeepRecent, kMaxSnapshotKeepRecent));
  }
  struct bound {
    std::string_view key;
    int64_t value, lo, hi;
  };
  // These [app] numbers differ only in key and limits, so each is one row with inclusive bounds,
  // and the first row that fails decides the message. abci_max_response_bytes, for example, must
  // lie between 1114112 and 4194304. A new row needs the key exactly as it is spelled in the file,
  // since the message is all the user sees.
  for (const bound& b : {
           bound{"snapshot_serve_hold", c.App.SnapshotServeHold, 0, kMaxSnapshotServeHold},
           bound{"snapshot_restore_margin", c.App.SnapshotRestoreMargin, 0,
                 kMaxSnapshotRestoreMargin},
           bound{"db_min_free_bytes", c.App.DBMinFreeBytes, 0, kMaxSnapshotRestoreMargin},
           bound{"abci_max_response_bytes", c.App.ABCIMaxResponseBytes, kMinABCIResponseBytes,
                 kMaxABCIResponseBytes},
           bound{"mempool_size", c.App.MempoolSize, 1, 10'000'000},
           bound{"mempool_max_txs_bytes", c.App.MempoolMaxTxsBytes, 1024, int64_t{1} << 40},
       }) {
    if (b.value < b.lo || b.value > b.hi) {
      return Fail(fmt::format("app.{} = {} is out of range [{}, {}]", b.key, b.value, b.lo, b.hi));
    }
  }
  // These limits are checked on the values now in force, whether they came from the file or from
  // the initialisers. Raising api_max_body_size alone can therefore fail against the default
  // api_memory_budget.
  if (Status s = CheckAPILimits(c.App.API); !s) return std::unexpected(s.error());
  // Unlike every other setting, the administrator key falls back to the built-in one: a file
  // written before the setting existed keeps working.
  if (c.App.ValidatorAdminPubKey.empty()) {
    c.App.ValidatorAdminPubKey = std::string(kDefaultValidatorAdminPubKey);
  }
  return c;
}

Status CheckAPILimits(const APILimits& l) {
  struct bound {
    std::string_view key;
    int64_t value, lo, hi;
  };
  // Rows are tested from the top and the first failure is returned. api_max_body_size has to stand
  // before api_memory_budget because it is the lower bound of that row: checked first, a bad body
  // size is reported under its own key. With a body limit of 16777216 and a budget of 8388608 the
  // error gives the range as [16777216, 17179869184]. The body limit itself stops at 1 GiB, so the
  // budget's range is never empty.
  for (const bound& b : {
           bound{"api_max_connections", l.MaxConnections, 1, 1'000'000},
           bound{"api_header_timeout", l.HeaderTimeout, 1, 600},
           bound{"api_body_timeout", l.BodyTimeout, 1, 3600},
           bound{"api_idle_timeout", l.IdleTimeout, 1, 3600},
           bound{"api_max_body_size", l.MaxBodySize, 1, 1LL << 30},
           // Room for at least one largest body, so that every body the size limit admits can
           // be served.
           bound{"api_memory_budget", l.MemoryBudget, l.MaxBodySize, 16LL << 30},
           bound{"api_address_share", l.AddressShare, 1, 100},
           bound{"api_min_body_rate", l.MinBodyRate, 0, 1LL << 30},
           bound{"api_body_rate_grace", l.BodyRateGrace, 0, 3600},
           bound{"chain_proxy_timeout", l.ChainProxyTimeout, 1, 3600},
           bound{"chain_proxy_concurrency", l.ChainProxyConcurrency, 1, 65536},
           bound{"api_max_upstream_answer", l.MaxUpstreamAnswer, 1024, 1LL << 30},
           // Room for a chunk size with a few extensions and for a few trailer fields, and never
           // so much that a connection stuck in either holds much memory.
           bound{"api_max_chunk_line", l.MaxChunkLine, 64, 1 << 20},
           bound{"api_max_trailer_size", l.MaxTrailerSize, 64, 1 << 20},
           bound{"index_wait_timeout", l.IndexWaitTimeout, 1, 600},
           bound{"search_max_filters", l.SearchMaxFilters, 1, 65536},
           bound{"search_max_terms", l.SearchMaxTerms, 1, 65536},
           // The cluster keeps its window (max_result_window) in a 32-bit integer.
           bound{"search_max_window", l.SearchMaxWindow, 1, 2147483647},
           bound{"search_concurrency", l.SearchConcurrency, 1, 1024},
           bound{"search_queue_timeout", l.SearchQueueTimeout, 0, 600},
           bound{"chain_max_tx_bytes", l.ChainMaxTxBytes, 1024, 1LL << 30},
           bound{"chain_max_body_bytes", l.ChainMaxBodyBytes, 1024, 1LL << 31},
       }) {
    if (b.value < b.lo || b.value > b.hi) {
      return Fail(fmt::format("app.{} = {} is out of range [{}, {}]", b.key, b.value, b.lo, b.hi));
    }
  }
  return {};
}

Status writeDefaultConfig() {
  // The constant holds an environment reference, which open would take as a literal folder name,
  // so it is expanded first.
  std::string path = ExpandEnv(kDefaultPath);
  // A failure to create the folder shows up when the file is created.
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty()) (void)MkdirAll(parent, 0755);
  // Creates the file or empties an existing one. Init gets here only after stat reported that
  // nothing exists at the path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Fail(fmt::format("create default config file: err={}", PathError("open", path, errno)));
  }
  std::string text = EncodeTOML(Defaults());
  if (int err = WriteAll(fd, text); err != 0) {
    ::close(fd);
    return Fail(PathError("write", path, err));
  }
  // Some file systems report a failed write only at close, so success is returned only once close
  // has succeeded too.
  if (::close(fd) != 0) return Fail(PathError("close", path, errno));
  return {};
}

Result<Config> Init(std::string_view path_in) {
  std::string path(path_in.empty() ? kDefaultPath : path_in);
  std::string expanded = ExpandEnv(path);
  struct stat st;
  if (::stat(expanded.c_str(), &st) != 0) {
    // The comparison uses the path before expansion. An empty argument and the literal default
    // both qualify, but the same file given in its expanded form does not and is reported as
    // missing.
    if (errno == ENOENT && path == kDefaultPath) {
      Config c = Defaults();
      // Stored before the file is written, so Get already returns the defaults even if the write
      // fails and Init returns that error.
      setCurrent(c);
      Status s = writeDefaultConfig();
      if (!s) return std::unexpected(s.error());
      return c;
    }
    return Fail(fmt::format("config file not exist: path={}", path));
  }
  Result<std::string> text = readConfigFile(expanded);
  if (!text) {
    return Fail(
        fmt::format("config parse error: path={} err={}", expanded, text.error().Message()));
  }
  // The expanded path is passed on as the source name and also used in the message, so the user
  // sees the file that was really opened.
  Result<Config> c = DecodeTOML(*text, expanded);
  if (!c) {
    return Fail(fmt::format("config parse error: path={} err={}", expanded, c.error().Message()));
  }
  // Reached only when reading, parsing and every check have succeeded. A failed load returns
  // earlier and leaves the value stored before it in place.
  setCurrent(*c);
  return c;
}

Config Get() {
  {
    std::lock_guard lock(currentMu);
    // The record is copied while the lock is held, so the caller owns its copy and a later
    // setCurrent does not alter it.
    if (current) return *current;
  }
  std::fputs("config not init", stderr);
  // _Exit does not promise to write out buffered streams, so the message is pushed out first.
  std::fflush(stderr);
  // Ends the process at once with status 2, without running exit handlers or destructors of static
  // objects.
  std::_Exit(2);
}

Status CheckESNumbers(int64_t retry_times, int64_t retry_interval, int64_t time_out) {
  // Each row ties a key to its value and upper bound, and the lower bound is 0 for all of them. A
  // retry_interval of 60001 gives "es.retry_interval = 60001 is out of range [0, 60000]".
  const struct {
    std::string_view key;
    int64_t value;
    int64_t max;
  } settings[] = {
      {"retry_times", retry_times, kMaxRetryTimes},
      {"retry_interval", retry_interval, kMaxRetryIntervalMs},
      {"time_out", time_out, kMaxTimeOutMs},
  };
  for (const auto& s : settings) {
    if (s.value < 0 || s.value > s.max) {
      return Fail(fmt::format("es.{} = {} is out of range [0, {}]", s.key, s.value, s.max));
    }
  }
  return {};
}

std::string FormatPlusV(const Config& c) {
  // Entries are separated by spaces, as Go prints a slice, so two hosts appear as [a b]. Each one
  // passes through RedactURL before it joins the text; a new field that can carry credentials
  // needs the same step, as the remaining fields are printed unchanged.
  std::string hosts = "[";
  for (size_t i = 0; i < c.ES.Hosts.size(); ++i) {
    if (i) hosts += " ";
    hosts += RedactURL(c.ES.Hosts[i]);
  }
  hosts += "]";
  // Start-up logs this rendering: addresses may carry credentials, which stay in the file.
  return fmt::format(
      "{{Tendermint:{{APPAddress:{} APPTransport:{} TendermintAddress:{}}} "
      "App:{{APIServerAddress:{} LogLevel:{} LogPath:{} PublicLogPath:{} DBPath:{} IndexMode:{} "
      "PromAddress:{} ValidatorAdminPubKey:{} IndexCheckInterval:{} SnapshotInterval:{} "
      "SnapshotKeepRecent:{}}} "
      "ES:{{Hosts:{} RetryTimes:{} RetryInterval:{} TimeOut:{} ShowInfoLog:{} ShowTraceLog:{} "
      "EnableGzip:{}}}}}",
      c.Tendermint.APPAddress, c.Tendermint.APPTransport, RedactURL(c.Tendermint.TendermintAddress),
      c.App.APIServerAddress, c.App.LogLevel, c.App.LogPath, c.App.PublicLogPath, c.App.DBPath,
      c.App.IndexMode, c.App.PromAddress, c.App.ValidatorAdminPubKey, c.App.IndexCheckInterval,
      c.App.SnapshotInterval, c.App.SnapshotKeepRecent, hosts, c.ES.RetryTimes, c.ES.RetryInterval, c.ES.TimeOut, c.ES.ShowInfoLog,
      c.ES.ShowTraceLog, c.ES.EnableGzip);
}

}  // namespace norvask::config
