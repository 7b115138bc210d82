#include "config/config.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/gotext.h"
#include "test_dir.h"

namespace norvask::config {
namespace {

using testing::TempDir;

constexpr std::string_view kDefaultFile =
    "\n[app]\n"
    "  abci_max_response_bytes = 4000000\n"
    "  api_address_share = 25\n"
    "  api_body_rate_grace = 10\n"
    "  api_body_timeout = 60\n"
    "  api_header_timeout = 20\n"
    "  api_idle_timeout = 60\n"
    "  api_max_body_size = 16777216\n"
    "  api_max_chunk_line = 4096\n"
    "  api_max_connections = 4096\n"
    "  api_max_trailer_size = 8192\n"
    "  api_max_upstream_answer = 67108864\n"
    "  api_memory_budget = 268435456\n"
    "  api_min_body_rate = 1024\n"
    "  api_server_addr = \":26659\"\n"
    "  chain_max_body_bytes = 1000000\n"
    "  chain_max_tx_bytes = 1048576\n"
    "  chain_proxy_concurrency = 16\n"
    "  chain_proxy_timeout = 60\n"
    "  db_min_free_bytes = 268435456\n"
    "  db_path = \"$HOME/.norvask/data\"\n"
    "  index_check_interval = 60\n"
    "  index_mode = \"es\"\n"
    "  index_wait_timeout = 10\n"
    "  log_level = \"info\"\n"
    "  log_path = \"$HOME/.norvask/app.log\"\n"
    "  mempool_max_txs_bytes = 1073741824\n"
    "  mempool_size = 5000\n"
    "  prom_addr = \":26661\"\n"
    "  public_log_path = \"$HOME/.norvask/public.log\"\n"
    "  search_concurrency = 8\n"
    "  search_max_filters = 1024\n"
    "  search_max_terms = 1024\n"
    "  search_max_window = 10000\n"
    "  search_queue_timeout = 10\n"
    "  snapshot_interval = 1000\n"
    "  snapshot_keep_recent = 2\n"
    "  snapshot_restore_margin = 536870912\n"
    "  snapshot_serve_hold = 600\n"
    "  validator_admin_pub_key = \"gfEOm7W2ZR9z0ORqWam9ykituU0ehwlW3KRYNw2TM34=\"\n"
    "\n[es]\n"
    "  enable_gzip = false\n"
    "  hosts = [\"127.0.0.1:9200\"]\n"
    "  retry_interval = 0\n"
    "  retry_times = 0\n"
    "  show_info_log = false\n"
    "  show_trace_log = false\n"
    "  time_out = 0\n"
    "\n[tendermint]\n"
    "  app_addr = \"tcp://127.0.0.1:26658\"\n"
    "  app_transport = \"grpc\"\n"
    "  tendermint_addr = \"http://0.0.0.0:26657\"\n";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Points HOME at a fresh folder for one test.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = getenv("HOME")) saved_ = h;
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  TempDir home_;
  std::optional<std::string> saved_;
};

TEST_F(HomeTest, FirstStartWritesTheDefaultFile) {
  for (std::string_view path : {std::string_view(), kDefaultPath}) {
    std::filesystem::remove_all(home_ / ".norvask");
    auto c = Init(path);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->Tendermint.APPAddress, "tcp://127.0.0.1:26658");
    EXPECT_EQ(c->ES.Hosts, std::vector<std::string>{"127.0.0.1:9200"});
    EXPECT_EQ(readFile(home_ / ".norvask/config.toml"), kDefaultFile);
    struct stat st;
    ASSERT_EQ(stat((home_ / ".norvask").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
    EXPECT_EQ(Get().App.LogLevel, "info");
  }
}

TEST_F(HomeTest, DefaultFileRoundTrips) {
  auto c = DecodeTOML(EncodeTOML(Defaults()), "x");
  ASSERT_TRUE(c);
  EXPECT_EQ(EncodeTOML(*c), kDefaultFile);
}

TEST_F(HomeTest, MissingFileElsewhereIsAnErrorAndWritesNothing) {
  auto c = Init("$HOME/other.toml");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "config file not exist: path=$HOME/other.toml");
  EXPECT_FALSE(std::filesystem::exists(home_ / ".norvask"));
}

