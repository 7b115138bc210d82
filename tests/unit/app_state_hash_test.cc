// The state commitment and snapshots: the genesis choice, the application hash kept block by
// block against a full recomputation, and snapshots written, served and restored (with bad
// chunks, bad hashes and bad offers), against a real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/app.h"
#include "app/index_journal.h"
#include "app/index_progress.h"
#include "app/snapshot.h"
#include "app/state_hash.h"
#include "app/tx.h"
#include "metrics/metrics.h"
#include "test_dir.h"

namespace norvask::app {
namespace {

namespace pb = abci::pb;
using ::testing::HasSubstr;

constexpr std::string_view kBook =
    R"({"type":"record","name":"book","fields":[)"
    R"({"name":"id","type":"string","primary":true,"index":{"type":"keyword"}},)"
    R"({"name":"title","type":"string","index":{"type":"text"}}]})";
const std::string kGenesis = fmt::format(R"({{"state_hash":"{}"}})", kStateHashScheme);

std::string schemaTx() {
  return fmt::format(
      R"({{"type":"schema","creator":"ann","body":{{"schema_name":"book","data":{}}}}})", kBook);
}

std::string docTx(int id, std::string_view title) {
  return fmt::format(
      R"({{"type":"doc","creator":"ann","body":{{"schema_name":"book","doc_data":)"
      R"({{"id":"b{}","title":"{}"}}}}}})",
      id, title);
}

pb::ValidatorUpdate validator(char fill) {
  pb::ValidatorUpdate v;
  v.mutable_pub_key()->set_ed25519(std::string(32, fill));
  v.set_power(10);
  return v;
}

// One node: a store, the application, and a snapshot folder.
struct Node {
  explicit Node(std::string_view appState = kGenesis,
                const std::function<void(config::Config&)>& configure = nullptr) {
    db = kvstore::NewTMDB(dir.path()).value();
    config::Config conf = config::Defaults();
    conf.App.IndexMode = "off";
    conf.App.SnapshotInterval = 2;
    if (configure) configure(conf);
    app = NewApp(conf, *db).value();
    snapshots = std::make_shared<SnapshotStore>(dir / "snapshots", 2);
    app->SetSnapshotStore(snapshots);
    pb::RequestInitChain init;
    init.set_app_state_bytes(std::string(appState));
    *init.add_validators() = validator('v');
    genesisHash = app->InitChain(init).app_hash();
  }
  // One block; the hash Commit answered.
  std::string block(const std::vector<std::string>& txs) {
    app->BeginBlock({});
    for (const auto& tx : txs) {
      pb::RequestDeliverTx req;
      req.set_tx(tx);
      EXPECT_EQ(app->DeliverTx(req).code(), 0u) << tx;
    }
    app->EndBlock({});
    return app->Commit().data();
  }
  std::string infoHash() { return app->Info({}).last_block_app_hash(); }
  // The application hash recomputed from every stored record.
  std::string recomputed() {
    return AppHashOf(HashStoredRecords(*db).value(), ReadStoredState(*db).value());
  }

  testing::TempDir dir;
  std::unique_ptr<kvstore::DB> db;
  std::unique_ptr<App> app;
  std::shared_ptr<SnapshotStore> snapshots;
  std::string genesisHash;
};

class StateHash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTxServices();
    ASSERT_TRUE(metrics::Start(metrics::Config{"127.0.0.1:0", "norvask", {}, {}}));
  }
};

TEST(StateHashGenesis, Choices) {
  struct Case {
    std::string_view appState;
    std::string want;  // the scheme, or "!" + part of the error
  };
  const std::string scheme(kStateHashScheme);
  const Case cases[] = {
      {"", ""},
      {"  \n", ""},
      {"null", ""},
      {"{}", ""},
      {R"({"other":1})", ""},
      {R"({"state_hash":""})", ""},
      {R"({"state_hash":null})", ""},
      {kGenesis, scheme},
      {R"({"state_hash":"sha256-merkle/1"})", "!is not a scheme this node computes"},
      {R"({"state_hash":5})", "!is not a string"},
      {"[1]", ""},         // another tool's app_state
      {R"("text")", ""},
      {"{", ""},
  };
  for (const Case& c : cases) {
    auto got = StateHashOfGenesis(c.appState);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.appState;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want.substr(1))) << c.appState;
    } else {
      ASSERT_TRUE(got) << c.appState << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.appState;
    }
  }
}

