// Validator administration: the administrator key, signed changes, sequence numbers, the guards
// that keep the consensus engine from halting, the stored records and the block cycle around them.
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/tx.h"
#include "app/validator_service.h"
#include "app/validator_sign.h"
#include "base/gotext.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "log_capture.h"
#include "test_dir.h"

namespace norvask::app {
namespace {

namespace pb = abci::pb;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The length libsodium reports counts the closing NUL that sodium_bin2base64 writes, and pop_back
// drops it. For 32 bytes the buffer is 45 long and 44 characters are returned, padding included.
std::string b64(std::string_view data) {
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// An Ed25519 key pair held as raw bytes. The member initialisers size both strings before the
// constructor body runs, so libsodium writes into buffers of the right length. sodium_init has to
// come first; SetUpTestSuite does this before the first fixture, and with it admin_, is made.
struct keyPair {
  std::string pk = std::string(crypto_sign_PUBLICKEYBYTES, '\0');
  std::string sk = std::string(crypto_sign_SECRETKEYBYTES, '\0');
  keyPair() {
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()),
                        reinterpret_cast<unsigned char*>(sk.data()));
  }
  std::string sign(std::string_view msg) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                         reinterpret_cast<const unsigned char*>(sk.data()));
    return sig;
  }
};

// A validator's key: 32 bytes of `c`.
std::string vkey(char c) { return std::string(32, c); }

pb::ValidatorUpdate update(std::string key, int64_t power) {
  pb::ValidatorUpdate nv;
  nv.mutable_pub_key()->set_ed25519(std::move(key));
  nv.set_power(power);
  return nv;
}

// Builds the request by plain substitution with nothing escaped, so creator and key must not hold
// quotes or backslashes. Doubled braces are how fmt writes a single one. The signature comes in as
// raw bytes and is encoded here, while the key is sent as given, which lets a case pass one that
// is not base64.
std::string validatorTx(std::string_view creator, std::string_view key, int64_t power,
                        int64_t seq, std::string_view signature) {
  return fmt::format(
      R"({{"type":"validator","creator":"{}","body":{{"validator_pub_key":"{}",)"
      R"("validator_power":{},"seq":{},"signature":"{}"}}}})",
      creator, key, power, seq, b64(signature));
}

// Each test gets its own key pair, directory, store and application. Requests go through the
// application's ABCI calls, while recorded and storedSeq look straight into the store; this
// separates what an open block knows from what has been committed.
class Validators : public ::testing::Test {
 protected:
  // Runs once for the suite. Port 0 asks the system for a free port, so several test processes can
  // run side by side.
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    RegisterTxServices();
    ASSERT_TRUE(metrics::Start(metrics::Config{"127.0.0.1:0", "norvask", {}, {}}));
  }
  void SetUp() override {
    db_ = kvstore::NewTMDB(dir_.path()).value();
    conf_ = config::Defaults();
    conf_.App.IndexMode = "off";
    conf_.App.ValidatorAdminPubKey = b64(admin_.pk);
    app_ = NewApp(conf_, *db_).value();
    address_ = NewValidatorAdmin(b64(admin_.pk)).value().Address;
  }

  // A change signed by the administrator and sent by its address.
  std::string signedTx(std::string_view key, int64_t power, int64_t seq) {
    // What gets signed is the key's base64 text, not its 32 raw bytes, together with the same
    // power and seq as in the body. If one of the three differs, the signature no longer matches.
    return validatorTx(address_, key, power, seq,
                       admin_.sign(validatorSignContent(key, power, seq)));
  }
  std::string signedTx(char key, int64_t power, int64_t seq) {
    return signedTx(b64(vkey(key)), power, seq);
  }

  void genesis(std::initializer_list<pb::ValidatorUpdate> validators) {
    pb::RequestInitChain req;
    for (const auto& v : validators) *req.add_validators() = v;
    app_->InitChain(req);
  }
  pb::ResponseCheckTx check(const std::string& tx) {
    pb::RequestCheckTx req;
    req.set_tx(tx);
    return app_->CheckTx(req);
  }
  uint32_t deliver(const std::string& tx) {
    pb::RequestDeliverTx req;
    req.set_tx(tx);
    return app_->DeliverTx(req).code();
  }
  std::vector<uint32_t> deliverAll(const std::vector<std::string>& txs) {
    std::vector<uint32_t> codes;
    for (const auto& tx : txs) codes.push_back(deliver(tx));
    return codes;
  }
  // The power recorded for `key`, or nullopt without a record.
  std::optional<int64_t> recorded(char key) {
    // This asks the store, not the application, so changes of an open block stay invisible until
    // Commit. A missing record gives nullopt, while a failed read or an undecodable record ends
    // the test through value().
    auto value = db_->Get(EncodeKVStoreValidatorKey(vkey(key))).value();
    if (!value) return std::nullopt;
    return DecodeValidatorRecord(*value).value().power();
  }
  std::optional<std::string> storedSeq() { return db_->Get(kValidatorSeqKey).value(); }

  // Members are destroyed from the bottom up: the application goes before the store it works on,
  // and the store before its directory. Keep app_ after db_ and db_ after dir_.
  keyPair admin_;
  std::string address_;
  testing::TempDir dir_;
  std::unique_ptr<kvstore::DB> db_;
  config::Config conf_;
  std::unique_ptr<App> app_;
};