TEST_F(HomeTest, DefaultFileThatCannotBeCreated) {
  // A dangling link: the file is missing, yet creating it fails (also for root).
  std::filesystem::create_directory(home_ / ".norvask");
  std::filesystem::create_symlink(home_ / "missing/config.toml", home_ / ".norvask/config.toml");
  auto c = Init("");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "create default config file: err=open " + (home_ / ".norvask/config.toml") +
                ": no such file or directory");
}

TEST_F(HomeTest, FileIsDecodedAloneWithoutDefaults) {
  writeFile(home_ / "c.toml",
            "[app]\nlog_level = \"debug\"\nunknown = 3\n[es]\nhosts = [\"a:1\", \"b:2\"]\n"
            "retry_times = 3\nenable_gzip = true\n[other]\nx = 1\n");
  auto c = Init("$HOME/c.toml");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->App.LogLevel, "debug");
  EXPECT_EQ(c->App.PromAddress, "");
  EXPECT_EQ(c->Tendermint.APPTransport, "");
  EXPECT_EQ(c->ES.Hosts, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(c->ES.RetryTimes, 3);
  EXPECT_TRUE(c->ES.EnableGzip);
  EXPECT_EQ(c->ES.TimeOut, 0);
}

// The administrator key alone falls back to the built-in one when a file lacks it or leaves it
// empty; a value of its own is kept as written (it is decoded at start-up, not here).
TEST_F(HomeTest, ValidatorAdminKeyFallsBackToTheBuiltInOne) {
  const std::string path = home_ / "v.toml";
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"[app]\nlog_level = \"info\"\n", std::string(kDefaultValidatorAdminPubKey)},
      {"", std::string(kDefaultValidatorAdminPubKey)},
      {"[app]\nvalidator_admin_pub_key = \"\"\n", std::string(kDefaultValidatorAdminPubKey)},
      {"[app]\nvalidator_admin_pub_key = \"not base64!\"\n", "not base64!"},
      {"[app]\nvalidator_admin_pub_key = \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"\n",
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
  };
  for (const auto& c : cases) {
    writeFile(path, c.text);
    auto r = Init(path);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->App.ValidatorAdminPubKey, c.want) << c.text;
  }
  writeFile(path, "[app]\nvalidator_admin_pub_key = 5\n");
  EXPECT_FALSE(Init(path));
}

// Absent, the index check runs every minute; 0 turns it off; beyond [0, a day] is refused.
TEST_F(HomeTest, IndexCheckInterval) {
  const std::string path = home_ / "i.toml";
  const struct {
    std::string text;
    std::optional<int64_t> want;  // nullopt: refused
  } cases[] = {
      {"", 60},
      {"[app]\nindex_check_interval = 0\n", 0},
      {"[app]\nindex_check_interval = 5\n", 5},
      {"[app]\nindex_check_interval = -1\n", std::nullopt},
      {"[app]\nindex_check_interval = 86401\n", std::nullopt},
      {"[app]\nindex_check_interval = \"5\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    writeFile(path, c.text);
    auto r = Init(path);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(r->App.IndexCheckInterval, *c.want) << c.text;
    }
  }
}