TEST_F(StateHash, OffUnlessTheGenesisChoosesIt) {
  Node n("");
  EXPECT_TRUE(n.genesisHash.empty());
  EXPECT_TRUE(n.block({schemaTx()}).empty());
  EXPECT_TRUE(n.block({docTx(1, "a")}).empty());
  EXPECT_TRUE(n.infoHash().empty());
  EXPECT_FALSE(n.app->LedgerHash());
  EXPECT_THAT(*n.db->Get(kStateKey).value(), ::testing::Not(HasSubstr("state_hash")));
  EXPECT_FALSE(n.db->Get(kLtHashKey).value());
  EXPECT_TRUE(n.app->ListSnapshots({}).snapshots().empty());
}

TEST_F(StateHash, KeptIncrementallyEqualsRecomputedAndAgreesAcrossNodes) {
  Node a, b;
  ASSERT_EQ(a.genesisHash.size(), 32u);
  EXPECT_EQ(a.genesisHash, a.recomputed());
  EXPECT_EQ(a.genesisHash, a.infoHash());
  const std::vector<std::vector<std::string>> blocks = {
      {schemaTx()},
      {docTx(1, "one"), docTx(2, "two")},
      {},
      {docTx(1, "one, revised"), docTx(3, "three"), docTx(3, "three, twice in a block")},
      {docTx(4, "four")},
  };
  std::vector<std::string> seen = {a.genesisHash};
  for (const auto& txs : blocks) {
    const std::string h = a.block(txs);
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h, a.infoHash());
    EXPECT_EQ(h, a.recomputed());
    EXPECT_EQ(h, b.block(txs)) << "another node, another clock, the same hash";
    seen.push_back(h);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "every block moves the hash";

  // A restart reads the kept set hash and goes on from it.
  config::Config conf = config::Defaults();
  conf.App.IndexMode = "off";
  a.app = NewApp(conf, *a.db).value();
  EXPECT_EQ(a.block({docTx(5, "five")}), b.block({docTx(5, "five")}));
  EXPECT_EQ(a.infoHash(), a.recomputed());

  // A record changed behind the node's back: the recomputation sees it, the kept hash does not.
  ASSERT_TRUE(a.db->Set("_d:_book_b4", R"({"id":"b4","title":"forged"})"));
  EXPECT_NE(a.infoHash(), a.recomputed());
}

TEST_F(StateHash, BatchUpdatesMatchASetRecomputation) {
  testing::TempDir dir;
  auto db = kvstore::NewTMDB(dir.path()).value();
  ASSERT_TRUE(db->Set("_d:_s_1", "old"));
  ASSERT_TRUE(db->Set("_vt:k", "v"));
  ASSERT_TRUE(db->Set("stateKey", "ignored"));
  LtHash16 h = HashStoredRecords(*db).value();
  kvstore::Batch batch;
  batch.Put("_d:_s_1", "new");       // overwritten
  batch.Put("_d:_s_2", "first");     // written twice in one batch
  batch.Put("_d:_s_2", "second");
  batch.Delete("_vt:k");             // removed
  batch.Delete("_vt:absent");        // removing nothing
  batch.Put("_ix:00000000000000000001", "journal");  // not a ledger record
  batch.Put(std::string(kValidatorSeqKey), "3");
  LtHash16 sequential = h;
  ASSERT_TRUE(ApplyBatch(sequential, *db, batch));

  // Work done ahead that agrees on one key, disagrees on another and names a third the batch
  // does not write: only the first is taken from it.
  BlockDelta ahead;
  auto aheadOf = [&](std::string key, std::string value, std::optional<std::string> stored) {
    ahead.sum.Add(LedgerRecord(key, value));
    if (stored) ahead.sum.Remove(LedgerRecord(key, *stored));
    ahead.last[std::move(key)] = std::move(value);
  };
  aheadOf("_d:_s_1", "new", "old");
  aheadOf("_d:_s_2", "first", std::nullopt);
  aheadOf("_d:_s_9", "never written", std::nullopt);
  LtHash16 withAhead = h;
  ASSERT_TRUE(ApplyBatch(withAhead, *db, batch, &ahead));

  ASSERT_TRUE(db->Write(batch));
  EXPECT_EQ(sequential, HashStoredRecords(*db).value());
  EXPECT_EQ(withAhead, sequential);
  EXPECT_FALSE(sequential.IsEmpty());
}