TEST(ValidatorSign, SignedBytesAreCompactJSONInFixedOrder) {
  ValidatorService s;
  s.ValidatorPubKey = "a<b";
  s.ValidatorPower = -3;
  s.SequenceID = 7;
  EXPECT_EQ(s.getBytesForSign(),
            R"({"validator_pub_key":"a\u003cb","validator_power":-3,"seq":7})");
  s.ValidatorPubKey = "AQID+/==";
  s.ValidatorPower = 0;
  EXPECT_EQ(s.getBytesForSign(), R"({"validator_pub_key":"AQID+/==","validator_power":0,"seq":7})");
}

TEST(ValidatorAdminKey, DecodesTheKeyAndItsAddress) {
  // SHA-256 of 32 zero bytes begins 66687aadf862bd776c8fc18b8e9f8e2008971485.
  auto zero = NewValidatorAdmin(std::string(43, 'A') + "=");
  // 43 letters A and one pad sign decode to 32 zero bytes. The address is the first 20 bytes of
  // the key's SHA-256, written as 40 upper-case hex digits.
  ASSERT_TRUE(zero) << zero.error().Message();
  EXPECT_EQ(zero->PubKey, std::string(32, '\0'));
  EXPECT_EQ(zero->Address, "66687AADF862BD776C8FC18B8E9F8E2008971485");
  EXPECT_TRUE(NewValidatorAdmin(config::kDefaultValidatorAdminPubKey));

  // 31, 32 and 33 bytes all encode to 44 characters, so a wrong size shows only in the decoded
  // length. In the first row, offset 3 is that of the space.
  const struct {
    std::string text;
    std::string err;
  } bad[] = {
      {"not base64!", "illegal base64 data at input byte 3"},
      {std::string(43, 'A'), "illegal base64 data"},  // unpadded
      {b64(std::string(31, 'k')), "invalid Ed25519 public key size: got 31, expected 32"},
      {b64(std::string(33, 'k')), "invalid Ed25519 public key size: got 33, expected 32"},
  };
  for (const auto& c : bad) {
    auto r = NewValidatorAdmin(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.err)) << c.text;
  }

  config::AppConfig app;
  EXPECT_EQ(ValidatorAdminOf(app).value().PubKey,
            NewValidatorAdmin(config::kDefaultValidatorAdminPubKey).value().PubKey);
  app.ValidatorAdminPubKey = "not base64!";
  EXPECT_EQ(ValidatorAdminOf(app).error().Message(),
            "failed to init validatorAdmimPubKey: illegal base64 data at input byte 3");

  testing::TempDir dir;
  auto db = kvstore::NewTMDB(dir.path()).value();
  config::Config conf = config::Defaults();
  conf.App.IndexMode = "off";
  conf.App.ValidatorAdminPubKey = b64(std::string(31, 'k'));
  // A key of the wrong size already stops the application from being built, before it can take a
  // request.
  auto built = NewApp(conf, *db);
  ASSERT_FALSE(built);
  EXPECT_THAT(built.error().Message(), StartsWith("failed to init validatorAdmimPubKey: "));
}