// The API's limits: absent, their defaults; out of range, refused with the key named.
TEST(APILimitsTest, DefaultsAndRanges) {
  auto empty = DecodeTOML("", "t.toml");
  ASSERT_TRUE(empty.has_value());
  const APILimits& d = empty->App.API;
  EXPECT_EQ(d.MaxConnections, 4096);
  EXPECT_EQ(d.HeaderTimeout, 20);
  EXPECT_EQ(d.MemoryBudget, 256 << 20);
  EXPECT_EQ(d.AddressShare, 25);
  EXPECT_EQ(d.MinBodyRate, 1024);
  EXPECT_EQ(d.BodyRateGrace, 10);
  EXPECT_EQ(d.IndexWaitTimeout, 10);
  EXPECT_EQ(d.MaxChunkLine, 4096);
  EXPECT_EQ(d.MaxTrailerSize, 8192);
  EXPECT_EQ(d.SearchMaxFilters, 1024);
  EXPECT_EQ(d.SearchMaxTerms, 1024);
  EXPECT_EQ(d.SearchMaxWindow, 10000);
  EXPECT_EQ(d.SearchConcurrency, 8);
  EXPECT_EQ(d.SearchQueueTimeout, 10);
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"api_idle_timeout = 1", ""},
      {"api_idle_timeout = 0", "app.api_idle_timeout = 0 is out of range [1, 3600]"},
      {"api_header_timeout = 601", "app.api_header_timeout = 601 is out of range [1, 600]"},
      {"api_max_connections = 0", "app.api_max_connections = 0 is out of range [1, 1000000]"},
      // Room for at least one largest body; the budget's older key is read as the budget.
      {"api_max_body_size = 2000\napi_memory_budget = 1999",
       "app.api_memory_budget = 1999 is out of range [2000, 17179869184]"},
      {"api_max_body_size = 2000\napi_body_bytes_in_flight = 1999",
       "app.api_memory_budget = 1999 is out of range [2000, 17179869184]"},
      {"api_max_body_size = 2000\napi_body_bytes_in_flight = 1999\napi_memory_budget = 2000", ""},
      {"api_address_share = 0", "app.api_address_share = 0 is out of range [1, 100]"},
      {"api_address_share = 101", "app.api_address_share = 101 is out of range [1, 100]"},
      {"api_min_body_rate = 0\napi_body_rate_grace = 0", ""},
      {"api_min_body_rate = -1", "app.api_min_body_rate = -1 is out of range [0, 1073741824]"},
      {"api_body_rate_grace = 3601",
       "app.api_body_rate_grace = 3601 is out of range [0, 3600]"},
      {"api_max_upstream_answer = 1023",
       "app.api_max_upstream_answer = 1023 is out of range [1024, 1073741824]"},
      {"api_max_chunk_line = 64\napi_max_trailer_size = 1048576", ""},
      {"api_max_chunk_line = 63", "app.api_max_chunk_line = 63 is out of range [64, 1048576]"},
      {"api_max_trailer_size = 1048577",
       "app.api_max_trailer_size = 1048577 is out of range [64, 1048576]"},
      {"chain_proxy_concurrency = 1\nchain_proxy_timeout = 3600", ""},
      {"chain_proxy_concurrency = 0",
       "app.chain_proxy_concurrency = 0 is out of range [1, 65536]"},
      {"chain_proxy_concurrency = 65537",
       "app.chain_proxy_concurrency = 65537 is out of range [1, 65536]"},
      {"chain_max_tx_bytes = 1024\nchain_max_body_bytes = 2147483648\nmempool_size = 1\n"
       "mempool_max_txs_bytes = 1099511627776", ""},
      {"chain_max_tx_bytes = 1023", "app.chain_max_tx_bytes = 1023 is out of range [1024, 1073741824]"},
      {"chain_max_body_bytes = 2147483649",
       "app.chain_max_body_bytes = 2147483649 is out of range [1024, 2147483648]"},
      {"mempool_size = 0", "app.mempool_size = 0 is out of range [1, 10000000]"},
      {"mempool_max_txs_bytes = 1023",
       "app.mempool_max_txs_bytes = 1023 is out of range [1024, 1099511627776]"},
      {"index_wait_timeout = 600", ""},
      {"index_wait_timeout = 0", "app.index_wait_timeout = 0 is out of range [1, 600]"},
      {"index_wait_timeout = 601", "app.index_wait_timeout = 601 is out of range [1, 600]"},
      {"search_max_filters = 1\nsearch_max_terms = 65536\nsearch_max_window = 2147483647\n"
       "search_concurrency = 1024\nsearch_queue_timeout = 0",
       ""},
      {"search_max_filters = 0", "app.search_max_filters = 0 is out of range [1, 65536]"},
      {"search_max_terms = 65537", "app.search_max_terms = 65537 is out of range [1, 65536]"},
      {"search_max_window = 0", "app.search_max_window = 0 is out of range [1, 2147483647]"},
      {"search_max_window = 2147483648",
       "app.search_max_window = 2147483648 is out of range [1, 2147483647]"},
      {"search_concurrency = 0", "app.search_concurrency = 0 is out of range [1, 1024]"},
      {"search_concurrency = 1025", "app.search_concurrency = 1025 is out of range [1, 1024]"},
      {"search_queue_timeout = -1", "app.search_queue_timeout = -1 is out of range [0, 600]"},
      {"search_queue_timeout = 601", "app.search_queue_timeout = 601 is out of range [0, 600]"},
      {"snapshot_interval = 0\nsnapshot_keep_recent = 100", ""},
      {"snapshot_interval = -1", "app.snapshot_interval = -1 is out of range [0, 1000000000]"},
      {"snapshot_keep_recent = 0", "app.snapshot_keep_recent = 0 is out of range [1, 100]"},
      {"snapshot_serve_hold = 0\nsnapshot_restore_margin = 0", ""},
      {"snapshot_serve_hold = 86401", "app.snapshot_serve_hold = 86401 is out of range [0, 86400]"},
      {"snapshot_restore_margin = -1",
       "app.snapshot_restore_margin = -1 is out of range [0, 1125899906842624]"},
      {"abci_max_response_bytes = 4194304", ""},
      {"db_min_free_bytes = 0", ""},
      {"db_min_free_bytes = -1", "app.db_min_free_bytes = -1 is out of range [0, 1125899906842624]"},
      {"abci_max_response_bytes = 4194305",
       "app.abci_max_response_bytes = 4194305 is out of range [1114112, 4194304]"},
      {"abci_max_response_bytes = 1114111",
       "app.abci_max_response_bytes = 1114111 is out of range [1114112, 4194304]"},
  };
  for (const auto& c : cases) {
    auto r = DecodeTOML("[app]\n" + c.text + "\n", "t.toml");
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST_F(HomeTest, BadFilesAreParseErrors) {
  const std::string path = home_ / "bad.toml";
  for (std::string_view text : {
           "[app\n",                          // not TOML
           "[app]\nlog_level = 5\n",          // integer for text
           "[es]\nretry_times = \"3\"\n",     // text for integer
           "[es]\ntime_out = 1.5\n",          // float for integer
           "[es]\nenable_gzip = 1\n",         // integer for boolean
           "[es]\nhosts = \"a:1\"\n",         // text for list
           "[es]\nhosts = [1]\n",             // list of the wrong kind
           "app = 5\n",                       // value for table
       }) {
    writeFile(path, text);
    auto c = Init(path);
    ASSERT_FALSE(c) << text;
    EXPECT_TRUE(c.error().Message().starts_with("config parse error: path=" + path + " err="))
        << c.error().Message();
  }
}

// Anything but a regular file of at most 16 MiB is refused at once: a device would be read
// without end, a pipe waited on.
TEST_F(HomeTest, OnlyBoundedRegularFilesAreRead) {
  std::filesystem::create_directory(home_ / "dir.toml");
  ASSERT_EQ(::mkfifo((home_ / "fifo.toml").c_str(), 0600), 0);
  const std::string big = home_ / "big.toml";
  writeFile(big, "");
  std::filesystem::resize_file(big, kMaxFileSize + 1);  // sparse: costs no disk
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {home_ / "dir.toml", "read " + (home_ / "dir.toml") + ": is a directory"},
      {home_ / "fifo.toml", "read " + (home_ / "fifo.toml") + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {big, "read " + big + ": file larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    auto r = Init(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), "config parse error: path=" + c.path + " err=" + c.err);
  }
  // At the limit a file is read: the text is all blanks, so it decodes to empty settings.
  writeFile(big, std::string(kMaxFileSize, ' '));
  auto r = Init(big);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->App.LogLevel, "");
}

// Numbers that would wait for ever, allocate without end or wrap into "no limit" are refused,
// naming the key; the bounds themselves are accepted.
TEST_F(HomeTest, ESNumbersOutsideTheirBoundsAreRefused) {
  const std::string path = home_ / "es.toml";
  const struct {
    std::string setting;
    std::string err;  // empty: accepted
  } cases[] = {
      {"retry_times = 2000000000", "es.retry_times = 2000000000 is out of range [0, 100]"},
      {"retry_times = -1", "es.retry_times = -1 is out of range [0, 100]"},
      {"retry_times = 101", "es.retry_times = 101 is out of range [0, 100]"},
      {"retry_interval = -5", "es.retry_interval = -5 is out of range [0, 60000]"},
      {"retry_interval = 60001", "es.retry_interval = 60001 is out of range [0, 60000]"},
      {"time_out = 2147483648", "es.time_out = 2147483648 is out of range [0, 3600000]"},
      {"time_out = -9223372036854775808",
       "es.time_out = -9223372036854775808 is out of range [0, 3600000]"},
      {"retry_times = 100\nretry_interval = 60000\ntime_out = 3600000", ""},
      {"retry_times = 0\nretry_interval = 0\ntime_out = 0", ""},
  };
  for (const auto& c : cases) {
    writeFile(path, "[es]\n" + c.setting + "\n");
    auto r = Init(path);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.setting << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.setting;
      EXPECT_EQ(r.error().Message(), "config parse error: path=" + path + " err=" + c.err);
    }
  }
}