TEST_F(StateHash, AGenesisThatDisagreesWithTheStoreStopsTheNode) {
  testing::TempDir dir;
  {
    Node n;  // the store records the choice
    std::filesystem::copy(n.dir.path(), dir.path(), std::filesystem::copy_options::recursive);
  }
  auto db = kvstore::NewTMDB(dir.path()).value();
  config::Config conf = config::Defaults();
  conf.App.IndexMode = "off";
  auto app = NewApp(conf, *db).value();
  pb::RequestInitChain init;
  init.set_app_state_bytes("{}");
  EXPECT_EXIT(app->InitChain(init), ::testing::ExitedWithCode(2),
              HasSubstr("this node's store was created with"));
  init.set_app_state_bytes(R"({"state_hash":"md5/0"})");
  EXPECT_EXIT(app->InitChain(init), ::testing::ExitedWithCode(2), HasSubstr("md5/0"));
}

// A node that restores `snap` from `from`, chunk by chunk.
struct Restore {
  static pb::RequestOfferSnapshot offer(const SnapshotInfo& s, const std::string& appHash) {
    pb::RequestOfferSnapshot req;
    req.mutable_snapshot()->set_height(s.height);
    req.mutable_snapshot()->set_format(s.format);
    req.mutable_snapshot()->set_chunks(s.chunks);
    req.mutable_snapshot()->set_hash(s.hash);
    req.mutable_snapshot()->set_metadata(s.metadata);
    req.set_app_hash(appHash);
    return req;
  }
  static pb::RequestApplySnapshotChunk chunk(uint32_t i, std::string bytes, std::string sender) {
    pb::RequestApplySnapshotChunk req;
    req.set_index(i);
    req.set_chunk(std::move(bytes));
    req.set_sender(std::move(sender));
    return req;
  }
};

TEST_F(StateHash, SnapshotsAreTakenKeptAndServed) {
  Node a;
  a.block({schemaTx()});
  a.block({docTx(2, "two")});  // height 2: a snapshot
  for (int i = 0; i < 4; ++i) {  // heights 4 and 6
    a.snapshots->Wait();
    a.block({docTx(10 + i, "more")});
  }
  a.snapshots->Wait();
  auto list = a.app->ListSnapshots({});
  ASSERT_EQ(list.snapshots_size(), 2) << "two kept";
  EXPECT_EQ(list.snapshots(0).height(), 6u);
  EXPECT_EQ(list.snapshots(1).height(), 4u);
  const pb::Snapshot& s = list.snapshots(0);
  EXPECT_EQ(s.format(), kSnapshotFormat);
  EXPECT_EQ(s.hash(), Sha256(s.metadata()));
  auto metadata = ParseSnapshotMetadata(s.metadata(), s.chunks());
  ASSERT_TRUE(metadata) << metadata.error().Message();
  EXPECT_EQ(metadata->chunk_size, kSnapshotChunkBytes);
  pb::RequestLoadSnapshotChunk load;
  load.set_height(6);
  load.set_format(kSnapshotFormat);
  load.set_chunk(0);
  const std::string chunk = a.app->LoadSnapshotChunk(load).chunk();
  EXPECT_EQ(chunk.size(), metadata->total_bytes) << "a small ledger is one chunk";
  EXPECT_EQ(Sha256(chunk), metadata->chunk_hashes[0]);
  load.set_chunk(s.chunks());
  EXPECT_TRUE(a.app->LoadSnapshotChunk(load).chunk().empty()) << "no such chunk";
  load.set_chunk(0);
  load.set_format(1);
  EXPECT_TRUE(a.app->LoadSnapshotChunk(load).chunk().empty()) << "a format no longer served";

  // What a crash leaves half written, and snapshots beyond the keep setting, go at start-up.
  std::filesystem::create_directories(a.dir / "snapshots/tmp-00000000000000000008");
  SnapshotStore again(a.dir / "snapshots", 1, std::chrono::seconds{0});
  again.Prune();
  auto left = again.List();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].height, 6u);
  EXPECT_FALSE(std::filesystem::exists(a.dir / "snapshots/tmp-00000000000000000008"));
}