TEST_F(Validators, RequestChecks) {
  const std::string key = b64(vkey('c'));
  const std::string content = validatorSignContent(key, 5, 1);
  const std::string good = admin_.sign(content);
  keyPair other;
  std::string lower = address_;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Signs faulty keys and numbers correctly, so those cases can't fail on the signature and must
  // reach the check they are named after.
  auto signedFor = [&](std::string_view k, int64_t power, int64_t seq) {
    return admin_.sign(validatorSignContent(k, power, seq));
  };
  const std::string shortKey = b64(std::string(31, 'c'));

  // CheckTx records nothing, so the cases can share seq 1 without getting in each other's way.
  // Reordered keys and added spaces carry the same values as the good content, yet fail, because
  // verification runs over the exact compact bytes. With no number stored the last applied one
  // counts as 0, which makes 1 the lowest that passes.
  const struct {
    std::string name;
    std::string tx;
    std::string log;  // empty: accepted
  } cases[] = {
      {"good", validatorTx(address_, key, 5, 1, good), ""},
      {"lower-case creator", validatorTx(lower, key, 5, 1, good),
       "creator and pubkey address mismatch"},
      {"empty creator", validatorTx("", key, 5, 1, good), "creator and pubkey address mismatch"},
      {"keys reordered",
       validatorTx(address_, key, 5, 1,
                   admin_.sign(R"({"validator_power":5,"validator_pub_key":")" + key +
                               R"(","seq":1})")),
       "bad signature"},
      {"white space",
       validatorTx(address_, key, 5, 1,
                   admin_.sign(R"({"validator_pub_key": ")" + key +
                               R"(", "validator_power": 5, "seq": 1})")),
       "bad signature"},
      {"63-byte signature", validatorTx(address_, key, 5, 1, good.substr(0, 63)), "bad signature"},
      {"65-byte signature", validatorTx(address_, key, 5, 1, good + "x"), "bad signature"},
      {"no signature", validatorTx(address_, key, 5, 1, ""), "bad signature"},
      {"wrong signer", validatorTx(address_, key, 5, 1, other.sign(content)), "bad signature"},
      {"other power signed", validatorTx(address_, key, 6, 1, good), "bad signature"},
      {"31-byte key", validatorTx(address_, shortKey, 5, 1, signedFor(shortKey, 5, 1)),
       "can't decode public key: invalid Ed25519 public key size: got 31, expected 32"},
      {"key not base64", validatorTx(address_, "c*c", 5, 1, signedFor("c*c", 5, 1)),
       "illegal base64 data at input byte 1"},
      {"seq 0", validatorTx(address_, key, 5, 0, signedFor(key, 5, 0)),
       "validator change seq 0 refused: not greater than the last applied 0"},
  };
  for (const auto& c : cases) {
    pb::ResponseCheckTx res = check(c.tx);
    if (c.log.empty()) {
      EXPECT_EQ(res.code(), CodeTypeOK) << c.name << ": " << res.log();
    } else {
      EXPECT_EQ(res.code(), CodeTypeBadRequest) << c.name;
      EXPECT_EQ(res.log(), c.log) << c.name;
    }
  }
  // Refused changes leave nothing behind.
  EXPECT_FALSE(recorded('c'));
  EXPECT_FALSE(storedSeq());
}

TEST_F(Validators, ASignedChangeIsAppliedAtMostOnce) {
  genesis({update(vkey('a'), 10)});
  // Starting at 7 shows that gaps are allowed: a number has to be greater than the last one
  // applied, not its direct successor.
  const std::string seven = signedTx('c', 5, 7);
  app_->BeginBlock({});
  // The replay and a second change with the same number are refused within the block.
  EXPECT_EQ(deliverAll({seven, seven, signedTx('d', 3, 7), signedTx('d', 3, 6)}),
            (std::vector<uint32_t>{0, 400, 400, 400}));
  // CheckTx sees the committed store alone: nothing of the open block yet.
  EXPECT_EQ(check(seven).code(), CodeTypeOK);
  app_->EndBlock({});
  app_->Commit();

  EXPECT_EQ(storedSeq(), "7");
  for (int64_t seq : {7, 5}) {
    pb::ResponseCheckTx res = check(signedTx('d', 3, seq));
    EXPECT_EQ(res.code(), CodeTypeBadRequest) << seq;
    EXPECT_EQ(res.log(), fmt::format("validator change seq {} refused: not greater than the "
                                     "last applied 7",
                                     seq));
  }
  EXPECT_EQ(check(signedTx('d', 3, 8)).code(), CodeTypeOK);

  // The number survives a restart.
  app_ = NewApp(conf_, *db_).value();
  // The new application shares only the store with the old one, so refusing 7 here rests on the
  // number that Commit wrote.
  app_->BeginBlock({});
  EXPECT_EQ(deliverAll({seven, signedTx('d', 3, 8)}), (std::vector<uint32_t>{400, 0}));
}

