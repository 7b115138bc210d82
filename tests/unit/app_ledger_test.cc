// The ledger: envelopes, keys, the block buffer and the block cycle with schemas and documents,
// against a real store (the search index off).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/actions.h"
#include "app/app.h"
#include "app/buffer.h"
#include "app/schema_service.h"
#include "app/tx.h"
#include "es/index_name.h"
#include "metrics/metrics.h"
#include "test_dir.h"

namespace norvask::app {
namespace {

namespace pb = abci::pb;
using ::testing::HasSubstr;

// The id and title fields have no default and must be given, while year may be left out and
// becomes 0. Tests below cut this text at its first "[" and drop its last two characters, "]}", to
// build variants, so a change must keep that shape.
const std::string kBook =
    R"({"type":"record","name":"book","fields":[)"
    R"({"name":"id","type":"string","primary":true,"index":{"type":"keyword"}},)"
    R"({"name":"title","type":"string","index":{"type":"text"}},)"
    R"({"name":"year","type":"long","default":0}]})";

// The data goes in as raw JSON, not as a quoted string, so a caller passes an object, null, or
// "string" with its own quotes. Nothing is escaped, and the doubled braces are fmt's way to write
// one brace.
std::string schemaTx(std::string_view name, std::string_view data, std::string_view creator = "ann") {
  return fmt::format(R"({{"type":"schema","creator":"{}","body":{{"schema_name":"{}","data":{}}}}})",
                     creator, name, data);
}

// The document is pasted in unparsed, which lets a test send a number such as 1e400 with exactly
// its own digits.
std::string docTx(std::string_view schema, std::string_view doc, std::string_view creator = "ann") {
  return fmt::format(R"({{"type":"doc","creator":"{}","body":{{"schema_name":"{}","doc_data":{}}}}})",
                     creator, schema, doc);
}

// Each test gets a new directory, store and application, so heights and counts start afresh.
// Transactions go through check() alone or through block(), which runs a whole cycle and commits,
// after which stored() and GetState() show the outcome.
class Ledger : public ::testing::Test {
 protected:
  // Runs once for the suite, before the first test. The services must be registered before a
  // transaction is parsed, since its type is looked up among them. Port 0 lets the system choose a
  // free port, so test processes running side by side do not collide.
  static void SetUpTestSuite() {
    RegisterTxServices();
    ASSERT_TRUE(metrics::Start(metrics::Config{"127.0.0.1:0", "norvask", {}, {}}));
  }
  // The store is opened first because the application works on it by reference. The index is off,
  // so the results checked here come from the store and the state.
  void SetUp() override {
    db_ = kvstore::NewTMDB(dir_.path()).value();
    conf_ = config::Defaults();
    conf_.App.IndexMode = "off";
    app_ = NewApp(conf_, *db_).value();
  }