TEST_F(StateHash, ANewNodeRestoresASnapshotCheckingEveryChunkAndTheHash) {
  Node a;
  std::vector<std::string> txs;
  for (int i = 0; i < 40; ++i) txs.push_back(docTx(i, std::string(100, 'x')));
  a.block({schemaTx()});
  a.block(txs);
  const std::string hash = a.block({docTx(7, "seven, revised")});
  testing::TempDir out;
  auto view = a.db->NewView();
  a.block({docTx(99, "after the view")});  // not in the snapshot
  auto snap = WriteSnapshot(*view, out.path(), 3, 1'700'000'000'000'000'000, 1024).value();
  ASSERT_GT(snap.chunks, 3u);
  auto chunkBytes = [&](uint32_t i) {
    return SnapshotStore(out.path(), 1).LoadChunk(3, kSnapshotFormat, i).value();
  };

  // An offer that cannot be right is refused before the store is touched. This node indexes:
  // its restore files the index's rebuild.
  Node b(kGenesis, [](config::Config& c) { c.App.IndexMode = "es"; });
  using O = pb::ResponseOfferSnapshot;
  auto wrongFormat = Restore::offer(snap, hash);
  wrongFormat.mutable_snapshot()->set_format(9);
  EXPECT_EQ(b.app->OfferSnapshot(wrongFormat).result(), O::REJECT_FORMAT);
  auto wrongMeta = Restore::offer(snap, hash);
  wrongMeta.mutable_snapshot()->set_hash(std::string(32, 'x'));
  EXPECT_EQ(b.app->OfferSnapshot(wrongMeta).result(), O::REJECT);
  auto wrongChunks = Restore::offer(snap, hash);
  wrongChunks.mutable_snapshot()->set_chunks(snap.chunks + 1);
  EXPECT_EQ(b.app->OfferSnapshot(wrongChunks).result(), O::REJECT);

  // A snapshot whose records do not hash to the verified app hash is rejected at its end, and
  // the store is left empty.
  using A = pb::ResponseApplySnapshotChunk;
  ASSERT_EQ(b.app->OfferSnapshot(Restore::offer(snap, std::string(32, '\1'))).result(), O::ACCEPT);
  auto apply = [&](uint32_t i) {
    return b.app->ApplySnapshotChunk(Restore::chunk(i, chunkBytes(i), "p1")).result();
  };
  for (uint32_t i = 0; i + 1 < snap.chunks; ++i) ASSERT_EQ(apply(i), A::ACCEPT);
  EXPECT_EQ(apply(snap.chunks - 1), A::REJECT_SNAPSHOT);
  bool empty = true;
  ASSERT_TRUE(b.db->Iterate("", [&](auto, auto) { return empty = false; }));
  EXPECT_TRUE(empty);
  EXPECT_EQ(b.app->Info({}).last_block_height(), 0);

  // Now with the right hash; one peer sends a damaged chunk, which is fetched again.
  ASSERT_EQ(b.app->OfferSnapshot(Restore::offer(snap, hash)).result(), O::ACCEPT);
  for (uint32_t i = 0; i < snap.chunks; ++i) {
    if (i == 1) {
      std::string bad = chunkBytes(i);
      bad[bad.size() / 2] ^= 1;
      auto r = b.app->ApplySnapshotChunk(Restore::chunk(i, bad, "liar"));
      EXPECT_EQ(r.result(), A::RETRY);
      EXPECT_THAT(r.refetch_chunks(), ::testing::ElementsAre(1u));
      EXPECT_THAT(r.reject_senders(), ::testing::ElementsAre("liar"));
    }
    ASSERT_EQ(apply(i), A::ACCEPT) << "chunk " << i;
  }
  EXPECT_EQ(b.app->Info({}).last_block_height(), 3);
  EXPECT_EQ(b.infoHash(), hash);
  EXPECT_EQ(b.recomputed(), hash);
  EXPECT_FALSE(b.db->Get("_d:_book_b99").value()) << "written after the view";

  // The search index is rebuilt through the journal: the schema's index and every document.
  size_t indices = 0, documents = 0;
  ASSERT_TRUE(b.db->Iterate(kJournalPrefix, [&](std::string_view key, std::string_view value) {
    auto h = JournalHeight(key);
    if (!h) return false;
    EXPECT_LE(*h, 3);
    auto block = DecodeJournalBlock(*h, value).value();
    for (const auto& e : block.entries) {
      (e.kind == JournalEntry::Kind::CreateIndex ? indices : documents)++;
      if (e.kind == JournalEntry::Kind::Document) {
        EXPECT_TRUE(b.db->Get(e.key).value()) << e.key;
      }
    }
    return true;
  }));
  EXPECT_EQ(indices, 1u);
  EXPECT_EQ(documents, 40u);

  // The restored node goes on with the chain and agrees with it.
  Node c;
  c.block({schemaTx()});
  c.block(txs);
  c.block({docTx(7, "seven, revised")});
  EXPECT_EQ(b.block({docTx(99, "after the view")}), c.block({docTx(99, "after the view")}));
}

