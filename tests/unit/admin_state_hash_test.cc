// norvask-admin state-hash and snapshots against a real store: agreement, a record edited at
// rest, a chain without a state hash, and the snapshot listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "admin/cli.h"
#include "admin_test_util.h"
#include "admin/ledger.h"
#include "app/app.h"
#include "app/snapshot.h"
#include "app/state_hash.h"
#include "app/tx.h"
#include "metrics/metrics.h"
#include "test_dir.h"

namespace norvask::admin {
namespace {

namespace pb = abci::pb;
using ::testing::HasSubstr;

using testutil::Outcome;
using testutil::run;

// Each test works in its own directory. makeChain and the inner blocks of the tests let their
// store handle go out of scope before run() starts a command, which finds the store through
// db_path in the config file.
class LedgerCommands : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, because both calls act on the whole process.
  // Port 0 lets the system pick a free port.
  static void SetUpTestSuite() {
    app::RegisterTxServices();
    ASSERT_TRUE(metrics::Start(metrics::Config{"127.0.0.1:0", "norvask", {}, {}}));
  }
  void SetUp() override {
    config_ = dir_ / "config.toml";
    // The unnamed stream is destroyed at the end of this statement, so the text is on disk before
    // a command reads it.
    std::ofstream(config_) << "[app]\n  db_path = \"" << dir_.path() << "/data\"\n"
                           << "  index_mode = \"off\"\n[es]\n  hosts = [\"127.0.0.1:9\"]\n";
  }
  // A node's store with one committed schema, on a chain that chose the state hash or not.
  void makeChain(bool stateHash) {
    auto db = kvstore::NewTMDB(dir_ / "data").value();
    config::Config conf = config::Defaults();
    conf.App.IndexMode = "off";
    auto node = app::NewApp(conf, *db).value();
    pb::RequestInitChain init;
    if (stateHash) {
      init.set_app_state_bytes(fmt::format(R"({{"state_hash":"{}"}})", app::kStateHashScheme));
    }
    // The calls follow the ABCI order for one block, so the store ends at height 1, which the
    // state-hash test expects in its output. node is declared after db and is therefore destroyed
    // before it.
    node->InitChain(init);
    node->BeginBlock({});
    pb::RequestDeliverTx tx;
    tx.set_tx(R"({"type":"schema","creator":"ann","body":{"schema_name":"book","data":)"
              R"({"type":"record","name":"book","fields":[)"
              R"({"name":"id","type":"string","primary":true}]}}})");
    ASSERT_EQ(node->DeliverTx(tx).code(), 0u);
    node->EndBlock({});
    node->Commit();
  }

  testing::TempDir dir_;
  std::string config_;
};

TEST_F(LedgerCommands, StateHashAgreesUntilARecordIsEditedAtRest) {
  makeChain(true);
  Outcome ok = run({"state-hash", "--config", config_});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_THAT(ok.out, HasSubstr("height:              1\n"));
  EXPECT_THAT(ok.out, HasSubstr("match\n"));

  {
    auto db = kvstore::NewTMDB(dir_ / "data").value();
    // The write goes straight to the schema's key without passing through the app, so the hash
    // kept at commit is still that of the old record.
    ASSERT_TRUE(db->Set("_s:book", R"({"type":"record","name":"book","fields":[]})"));
  }
  Outcome edited = run({"state-hash", "--config", config_});
  EXPECT_EQ(edited.status, kExitHashDiffers) << edited.out << edited.err;
  EXPECT_THAT(edited.out, HasSubstr("MISMATCH"));
  EXPECT_THAT(edited.out, HasSubstr("a record changed outside the node"));
}

TEST_F(LedgerCommands, StateHashNeedsAChainThatChoseOne) {
  makeChain(false);
  Outcome none = run({"state-hash", "--config", config_});
  EXPECT_EQ(none.status, kExitFailure);
  EXPECT_THAT(none.err, HasSubstr("keeps no state hash"));
}

TEST_F(LedgerCommands, SnapshotsListsTheCompleteOnesNewestFirst) {
  makeChain(true);
  Outcome empty = run({"snapshots", "--config", config_});
  EXPECT_EQ(empty.status, 0);
  EXPECT_THAT(empty.out, HasSubstr("no snapshots in"));
  {
    auto db = kvstore::NewTMDB(dir_ / "data").value();
    // Written in ascending order, so a listing in order of creation would fail the check below.
    for (uint64_t h : {3, 7}) {
      ASSERT_TRUE(app::WriteSnapshot(*db->NewView(), dir_ / "data/snapshots", h, 0));
    }
  }
  // A directory with the tmp- prefix must not be listed, here one for height 9.
  std::filesystem::create_directories(dir_ / "data/snapshots/tmp-00000000000000000009");
  Outcome listed = run({"snapshots", "--config", config_});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The newline and padding tie the digit to the height column, so a 7 or 3 elsewhere in a row
  // cannot match.
  const auto seven = listed.out.find("\n           7 "), three = listed.out.find("\n           3 ");
  ASSERT_NE(seven, std::string::npos) << listed.out;
  ASSERT_NE(three, std::string::npos) << listed.out;
  EXPECT_LT(seven, three);
  EXPECT_THAT(listed.out, ::testing::Not(HasSubstr(" 9 ")));
}

}  // namespace
}  // namespace norvask::admin