  // Needs no open block: tests call it between blocks, and it leaves the counters as they were.
  pb::ResponseCheckTx check(const std::string& tx) {
    pb::RequestCheckTx req;
    req.set_tx(tx);
    return app_->CheckTx(req);
  }
  // Meant for use inside block(), between BeginBlock and EndBlock.
  pb::ResponseDeliverTx deliver(const std::string& tx) {
    pb::RequestDeliverTx req;
    req.set_tx(tx);
    return app_->DeliverTx(req);
  }
  // One block of `txs`, at `unix_nanos` by its header; the codes DeliverTx answered.
  std::vector<uint32_t> block(const std::vector<std::string>& txs, int64_t unix_nanos = 0) {
    // The time is split into the header's seconds and nanoseconds: 1'700'000'000'500'000'000
    // becomes 1'700'000'000 s and 500'000'000 ns. It should not be negative, as the remainder
    // would then be negative too.
    pb::RequestBeginBlock begin;
    begin.mutable_header()->mutable_time()->set_seconds(unix_nanos / 1'000'000'000);
    begin.mutable_header()->mutable_time()->set_nanos(static_cast<int32_t>(unix_nanos % 1'000'000'000));
    app_->BeginBlock(begin);
    // Codes keep the order of the transactions, and a refusal does not stop the block: those after
    // it are still delivered, then the block ends and commits. An empty list still makes a block
    // and moves the height.
    std::vector<uint32_t> codes;
    for (const auto& tx : txs) codes.push_back(deliver(tx).code());
    app_->EndBlock({});
    app_->Commit();
    return codes;
  }
  // The inner value() unwraps the result of the read, so what is left tells a missing key, an
  // empty optional, from a stored text.
  std::optional<std::string> stored(std::string_view key) { return db_->Get(key).value(); }

  // Members are destroyed in reverse order: the application goes before the store it uses, and the
  // store before the directory that holds its files. Keep this order of declaration.
  testing::TempDir dir_;
  std::unique_ptr<kvstore::DB> db_;
  config::Config conf_;
  std::unique_ptr<App> app_;
};

// Names of the envelope's keys match in any case and unknown keys are skipped, at the top and in
// the body. A null or absent type leaves the name empty, so the lookup fails with nothing after
// "service". An absent body is a syntax error, while a null one has its own message.
TEST(Envelope, DecodingRules) {
  RegisterTxServices();
  // The error is matched as a part of the message, so a case can name just the piece that matters,
  // such as the field and the kind it expected.
  struct Case {
    std::string_view tx;
    std::string_view err;  // empty: a service comes back
  } cases[] = {
      {R"({"TYPE":"schema","Creator":"ann","BODY":{"schema_name":"b","data":{}}})", ""},
      {R"({"type":"doc","x":[1,{"y":null}],"body":{"schema_name":"b","doc_data":{},"z":1}})", ""},
      {R"({"type":"simple_search","body":{}})", "ParseTxInfo error: not found the service simple_search"},
      {R"({"body":{}})", "ParseTxInfo error: not found the service "},
      {R"({"type":null,"body":{}})", "ParseTxInfo error: not found the service "},
      {"null", "ParseTxInfo error: not found the service "},
      {R"({"type":"doc"})", "json: syntax error"},
      {R"({"type":"doc","body":null})", "json: transaction body is null"},
      {R"({"type":"doc","body":[1]})", "cannot unmarshal array into Go value of type app.DocumentService"},
      {R"({"type":"doc","body":"x"})", "cannot unmarshal string into Go value of type app.DocumentService"},
      {R"({"type":"doc","body":{"schema_name":5}})", "Go struct field DocumentService.schema_name of type string"},
      {R"({"type":"doc","creator":1,"body":{}})", "Go struct field TxInfo.creator of type string"},
      {R"([1])", "cannot unmarshal array into Go value of type app.TxInfo"},
      {R"({"type":"doc","body":{}} x)", "json: syntax error"},
  };
  // A success has no error to read, hence the fatal assertion before svc.error(): an envelope
  // wrongly accepted ends the test there.
  for (const Case& c : cases) {
    auto svc = ParseTxInfo(c.tx);
    if (c.err.empty()) {
      EXPECT_TRUE(svc) << c.tx << ": " << svc.error().Message();
    } else {
      ASSERT_FALSE(svc) << c.tx;
      EXPECT_THAT(svc.error().Message(), HasSubstr(std::string(c.err))) << c.tx;
    }
  }
}

TEST(Envelope, BodyKeepsItsTextAndTheEnvelopeCreatorWins) {
  RegisterTxServices();
  // The body names another creator, writes DATA in capitals and has odd spacing. The data must
  // come back with its inner spaces intact, because the schema text is stored as it was sent, and
  // the envelope's creator must replace the body's.
  const std::string tx =
      R"({"type":"schema","creator":"ann","type":"schema","body":{"creator":"eve","DATA": {"type" : "string"} }})";
  auto svc = ParseTxInfo(tx);
  ASSERT_TRUE(svc) << svc.error().Message();
  // The pointer is borrowed from svc, which must stay alive while schema is used.
  auto* schema = dynamic_cast<SchemaService*>(svc->get());
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->Data, R"({"type" : "string"})");
  EXPECT_EQ(schema->GetCreator(), "ann");
  // Same bytes, a new object each time.
  EXPECT_NE(ParseTxInfo(tx)->get(), ParseTxInfo(tx)->get());
  // A null raw value is kept as the text null; null for a text field leaves it alone.
  auto info = DecodeTxInfo(R"({"type":"doc","type":null,"body":null})").value();
  EXPECT_EQ(info.Type, "doc");
  EXPECT_EQ(info.Body, "null");
  // Encoding writes all three keys in a fixed order, an empty creator included, and places the
  // body as raw JSON, so null appears without quotes.
  EXPECT_EQ(EncodeTxInfo(info), R"({"type":"doc","creator":"","body":null})");
}

// The creator takes no part in these keys: two creators who write the same id to one schema write
// the same record. Changing a layout would leave records already stored under keys that are no
// longer looked up.
TEST(Keys, LayoutOfStoredRecords) {
  EXPECT_EQ(EncodeKVStoreSchemaKey("book", "ann"), "_s:book");
  // Underscores join the parts, and names and ids may contain them too, so different pairs can
  // share a key: schema "a" with id "b_c" and schema "a_b" with id "c" both give "_d:_a_b_c". The
  // ledger must therefore check who owns a key.
  EXPECT_EQ(EncodeKVStoreDataKeyS("book", "ann", "42"), "_d:_book_42");
  EXPECT_EQ(EncodeDocID("ann", "42"), "42");
  EXPECT_EQ(EncodeESIndexKey("ann", "42"), "42");
  // The key is raw bytes, so the lengths are explicit: four for "_vt:" and two for the key.
  EXPECT_EQ(EncodeKVStoreValidatorKey(std::string("\x01\x02", 2)), std::string("_vt:\x01\x02", 6));
}

// Lower case is judged over Unicode, not ASCII alone: "é" passes and "É" fails, U+10428 passes and
// its capital U+10400 fails.
TEST(IndexName, ElasticsearchRule) {
  // U+1C89 is a capital only from Unicode 16.0 on.
  for (std::string_view ok : {"book", "a_b", "a-b", "a+b", "a.b", "é", "b1", "...", "\U00010428",
                              "\u1c89"}) {
    EXPECT_TRUE(es::ValidIndexName(ok)) << ok;
  }
  // The longest name accepted is 255 characters of ASCII; the last check of this test tries 256.
  EXPECT_TRUE(es::ValidIndexName(std::string(255, 'a')));
  // The signs "-", "_" and "+" are refused at the start only, as "a-b", "a_b" and "a+b" pass
  // above. Likewise "." and ".." are refused as whole names while "..." passes. The byte 0xff
  // stands for text that is not valid UTF-8.
  for (std::string_view bad : {"", ".", "..", "Book", "bÉ", "a b", "a/b", "a\\b", "a*", "a?", "a\"",
                               "a<", "a>", "a|", "a,b", "a#", "a:b", "-a", "_a", "+a", "\xff",
                               "a\U00010400", "\u1c90", "b\ua7c0"}) {
    EXPECT_FALSE(es::ValidIndexName(bad)) << bad;
  }
  EXPECT_FALSE(es::ValidIndexName(std::string(256, 'a')));
}

// A caller may keep the list from GetItems() while the buffer goes on to the next block, so
// Reset() and Append() must not reach into it.
TEST(Buffer, ListsHandedOutDoNotChange) {
  auto buf = NewBlockBuffer();
  EXPECT_TRUE(buf->GetItems().empty());
  auto doc = std::make_shared<DocItem>();
  doc->SchemaName = "book";
  doc->DocID = "1";
  buf->Append(doc);
  // If this list shared its contents with the buffer, the reset and two appends that follow would
  // leave it with two items instead of one.
  BufferItems first = buf->GetItems();
  buf->Reset();
  buf->Append(doc);
  buf->Append(doc);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(buf->GetItems().size(), 2u);
  // The owner is found by the full document key, built from the item's schema name and id.
  // Appending the same document twice gives two items but still one owner.
  EXPECT_EQ(buf->DocKeyOwner("_d:_book_1"), "book");
  buf->Reset();
  EXPECT_EQ(buf->DocKeyOwner("_d:_book_1"), std::nullopt);
}

// Documents go to the store and the index, and a schema goes to the store and to index creation,
// so one item can stand in two groups.
TEST(Actions, GroupingKeepsBufferOrder) {
  auto s = std::make_shared<SchemaItem>();
  auto d1 = std::make_shared<DocItem>();
  auto d2 = std::make_shared<DocItem>();
  // The schema is placed between the documents to show that grouping does not move it: the store's
  // group must keep the order d1, s, d2, because later writes to a key replace earlier ones.
  auto groups = ClassifyBufferItems({d1, s, d2});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[ESInsertAction], (BufferItems{d1, d2}));
  EXPECT_EQ(groups[KVStoreInsertAction], (BufferItems{d1, s, d2}));
  EXPECT_EQ(groups[ESCreateSchemaAction], (BufferItems{s}));
  EXPECT_TRUE(ClassifyBufferItems({}).empty());
}

// The index attribute is copied as JSON without being judged, so even the string "odd" reaches the
// mapping. Field n has no such attribute and is left out, and the extra entry is sorted in among
// the schema's own.
TEST(Mapping, OnlyIndexedTopLevelFieldsInNameOrder) {
  auto schema = avro::ParseSchema(
                    R"({"type":"record","name":"r","fields":[{"name":"z","type":"string","index":{"type":"keyword"}},)"
                    R"({"name":"a","type":"long","index":"odd"},{"name":"n","type":"int"}]})")
                    .value();
  ESIndexMapping m;
  m.Properties = ParseSchema2ESIndexMapping(*schema, {{"extra", R"({"type":"long"})"}}).value();
  EXPECT_EQ(m.JSON(),
            R"({"mappings":{"properties":{"a":"odd","extra":{"type":"long"},"z":{"type":"keyword"}}}})");
  // A schema that is not a record has no fields to map and is refused. The message is matched with
  // the spelling the code gives it.
  EXPECT_EQ(ParseSchema2ESIndexMapping(*avro::ParseSchema(R"("string")").value(), {}).error().Message(),
            "shema invalid");
}

// What a block stores depends on the block alone: a schema's last update is the block's time,
// in UTC, whatever the node's clock and time zone say.
TEST_F(Ledger, ASchemasLastUpdateIsItsBlocksTime) {
  // The zone is copied into a string because the pointer from getenv may no longer hold after
  // setenv. The null pointer is kept as well, to tell an unset TZ from an empty one when
  // restoring.
  const char* zone = std::getenv("TZ");
  const std::string saved = zone ? zone : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  // The zone set above is 14 hours ahead of UTC, so a local time would read 12:13:20 on the next
  // day instead of 22:13:20, and the node's clock would give another date altogether.
  EXPECT_EQ(block({schemaTx("book", kBook)}, 1'700'000'000'500'000'000), (std::vector<uint32_t>{0}));
  // The environment belongs to the whole process, so it is put back before the result is checked.
  // An unset variable must be unset again, since an empty TZ means something else to the C
  // library.
  if (zone) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // The half second is written as ".5": zeros at the end of the fraction are dropped.
  EXPECT_EQ(FormatRFC3339Nano(app_->GetState().SchemaState.at("book").LastUpdateTime),
            "2023-11-14T22:13:20.5Z");
}

TEST_F(Ledger, SchemaThenDocumentsAreStoredAndCounted) {
  // The same schema with other white space before its field list. It shows that the store keeps
  // the sender's bytes and does not write the schema anew.
  const std::string spaced = "{ \"type\": \"record\", \"name\": \"book\",\n \"fields\": [" +
                             kBook.substr(kBook.find('[') + 1);
  EXPECT_EQ(check(schemaTx("book", spaced)).code(), 0u);
  EXPECT_EQ(block({schemaTx("book", spaced)}), (std::vector<uint32_t>{0}));
  EXPECT_EQ(stored("_s:book"), spaced);

  // Id b1 comes twice in one block: both are accepted and the later one is what the store holds
  // after the commit.
  EXPECT_EQ(block({docTx("book", R"({"id":"b1","title":"Dune","year":1965})"),
                   docTx("book", R"({"id":"b2","title":"Emma"})", "bob"),
                   docTx("book", R"({"id":"b1","title":"Dune II","year":1969})")}),
            (std::vector<uint32_t>{0, 0, 0}));
  // Stored documents have their keys in name order, with the creator and schema name added to the
  // sender's fields.
  EXPECT_EQ(stored("_d:_book_b1"),
            R"({"_creator":"ann","_schema_name":"book","id":"b1","title":"Dune II","year":1969})");
  // The year was not sent, so its default of 0 is written into the record.
  EXPECT_EQ(stored("_d:_book_b2"),
            R"({"_creator":"bob","_schema_name":"book","id":"b2","title":"Emma","year":0})");

  // Two blocks give height 2, and one schema plus three documents give 4 transactions. Documents
  // count accepted writes, not distinct keys: 3 here, though two records exist. The schema's own
  // count includes the transaction that created it, so it is 1 + 3 = 4. The earlier check() adds
  // nothing.
  const State& s = app_->GetState();
  EXPECT_EQ(s.Height, 2);
  EXPECT_EQ(s.Tx, 4);
  EXPECT_EQ(s.Document, 3);
  EXPECT_EQ(s.SchemaState.at("book").Count, 4);
  // Both blocks ran at Unix time 0, so this relies on an unset Time being different from that
  // instant.
  EXPECT_NE(s.SchemaState.at("book").LastUpdateTime, Time{});
  EXPECT_THAT(app_->Info({}).data(), HasSubstr(R"("document":3,"height":2)"));
}

TEST_F(Ledger, RefusalsCarryTheServiceText) {
  // The schema is committed first, because the cases below need it in the store, to clash with its
  // name or to write documents to it.
  ASSERT_EQ(block({schemaTx("book", kBook)}), (std::vector<uint32_t>{0}));
  // Most cases break one rule and are otherwise sound, so the text shows which check answered. Id
  // and title must be given and id may not be empty, unknown fields are refused, and a long does
  // not take 1.5.
  struct Case {
    std::string tx;
    std::string log;
  } cases[] = {
      {docTx("nope", R"({"id":"1"})"), "failed get schema"},
      {schemaTx("book", R"("nope")"), "the schema book already exist"},  // the name is checked first
      {schemaTx("Book", kBook), "invalid schema name: Book"},
      {schemaTx("_b", kBook), "invalid schema name: _b"},
      {schemaTx("", kBook), "invalid schema name: "},
      {schemaTx("s1", R"("string")"), "schema type not record. get 6"},
      {schemaTx("s2", "null"), "schema type not record. get 13"},
      {schemaTx("s3", R"({"type":"record","name":"r","fields":[{"name":"a","type":"string"}]})"),
       "not found primary field"},
      {schemaTx("s4", R"({"type":"record","name":"r","fields":[{"name":"a","type":"nope"}]})"),
       "parse schema err="},
      {docTx("book", R"({"id":"","title":"t"})"), "parse primary value error"},
      {docTx("book", R"({"id":"x","title":"t","extra":1})"), "extra"},
      {docTx("book", R"({"id":"x"})"), "title"},
      {docTx("book", R"({"id":"x","title":"t","year":1.5})"), "year"},
  };
  // No case is delivered here, so the refusals leave the state as it was for the counts at the
  // end.
  for (const Case& c : cases) {
    pb::ResponseCheckTx checked = check(c.tx);
    EXPECT_EQ(checked.code(), 400u) << c.tx;
    EXPECT_THAT(checked.log(), HasSubstr(c.log)) << c.tx;
  }
  // A schema created in a block is not visible to documents of the same block.
  EXPECT_EQ(block({schemaTx("film", kBook), docTx("film", R"({"id":"f","title":"t"})")}),
            (std::vector<uint32_t>{0, 400}));
  // The two transactions are the schemas book and film. The refused document raises neither
  // counter.
  EXPECT_EQ(app_->GetState().Tx, 2);
  EXPECT_EQ(app_->GetState().Document, 0);
}

// Each refusal answers alike in CheckTx and DeliverTx.
TEST_F(Ledger, WhatTheIndexCannotHoldIsRefused) {
  // All fields but the id have defaults, so a case can send the id and just the field it tries.
  const std::string nums =
      R"({"type":"record","name":"n","fields":[{"name":"id","type":"string","primary":true},)"
      R"({"name":"d","type":"double","default":0},{"name":"l","type":"long","default":0}]})";
  // With a bytes field as primary key, ids can be made that are not valid text.
  const std::string blobs =
      R"({"type":"record","name":"b","fields":[{"name":"k","type":"bytes","primary":true}]})";
  // Committed in a block of their own, since documents cannot use a schema from the same block.
  ASSERT_EQ(block({schemaTx("nums", nums), schemaTx("blobs", blobs)}),
            (std::vector<uint32_t>{0, 0}));
  // 256 characters of two bytes each make 512 bytes, exactly the limit. One more "a" makes 513,
  // which shows that the limit counts bytes and not characters.
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "\u00e9";
    return s;
  }();
  // The first number is 2^64, too big for a 64-bit integer but fine for a double field. A long
  // cannot take 10^20 and a double cannot take 1e400, and there the field is named in the message.
  // Elsewhere in the envelope, a schema's default included, the number is refused before any field
  // is looked at.
  struct Case {
    std::string tx;
    std::string log;  // empty: accepted
  } cases[] = {
      {docTx("nums", R"({"id":"big","d":18446744073709551616})"), ""},
      {docTx("nums", R"({"id":"l","l":100000000000000000000})"),
       R"(cannot decode field "l": 100000000000000000000 is out of range for long)"},
      {docTx("nums", R"({"id":"inf","d":-1e400})"),
       R"(cannot decode field "d": -1e400 is out of range for double)"},
      // Outside the document a big number refuses the envelope, whatever the field.
      {R"({"type":"doc","creator":"ann","n":100000000000000000000,)"
       R"("body":{"schema_name":"nums","doc_data":{"id":"x"}}})",
       "number 100000000000000000000 does not fit in 64 bits: only a document's fields take such "
       "numbers"},
      {R"({"type":"doc","creator":1e400,"body":{"schema_name":"nums","doc_data":{"id":"x"}}})",
       "number 1e400 does not fit in 64 bits"},
      {R"({"type":"doc","body":{"doc_data":{"id":"x","d":1e400},)"
       R"("schema_name":"nums","x":[-1e999]}})",
       "number -1e999 does not fit in 64 bits"},
      {schemaTx("s", R"({"type":"record","name":"r","fields":[)"
                     R"({"name":"a","type":"double","primary":true,"default":1e400}]})"),
       "number 1e400 does not fit in 64 bits"},
      // Ids: at most 512 bytes of UTF-8.
      {docTx("nums", fmt::format(R"({{"id":"{}"}})", std::string(512, 'x'))), ""},
      {docTx("nums", fmt::format(R"({{"id":"{}"}})", accents)), ""},
      {docTx("nums", fmt::format(R"({{"id":"{}"}})", std::string(513, 'x'))),
       "document id is 513 bytes long; the index takes ids of at most 512 bytes"},
      {docTx("nums", fmt::format(R"({{"id":"{}a"}})", accents)),
       "document id is 513 bytes long; the index takes ids of at most 512 bytes"},
      // A bytes key must be UTF-8: the index would merge the others.
      {docTx("blobs", R"({"k":"abc"})"), ""},
      {docTx("blobs", R"({"k":"\u00c3\u00a9"})"), ""},  // the two bytes of é
      {docTx("blobs", R"({"k":"a\u00ff"})"), "document id is not valid UTF-8 (byte 1)"},
      {docTx("blobs", R"({"k":"\u00c3"})"), "document id is not valid UTF-8 (byte 0)"},
  };
  // Every case is checked and then delivered in a block of its own, so the two codes can be
  // compared. The text is checked for CheckTx alone.
  for (const Case& c : cases) {
    pb::ResponseCheckTx checked = check(c.tx);
    EXPECT_EQ(checked.code(), c.log.empty() ? 0u : 400u) << c.tx << "\n" << checked.log();
    // An accepted case has an empty log text, which any string contains, so this line asks nothing
    // of it.
    EXPECT_THAT(checked.log(), HasSubstr(c.log)) << c.tx;
    EXPECT_EQ(block({c.tx}), (std::vector<uint32_t>{c.log.empty() ? 0u : 400u})) << c.tx;
  }
  // 2^64 is written with the shortest digits that read back as the same double, hence
  // 18446744073709552000 and not 18446744073709551616.
  EXPECT_EQ(stored("_d:_nums_big"), R"({"_creator":"ann","_schema_name":"nums",)"
                                    R"("d":18446744073709552000,"id":"big","l":0})");
  // The characters U+00C3 and U+00A9 in the JSON stand for one byte each, and together they are
  // the UTF-8 form of "é" in the key.
  EXPECT_TRUE(stored("_d:_blobs_\u00e9"));
}

// Names are also compared within the block being built, because the store does not yet hold the
// first schema when the second arrives.
TEST_F(Ledger, OneSchemaNamePerBlock) {
  const std::string later =
      kBook.substr(0, kBook.size() - 2) + R"(,{"name":"x","type":"int"}]})";
  // CheckTx sees the committed store alone: both pass there.
  EXPECT_EQ(check(schemaTx("book", kBook)).code(), 0u);
  EXPECT_EQ(check(schemaTx("book", later)).code(), 0u);
  // The film schema stands between the two, so the clash is found across the block and not just
  // between neighbours. The later schema is valid by itself and differs by one field, so its name
  // is the sole reason for the 400.
  EXPECT_EQ(block({schemaTx("book", kBook), schemaTx("film", kBook), schemaTx("book", later)}),
            (std::vector<uint32_t>{0, 0, 400}));
  // The first schema stays as it was, and the refused one does not count towards it.
  EXPECT_EQ(stored("_s:book"), kBook);
  EXPECT_EQ(app_->GetState().SchemaState.at("book").Count, 1);
}

TEST(Mapping, IndexFieldsAreCountedAsTheClusterCountsThem) {
  // Takes the fields alone and wraps them in a record. The check is not fatal because a lambda
  // that returns a value cannot use ASSERT, so the fields given must parse before the result is
  // dereferenced.
  auto count = [](const std::string& fields) {
    auto schema = avro::ParseSchema(R"({"type":"record","name":"r","fields":[)" + fields + "]}");
    EXPECT_TRUE(schema) << fields;
    return CountIndexFields(**schema, kMaxIndexFields);
  };
  // Each bookkeeping string counts as text plus its keyword sub-field, 2 × 2 = 4. A field of type
  // null still counts as one, an array counts as its items, and a map is its object plus its
  // values. In the last case the schema declares _creator itself and takes that string's place, so
  // 4 + 1 = 5.
  const struct {
    std::string fields;
    size_t want;  // the two bookkeeping strings make 4
  } cases[] = {
      {R"({"name":"a","type":"long"})", 5},
      {R"({"name":"a","type":"string"})", 6},  // text and its keyword sub-field
      {R"({"name":"a","type":"string","index":{"type":"keyword"}})", 5},
      {R"({"name":"a","type":"string",)"
       R"("index":{"type":"text","fields":{"raw":{"type":"keyword"}}}})",
       6},
      {R"({"name":"a","type":"null"},{"name":"b","type":{"type":"array","items":"null"}})", 6},
      {R"({"name":"a","type":["null","string","long"]})", 8},  // object, string (2), long
      {R"({"name":"a","type":{"type":"map","values":"boolean"}})", 6},
      {R"({"name":"a","type":{"type":"array","items":{"type":"enum","name":"e","symbols":["X"]}}})",
       6},
      {R"({"name":"a","type":{"type":"record","name":"in","fields":[{"name":"x","type":"int"}]}},)"
       R"({"name":"b","type":"in"})",
       8},  // each use of a named record counts again
      {R"({"name":"a","type":{"type":"record","name":"node",)"
       R"("fields":[{"name":"next","type":["null","node"]}]}})",
       7},  // a record inside itself is its object alone: node, next's union, the inner node
      {R"({"name":"a","type":{"type":"record","name":"o",)"
       R"("fields":[{"name":"x","type":"int"},{"name":"y","type":"int"}]},)"
       R"("index":{"type":"object","properties":{"x":{"type":"long"}}}})",
       7},  // an object mapping takes undeclared fields too
      {R"({"name":"_creator","type":"string"},{"name":"a","type":"int"})", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(count(c.fields), c.want) << c.fields;
  // Counting stops past the cap.
  std::string many = R"({"name":"f0","type":"long"})";
  // 5000 long fields would come to 5004. The answer is the cap plus one, so a result above the cap
  // means "too many" and not the real number.
  for (int i = 1; i < 5000; ++i) many += fmt::format(R"(,{{"name":"f{}","type":"long"}})", i);
  EXPECT_EQ(count(many), kMaxIndexFields + 1);
}

TEST_F(Ledger, SchemasPastTheIndexFieldLimitAreRefused) {
  // n long fields and the two bookkeeping strings: 996 fields fill the index's 1000.
  auto wide = [](int n) {
    // The first field is primary, so that a refusal comes from the number of fields and not from a
    // missing key.
    std::string fields = R"({"name":"f0","type":"long","primary":true})";
    for (int i = 1; i < n; ++i) fields += fmt::format(R"(,{{"name":"f{}","type":"long"}})", i);
    return R"({"type":"record","name":"w","fields":[)" + fields + "]}";
  };
  // 997 + 4 = 1001, one field past the limit.
  pb::ResponseCheckTx refused = check(schemaTx("wide", wide(997)));
  EXPECT_EQ(refused.code(), 400u);
  EXPECT_EQ(refused.log(),
            "schema needs more than 1000 fields in its index, the most an index takes");
  // Both use the same name: a refused schema does not reserve it, so the one with 996 + 4 = 1000
  // fields is accepted later in the same block.
  EXPECT_EQ(block({schemaTx("wide", wide(997)), schemaTx("wide", wide(996))}),
            (std::vector<uint32_t>{400, 0}));
}

// A document key joins schema name and id with underscores, so two schemas can reach the same key.
// The one that holds it keeps it.
TEST_F(Ledger, DocumentKeysOfAnotherSchemaAreNotTaken) {
  const std::string schema = kBook;
  ASSERT_EQ(block({schemaTx("a_b", schema), schemaTx("a", schema)}),
            (std::vector<uint32_t>{0, 0}));
  ASSERT_EQ(block({docTx("a_b", R"({"id":"c","title":"t"})")}), (std::vector<uint32_t>{0}));
  // "a" with "b_c" spells the same key as "a_b" with "c", committed just before. The message names
  // both the key and its owner.
  pb::ResponseCheckTx taken = check(docTx("a", R"({"id":"b_c","title":"t"})"));
  EXPECT_EQ(taken.code(), 400u);
  EXPECT_EQ(taken.log(), "document key _d:_a_b_c is taken by schema a_b");
  // Within one block, and a rewrite by the same schema stays allowed.
  EXPECT_EQ(block({docTx("a", R"({"id":"x_y","title":"t"})"), docTx("a_x", R"({"id":"y"})"),
                   docTx("a", R"({"id":"x_y","title":"u"})"),
                   docTx("a_b", R"({"id":"c","title":"again"})")}),
            (std::vector<uint32_t>{0, 400, 0, 0}));
  // The rewrite from the owning schema replaced the record.
  EXPECT_THAT(stored("_d:_a_b_c").value(), HasSubstr(R"("title":"again")"));
}

TEST_F(Ledger, PrimaryValueTexts) {
  // The attribute "primary" marks the key by being there, even with the value null. The schema
  // also declares _creator with a default, to show that the ledger's own value wins over it.
  const std::string schema =
      R"({"type":"record","name":"r","fields":[{"name":"k","type":"long","primary":null},)"
      R"({"name":"_creator","type":"string","default":"mine"}]})";
  ASSERT_EQ(block({schemaTx("nums", schema)}), (std::vector<uint32_t>{0}));
  ASSERT_EQ(block({docTx("nums", R"({"k":42})"), docTx("nums", R"({"k":-5,"_creator":"x"})")}),
            (std::vector<uint32_t>{0, 0}));
  // The creator is the envelope's "ann", not the default "mine".
  EXPECT_EQ(stored("_d:_nums_42"), R"({"_creator":"ann","_schema_name":"nums","k":42})");
  EXPECT_TRUE(stored("_d:_nums_-5"));

  // The remaining kinds are called directly: strings and bytes are used as they are, and other
  // values by their JSON text.
  EXPECT_EQ(PrimaryValueText(avro::Value(std::string("s")), nullptr), "s");
  EXPECT_EQ(PrimaryValueText(avro::Value::MakeBytes("b"), nullptr), "b");
  EXPECT_EQ(PrimaryValueText(avro::Value(true), nullptr), "true");
  EXPECT_EQ(PrimaryValueText(avro::Value(1.5), nullptr), "1.5");
  EXPECT_EQ(PrimaryValueText(avro::Value(), nullptr), "null");
}

TEST_F(Ledger, StateIsSavedWithTheBlockAndSurvivesRestart) {
  // The document is refused because its schema is created in the same block, so one transaction is
  // counted.
  ASSERT_EQ(block({schemaTx("book", kBook), docTx("book", R"({"id":"1","title":"t"})")}),
            (std::vector<uint32_t>{0, 400}));
  // The new application is built on the same store before the old one is let go, so what it knows
  // of the state can come only from what Commit saved.
  app_ = NewApp(conf_, *db_).value();
  EXPECT_EQ(app_->GetState().Height, 1);
  EXPECT_EQ(app_->GetState().Tx, 1);
  EXPECT_EQ(app_->GetState().SchemaState.at("book").Count, 1);
  // An empty block moves only the height.
  block({});
  EXPECT_EQ(app_->GetState().Height, 2);
  EXPECT_EQ(app_->GetState().Tx, 1);
}

}  // namespace
}  // namespace norvask::app