TEST_F(StateHash, NodesOfOneChainWriteTheSameSnapshotWhateverTheirClocks) {
  Node a, c;
  for (Node* n : {&a, &c}) {
    n->block({schemaTx()});
    n->block({docTx(1, "one"), docTx(2, "two")});
  }
  // A schema's last update is its block's time, not the clock of the node that stored it.
  ASSERT_EQ(ReadStoredState(*a.db)->SchemaState.at("book").LastUpdateTime,
            ReadStoredState(*c.db)->SchemaState.at("book").LastUpdateTime);
  const int64_t blockTime = 1'700'000'000'123'456'789;
  testing::TempDir out;
  auto sa = WriteSnapshot(*a.db->NewView(), out / "a", 2, blockTime).value();
  auto sc = WriteSnapshot(*c.db->NewView(), out / "c", 2, blockTime).value();
  EXPECT_EQ(sa.hash, sc.hash);
  EXPECT_EQ(sa.metadata, sc.metadata);

  // A node restored from it shows the snapshot block's time as the schema's last update.
  Node b;
  const std::string hash = a.infoHash();
  ASSERT_EQ(b.app->OfferSnapshot(Restore::offer(sa, hash)).result(),
            pb::ResponseOfferSnapshot::ACCEPT);
  for (uint32_t i = 0; i < sa.chunks; ++i) {
    auto chunk = SnapshotStore(out / "a", 1).LoadChunk(2, kSnapshotFormat, i).value();
    ASSERT_EQ(b.app->ApplySnapshotChunk(Restore::chunk(i, chunk, "p")).result(),
              pb::ResponseApplySnapshotChunk::ACCEPT);
  }
  EXPECT_EQ(b.infoHash(), hash);
  const Time t = ReadStoredState(*b.db)->SchemaState.at("book").LastUpdateTime;
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.123456789Z");
}