// Updates that the consensus engine would refuse by halting the chain are refused as requests.
TEST_F(Validators, ChangesThatWouldHaltTheChainAreRefused) {
  genesis({update(vkey('a'), 10), update(vkey('b'), 20)});
  // Genesis gives a total of 30. For the new validator c, max - 29 would make max + 1 and is
  // refused, while max - 30 lands exactly on max. For a, its own 10 comes off first: 20 + (max -
  // 20) is max, and max - 19 is one too many.
  const int64_t max = kMaxTotalVotingPower;
  const struct {
    char key;
    int64_t power;
    std::string log;  // empty: accepted
  } cases[] = {
      {'c', -1, "validator power -1 refused: a voting power cannot be negative"},
      {'c', max + 1,
       "validator power 1152921504606846976 refused: above the largest voting power "
       "1152921504606846975"},
      {'c', max - 29,
       "validator power 1152921504606846946 refused: the validators' total voting power would "
       "exceed 1152921504606846975"},
      {'c', max - 30, ""},
      {'a', max - 20, ""},  // a's own power is replaced, not added
      {'a', max - 19, "the validators' total voting power would exceed"},
      {'a', 0, ""},
      {'e', 0, ""},  // no record: a no-op
  };
  // The accepted cases don't add up, as CheckTx leaves the store unchanged: each is judged against
  // the genesis total of 30. For the same reason the block below can begin again at seq 1.
  int64_t seq = 0;
  for (const auto& c : cases) {
    pb::ResponseCheckTx res = check(signedTx(c.key, c.power, ++seq));
    if (c.log.empty()) {
      EXPECT_EQ(res.code(), CodeTypeOK) << c.key << " " << c.power << ": " << res.log();
    } else {
      EXPECT_EQ(res.code(), CodeTypeBadRequest) << c.key << " " << c.power;
      EXPECT_THAT(res.log(), HasSubstr(c.log)) << c.key << " " << c.power;
    }
  }

  // Within a block the guards count the changes delivered before.
  app_->BeginBlock({});
  testing::ProcessLogCapture log;
  // Removing a leaves b as the only validator, so the removal of b is refused although the store
  // still holds both. deliver returns codes alone, so the reasons are looked up in the captured
  // log.
  EXPECT_EQ(deliverAll({signedTx('a', 0, 1), signedTx('b', 0, 2), signedTx('e', 0, 3)}),
            (std::vector<uint32_t>{0, 400, 0}));
  pb::ResponseEndBlock end = app_->EndBlock({});
  app_->Commit();
  ASSERT_EQ(end.validator_updates_size(), 1);
  EXPECT_EQ(end.validator_updates(0).SerializeAsString(), update(vkey('a'), 0).SerializeAsString());
  EXPECT_FALSE(recorded('a'));
  EXPECT_EQ(recorded('b'), 20);
  EXPECT_EQ(storedSeq(), "3");  // the no-op removal used its number up
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("removal of validator " + b64(vkey('b')) +
                              " refused: it is the last recorded validator"));
  EXPECT_THAT(text, HasSubstr("applyUpdateValidator: validator not exist: pubkey=" +
                              b64(vkey('e'))));
}

TEST_F(Validators, BlockWritesLandAtCommitAndEndBlockSendsOneUpdatePerKey) {
  genesis({update(vkey('a'), 10), update(vkey('b'), 20)});
  app_->BeginBlock({});
  // d is added and removed within the block: the engine never hears of it.
  EXPECT_EQ(deliverAll({signedTx('c', 5, 1), signedTx('a', 0, 2), signedTx('c', 7, 3),
                        signedTx('d', 3, 4), signedTx('d', 0, 5), signedTx('a', 4, 6)}),
            (std::vector<uint32_t>(6, 0)));
  EXPECT_EQ(app_->GetState().Tx, 6);

  pb::ResponseEndBlock end = app_->EndBlock({});
  // Six changes shrink to two updates that carry the final powers: c went to 5 and then 7, a to 0
  // and then 4. Their order follows delivery, not the key bytes, so c precedes a.
  ASSERT_EQ(end.validator_updates_size(), 2);
  EXPECT_EQ(end.validator_updates(0).SerializeAsString(), update(vkey('c'), 7).SerializeAsString());
  EXPECT_EQ(end.validator_updates(1).SerializeAsString(), update(vkey('a'), 4).SerializeAsString());
  ASSERT_EQ(end.events_size(), 1);
  EXPECT_EQ(end.events(0).type(), "block");

  // Nothing of the block is in the store before Commit.
  EXPECT_EQ(recorded('a'), 10);
  EXPECT_FALSE(recorded('c'));
  EXPECT_FALSE(storedSeq());
  app_->Commit();
  EXPECT_EQ(recorded('a'), 4);
  EXPECT_EQ(recorded('b'), 20);
  EXPECT_EQ(recorded('c'), 7);
  EXPECT_FALSE(recorded('d'));
  EXPECT_EQ(storedSeq(), "6");
  EXPECT_EQ(app_->GetState().Height, 1);

  // The next block starts with an empty queue.
  app_->BeginBlock({});
  EXPECT_EQ(app_->EndBlock({}).validator_updates_size(), 0);
}