TEST_F(HomeTest, GetReturnsTheLastLoadedRecord) {
  writeFile(home_ / "a.toml", "[app]\nlog_level = \"warn\"\n");
  ASSERT_TRUE(Init(home_ / "a.toml"));
  const Config first = Get();
  writeFile(home_ / "b.toml", "[app]\nlog_level = \"trace\"\n");
  ASSERT_TRUE(Init(home_ / "b.toml"));
  EXPECT_EQ(first.App.LogLevel, "warn");  // a copy: later loads leave it alone
  EXPECT_EQ(Get().App.LogLevel, "trace");
}

TEST(ConfigPath, DefaultPathWithHomeUnset) {
  std::optional<std::string> saved;
  if (const char* h = getenv("HOME")) saved = h;
  unsetenv("HOME");
  EXPECT_EQ(ExpandEnv(kDefaultPath), "/.norvask/config.toml");
  if (saved) setenv("HOME", saved->c_str(), 1);
}

TEST(ConfigFormat, PlusVNamesEveryField) {
  EXPECT_EQ(FormatPlusV(Defaults()),
            "{Tendermint:{APPAddress:tcp://127.0.0.1:26658 APPTransport:grpc "
            "TendermintAddress:http://0.0.0.0:26657} App:{APIServerAddress::26659 LogLevel:info "
            "LogPath:$HOME/.norvask/app.log PublicLogPath:$HOME/.norvask/public.log "
            "DBPath:$HOME/.norvask/data IndexMode:es PromAddress::26661 "
            "ValidatorAdminPubKey:gfEOm7W2ZR9z0ORqWam9ykituU0ehwlW3KRYNw2TM34= IndexCheckInterval:60 "
            "SnapshotInterval:1000 SnapshotKeepRecent:2} "
            "ES:{Hosts:[127.0.0.1:9200] RetryTimes:0 RetryInterval:0 TimeOut:0 ShowInfoLog:false "
            "ShowTraceLog:false EnableGzip:false}}");
}

// Start-up logs this rendering; credentials in addresses stay in the file.
TEST(ConfigFormat, PlusVMasksPasswordsInAddresses) {
  Config c = Defaults();
  c.ES.Hosts = {"http://elastic:s3cret@es1:9200", "elastic:s3cret@10.0.0.2:9200", "es3:9200"};
  c.Tendermint.TendermintAddress = "http://rpc:s3cret@127.0.0.1:26657";
  const std::string text = FormatPlusV(c);
  EXPECT_NE(text.find("Hosts:[http://elastic:xxxxx@es1:9200 elastic:xxxxx@10.0.0.2:9200 "
                      "es3:9200]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("TendermintAddress:http://rpc:xxxxx@127.0.0.1:26657}"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

}  // namespace
}  // namespace norvask::config