TEST_F(StateHash, ARestoreNeedsAnEmptyNode) {
  Node a;
  a.block({schemaTx()});
  testing::TempDir out;
  auto snap = WriteSnapshot(*a.db->NewView(), out.path(), 1, 0).value();
  EXPECT_EQ(a.app->OfferSnapshot(Restore::offer(snap, a.infoHash())).result(),
            pb::ResponseOfferSnapshot::ABORT);
  EXPECT_EQ(a.app->Info({}).last_block_height(), 1) << "the store is untouched";
  EXPECT_EQ(a.app->ApplySnapshotChunk(Restore::chunk(0, "", "p")).result(),
            pb::ResponseApplySnapshotChunk::ABORT);
}

}  // namespace
}  // namespace norvask::app

namespace norvask::app {
namespace {

std::string record(std::string_view key, std::string_view value) {
  std::string out;
  for (uint32_t n : {static_cast<uint32_t>(key.size()), static_cast<uint32_t>(value.size())}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  return out + std::string(key) + std::string(value);
}

// A snapshot of `chunks` as a producer would describe it: its metadata matches them, whatever
// they hold.
SnapshotInfo describe(const std::vector<std::string>& chunks, uint64_t height = 5) {
  uint64_t total = 0;
  for (const auto& c : chunks) total += c.size();
  std::string metadata(8, '\0');
  const uint32_t size = static_cast<uint32_t>(chunks.empty() ? 0 : chunks[0].size());
  for (int i = 0; i < 4; ++i) metadata.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  for (int i = 0; i < 8; ++i) metadata.push_back(static_cast<char>((total >> (8 * i)) & 0xff));
  for (const auto& c : chunks) metadata += Sha256(c);
  SnapshotInfo info;
  info.height = height;
  info.chunks = static_cast<uint32_t>(chunks.size());
  info.metadata = metadata;
  info.hash = Sha256(metadata);
  return info;
}

bool storeEmpty(const kvstore::DB& db) {
  bool empty = true;
  EXPECT_TRUE(db.Iterate("", [&](auto, auto) { return empty = false; }));
  return empty;
}

TEST_F(StateHash, ASnapshotWhoseChunksHoldBadRecordsIsRejected) {
  // Chunks that match their metadata (the producer made them so) but hold what no node writes.
  const std::string bad[] = {
      record("_s:b", "1") + record("_s:a", "2"),    // out of key order
      record("_s:a", "1") + record("_s:a", "2"),    // a key twice
      record("_ix:00000000000000000001", "{}"),    // not a ledger record
      record("_s:a", "1").substr(0, 10),            // cut short
  };
  for (const std::string& chunk : bad) {
    Node n;
    ASSERT_EQ(n.app->OfferSnapshot(Restore::offer(describe({chunk}), std::string(32, 'h'))).result(),
              pb::ResponseOfferSnapshot::ACCEPT);
    EXPECT_EQ(n.app->ApplySnapshotChunk(Restore::chunk(0, chunk, "p")).result(),
              pb::ResponseApplySnapshotChunk::REJECT_SNAPSHOT);
    EXPECT_EQ(n.app->Info({}).last_block_height(), 0);
    EXPECT_EQ(n.app->RestoringHeight(), 0u);
    EXPECT_FALSE(std::filesystem::exists(RestoreDir(*n.db))) << "the staged records go";
  }
}

// What a peer declares is bounded before anything is written: the size against the free disk,
// each chunk against the size its metadata gives.
TEST_F(StateHash, ARestoreWritesNoMoreThanTheDiskAndTheFormatAllow) {
  using O = pb::ResponseOfferSnapshot;
  using A = pb::ResponseApplySnapshotChunk;
  // With a margin larger than any disk, not even a small snapshot fits.
  SnapshotInfo huge = describe({record("_s:a", "1")});
  Node tight(kGenesis, [](config::Config& c) { c.App.SnapshotRestoreMargin = int64_t{1} << 50; });
  EXPECT_EQ(tight.app->OfferSnapshot(Restore::offer(huge, std::string(32, 'h'))).result(),
            O::REJECT);
  EXPECT_FALSE(std::filesystem::exists(RestoreDir(*tight.db)));
  EXPECT_EQ(tight.app->Info({}).last_block_height(), 0);

  // A chunk larger (or smaller) than the metadata says is fetched again from another peer, even
  // when a lying peer's bytes would start like the right ones.
  Node n;
  const std::string chunk = record("_s:a", std::string(100, 'x'));
  ASSERT_EQ(n.app->OfferSnapshot(Restore::offer(describe({chunk}), std::string(32, 'h'))).result(),
            O::ACCEPT);
  for (const std::string& wrong : {chunk + std::string(16 << 20, 'x'), chunk.substr(0, 50)}) {
    auto r = n.app->ApplySnapshotChunk(Restore::chunk(0, wrong, "liar"));
    EXPECT_EQ(r.result(), A::RETRY);
    EXPECT_THAT(r.reject_senders(), ::testing::ElementsAre("liar"));
  }
  EXPECT_TRUE(storeEmpty(*n.db));
  EXPECT_EQ(n.app->Info({}).last_block_height(), 0);
}

// Until the last chunk proves the whole snapshot, nothing of it is in the store, and the node's
// readers say it is restoring; a restore that dies half-way is dropped at the next start, before
// and after its records moved into the store.
TEST_F(StateHash, UnverifiedRecordsNeverReachTheStore) {
  Node a;
  std::vector<std::string> txs;
  for (int i = 0; i < 60; ++i) txs.push_back(docTx(i, std::string(200, 'y')));
  a.block({schemaTx()});
  const std::string hash = a.block(txs);
  testing::TempDir out;
  auto snap = WriteSnapshot(*a.db->NewView(), out.path(), 2, 0, 512).value();
  ASSERT_GT(snap.chunks, 4u);
  SnapshotStore served(out.path(), 1);

  config::Config conf = config::Defaults();
  conf.App.IndexMode = "off";
  testing::TempDir dir;
  {
    auto db = kvstore::NewTMDB(dir.path()).value();
    auto app = NewApp(conf, *db).value();
    auto progress = std::make_shared<IndexProgress>();
    app->SetIndexProgress(progress);
    ASSERT_EQ(app->OfferSnapshot(Restore::offer(snap, hash)).result(),
              pb::ResponseOfferSnapshot::ACCEPT);
    for (uint32_t i = 0; i + 1 < snap.chunks; ++i) {
      ASSERT_EQ(app->ApplySnapshotChunk(
                       Restore::chunk(i, served.LoadChunk(2, kSnapshotFormat, i).value(), "p"))
                    .result(),
                pb::ResponseApplySnapshotChunk::ACCEPT);
    }
    EXPECT_TRUE(storeEmpty(*db)) << "staged outside the store";
    EXPECT_EQ(app->RestoringHeight(), 2u);
    EXPECT_EQ(progress->Restoring(), 2u);
    pb::RequestCheckTx check;
    check.set_tx(docTx(100, "during the restore"));
    const auto answered = app->CheckTx(check);
    EXPECT_EQ(answered.code(), CodeTypeRestoring);
    EXPECT_THAT(answered.log(), HasSubstr("restoring the snapshot of height 2"));
    // The process dies here: the next start drops the staged records.
  }
  EXPECT_TRUE(std::filesystem::exists(RestoreDir(*kvstore::NewTMDB(dir.path()).value())));
  {
    auto db = kvstore::NewTMDB(dir.path()).value();
    auto app = NewApp(conf, *db).value();
    EXPECT_FALSE(std::filesystem::exists(RestoreDir(*db)));
    EXPECT_EQ(app->Info({}).last_block_height(), 0);
    EXPECT_EQ(app->RestoringHeight(), 0u);
  }
  // Died after its records moved in but before its state was written: they go too, without the
  // space a deletion of each would need.
  {
    auto db = kvstore::NewTMDB(dir.path()).value();
    std::filesystem::create_directories(RestoreDir(*db));
    std::ofstream(std::filesystem::path(RestoreDir(*db)) / "ingesting").close();
    ASSERT_TRUE(a.db->Iterate("", [&](std::string_view k, std::string_view v) {
      if (IsLedgerKey(k)) {
        EXPECT_TRUE(db->Set(k, v));
      }
      return true;
    }));
    ASSERT_FALSE(storeEmpty(*db));
  }
  {
    auto db = kvstore::NewTMDB(dir.path()).value();
    auto app = NewApp(conf, *db).value();
    EXPECT_TRUE(storeEmpty(*db));
    EXPECT_FALSE(std::filesystem::exists(RestoreDir(*db)));
    // It starts the chain from genesis like any empty node, with the genesis records alone.
    pb::RequestInitChain init;
    init.set_app_state_bytes(kGenesis);
    *init.add_validators() = validator('v');
    EXPECT_EQ(app->InitChain(init).app_hash(), a.genesisHash);
  }
}

// InitChain hashes the genesis records alone, whatever a store at height 0 holds besides.
TEST_F(StateHash, TheGenesisHashCoversTheGenesisRecordsAlone) {
  Node clean;
  testing::TempDir dir;
  auto db = kvstore::NewTMDB(dir.path()).value();
  ASSERT_TRUE(db->Set("_s:stray", "left by something else"));
  ASSERT_TRUE(db->Set("_d:_stray_1", "{}"));
  config::Config conf = config::Defaults();
  conf.App.IndexMode = "off";
  auto app = NewApp(conf, *db).value();
  pb::RequestInitChain init;
  init.set_app_state_bytes(kGenesis);
  *init.add_validators() = validator('v');
  EXPECT_EQ(app->InitChain(init).app_hash(), clean.genesisHash);
  EXPECT_FALSE(db->Get("_s:stray").value());
}

// A block that cannot be stored for lack of disk stops the node with a line that says so and
// status 2, before the store's own write path can fail in its way (an assertion).
TEST_F(StateHash, ABlockTheDiskCannotHoldStopsTheNodeCleanly) {
  Node a;
  a.block({schemaTx()});
  a.db->SetMinFreeBytes(uint64_t{1} << 62);
  EXPECT_EXIT(a.block({docTx(1, "one")}), ::testing::ExitedWithCode(2),
              HasSubstr("no space left for the store"));
}

// A node that does not index files no index work for what it restores.
TEST_F(StateHash, ARestoreFilesNoIndexWorkWhenIndexingIsOff) {
  Node a;
  a.block({schemaTx()});
  const std::string hash = a.block({docTx(1, "one"), docTx(2, "two")});
  testing::TempDir out;
  auto snap = WriteSnapshot(*a.db->NewView(), out.path(), 2, 0).value();
  Node b;  // index_mode "off"
  ASSERT_EQ(b.app->OfferSnapshot(Restore::offer(snap, hash)).result(),
            pb::ResponseOfferSnapshot::ACCEPT);
  for (uint32_t i = 0; i < snap.chunks; ++i) {
    auto chunk = SnapshotStore(out.path(), 1).LoadChunk(2, kSnapshotFormat, i).value();
    ASSERT_EQ(b.app->ApplySnapshotChunk(Restore::chunk(i, chunk, "p")).result(),
              pb::ResponseApplySnapshotChunk::ACCEPT);
  }
  EXPECT_EQ(b.infoHash(), hash);
  bool journal = false;
  ASSERT_TRUE(b.db->Iterate(kJournalPrefix, [&](std::string_view key, std::string_view) {
    journal = key.starts_with(kJournalPrefix);
    return false;
  }));
  EXPECT_FALSE(journal);
}

}  // namespace
}  // namespace norvask::app