TEST_F(Validators, InitChainRecordsGenesisValidatorsAtOnce) {
  pb::RequestInitChain req;
  *req.add_validators() = update(vkey('a'), 10);
  *req.add_validators() = update(std::string(31, 's'), 10);
  pb::ValidatorUpdate secp;
  secp.mutable_pub_key()->set_secp256k1(std::string(33, 's'));
  secp.set_power(10);
  *req.add_validators() = secp;
  *req.add_validators() = update(vkey('b'), 0);
  *req.add_validators() = update(vkey('c'), 5);
  testing::ProcessLogCapture log;
  pb::ResponseInitChain res = app_->InitChain(req);
  // In ABCI an empty response tells the engine to keep the validators from genesis.
  EXPECT_EQ(res.ByteSizeLong(), 0u);

  // Read without a Commit, since genesis records are written at once. The two unusable keys are
  // logged and skipped without stopping the loop, as the record of the later c shows. Power 0
  // leaves no record for b.
  EXPECT_EQ(db_->Get(EncodeKVStoreValidatorKey(vkey('a'))).value(),
            EncodeValidatorRecord(update(vkey('a'), 10)).value());
  EXPECT_EQ(recorded('c'), 5);
  EXPECT_FALSE(recorded('b'));
  EXPECT_FALSE(storedSeq());
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("InitChain: failed to update validator: err=can't decode public "
                              "key: invalid Ed25519 public key size: got 31, expected 32"));
  EXPECT_THAT(text, HasSubstr("InitChain: failed to update validator: err=can't decode public "
                              "key: public key is not an Ed25519 key"));
  EXPECT_THAT(text, HasSubstr("Init chain success"));
}

TEST(ValidatorRecord, LengthPrefixedUpdate) {
  // The update {pub_key {ed25519: 01 02}, power: 10} is 8 bytes: prefix 2*8 = 0x10.
  EXPECT_EQ(EncodeValidatorRecord(update("\x01\x02", 10)).value(),
            std::string("\x10\x0a\x04\x0a\x02\x01\x02\x10\x0a", 9));
  // A 32-byte key and power 10: 38 bytes, prefix 76.
  const std::string record = EncodeValidatorRecord(update(vkey('k'), 10)).value();
  ASSERT_EQ(record.size(), 39u);
  EXPECT_EQ(record[0], '\x4c');
  // 64 bytes need a two-byte prefix: 128 as a varint.
  const std::string wide = EncodeValidatorRecord(update(std::string(58, 'k'), 10)).value();
  ASSERT_EQ(wide.size(), 66u);
  EXPECT_EQ(wide.substr(0, 2), "\x80\x01");
  EXPECT_EQ(DecodeValidatorRecord(wide).value().pub_key().ed25519(), std::string(58, 'k'));
  EXPECT_EQ(DecodeValidatorRecord(record).value().power(), 10);

  // In order: no prefix at all; 0x12, which announces 9 bytes where 2 follow; 0x11, an odd zigzag
  // value that stands for -9; and 0x80, a varint whose next byte is missing.
  for (std::string_view bad : {std::string_view(), std::string_view("\x12\x0a\x04", 3),
                               std::string_view("\x11\x0a\x04\x0a\x02\x01\x02\x10\x0a", 9),
                               std::string_view("\x80", 1)}) {
    EXPECT_FALSE(DecodeValidatorRecord(bad)) << GoQuote(bad);
  }
}

}  // namespace
}  // namespace norvask::app
