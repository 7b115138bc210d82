// Our .proto files must put every field on the wire exactly where the consensus engine's do. The
// vectors below were produced with protoc from the engine's own v0.34.24 definitions.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "abci/framing.h"
#include "tendermint/abci/types.grpc.pb.h"
#include "tendermint/abci/types.pb.h"
#include "hex_util.h"

namespace norvask::abci {
namespace {

namespace gp = google::protobuf;

using testutil::Hex;
using testutil::Unhex;

// A message and its expected encoding in hex, without a frame prefix. The message comes from a
// function, so the table can hold different message types behind one base class.
struct Vector {
  const char* name;
  std::function<std::unique_ptr<gp::Message>()> make;
  const char* hex;
};

// Builds an M, lets the callback fill it and hands it back as the base class. M has to be named by
// the caller, since it cannot be deduced from a lambda; naming it also fixes the type that the
// callbacks' auto parameter takes.
template <class M>
std::unique_ptr<gp::Message> Make(std::function<void(M&)> fill) {
  auto m = std::make_unique<M>();
  fill(*m);
  return m;
}

std::vector<Vector> Vectors() {
  using pb::Request;
  using pb::Response;
  // Calling a mutable accessor selects the oneof variant even if nothing is set in it. That is how
  // flush and the check_tx with code 0 still encode to a tag and a zero length, while fields left
  // at their default do not appear.
  return {
      {"Request flush", [] { return Make<Request>([](auto& r) { r.mutable_flush(); }); }, "1200"},
      {"Response flush", [] { return Make<Response>([](auto& r) { r.mutable_flush(); }); },
       "1a00"},
      {"Request echo",
       [] { return Make<Request>([](auto& r) { r.mutable_echo()->set_message("hello"); }); },
       "0a070a0568656c6c6f"},
      {"Response echo",
       [] { return Make<Response>([](auto& r) { r.mutable_echo()->set_message("hello"); }); },
       "12070a0568656c6c6f"},
      {"Request info",
       [] {
         return Make<Request>([](auto& r) {
           auto* i = r.mutable_info();
           i->set_version("0.34.24");
           i->set_block_version(11);
           i->set_p2p_version(8);
         });
       },
       "1a0d0a07302e33342e3234100b1808"},
      {"Response info",
       [] {
         return Make<Response>([](auto& r) {
           auto* i = r.mutable_info();
           i->set_data("x");
           i->set_version("1.0");
           i->set_app_version(1);
           i->set_last_block_height(5);
           i->set_last_block_app_hash("\x01\x02");
         });
       },
       "22100a01781203312e30180120052a020102"},
      {"Response commit",
       [] {
         return Make<Response>([](auto& r) { r.mutable_commit()->set_data("\x01\x02\x03\x04"); });
       },
       "6206120401020304"},
      {"Response exception",
       [] { return Make<Response>([](auto& r) { r.mutable_exception()->set_error("boom"); }); },
       "0a060a04626f6f6d"},
      {"Response check_tx code 0",
       [] { return Make<Response>([](auto& r) { r.mutable_check_tx(); }); }, "4a00"},
      {"Response check_tx code 1",
       [] {
         return Make<Response>([](auto& r) {
           r.mutable_check_tx()->set_code(1);
           // The second call returns the submessage already there, so the code set just before is
           // kept.
           r.mutable_check_tx()->set_log("bad");
         });
       },
       "4a0708011a03626164"},
      {"Request check_tx recheck",
       [] {
         return Make<Request>([](auto& r) {
           r.mutable_check_tx()->set_tx("ab");
           // The type has to differ from the enum's zero value to reach the wire at all; the
           // default type would leave the field out and its number untested.
           r.mutable_check_tx()->set_type(pb::RECHECK);
         });
       },
       "42060a0261621001"},
      {"ValidatorUpdate",
       [] {
         // Encoded as a message of its own, not inside a Request or Response, so this vector has
         // no variant tag around it.
         return Make<pb::ValidatorUpdate>([](auto& v) {
           v.mutable_pub_key()->set_ed25519("\x01\x02");
           v.set_power(10);
         });
       },
       "0a040a020102100a"},
      {"Response deliver_tx with event",
       [] {
         return Make<Response>([](auto& r) {
           auto* e = r.mutable_deliver_tx()->add_events();
           e->set_type("doc");
           auto* a = e->add_attributes();
           a->set_key("id");
           a->set_value("7");
           a->set_index(true);
         });
       },
       "52123a100a03646f6312090a0269641201371801"},
  };
}

TEST(AbciProto, EncodingsMatchEngineVectors) {
  for (const auto& v : Vectors()) {
    auto msg = v.make();
    std::string wire;
    ASSERT_TRUE(msg->SerializeToString(&wire)) << v.name;
    EXPECT_EQ(Hex(wire), v.hex) << v.name;

    // Decoding the engine's bytes gives back the same message.
    std::unique_ptr<gp::Message> back(msg->New());
    // Parses into a fresh message of the same concrete type, so nothing from the encoded one can
    // leak into the comparison.
    ASSERT_TRUE(back->ParseFromString(Unhex(v.hex))) << v.name;
    EXPECT_TRUE(gp::util::MessageDifferencer::Equals(*back, *msg)) << v.name;
    // Protobuf accepts a field number it does not know and sets the field aside, so a successful
    // parse alone would not show that a number is absent from our definitions.
    EXPECT_TRUE(back->GetReflection()->GetUnknownFields(*back).empty()) << v.name;
  }
}

// Repeats some of the messages above as the socket transport sends them. The prefix holds twice
// the body length: 2 bytes of flush give 4, and the 15 bytes of info give 30, hex 1e.
TEST(AbciProto, FramedEncodingsMatchEngineVectors) {
  pb::Request flush;
  flush.mutable_flush();
  pb::Request echo;
  echo.mutable_echo()->set_message("hello");
  pb::Request info;
  info.mutable_info()->set_version("0.34.24");
  info.mutable_info()->set_block_version(11);
  info.mutable_info()->set_p2p_version(8);
  pb::Response commit;
  commit.mutable_commit()->set_data("\x01\x02\x03\x04");
  struct Case {
    // The base class lets requests and responses share one table. The pointers refer to the locals
    // above, which outlive it.
    const gp::MessageLite* msg;
    const char* hex;
  } cases[] = {
      {&flush, "041200"},
      {&echo, "120a070a0568656c6c6f"},
      {&info, "1e1a0d0a07302e33342e3234100b1808"},
      {&commit, "106206120401020304"},
  };
  for (const auto& c : cases) {
    std::string wire;
    AppendFrame(wire, *c.msg);
    EXPECT_EQ(Hex(wire), c.hex);
  }
}

// The oneof numbers are the part of the wire format the vectors above reach least; a slip there
// would send a request to the wrong handler.
TEST(AbciProto, OneofNumbering) {
  // The order of this list is the test: the name at index i must have field number i + 1.
  // Responses put "exception" in front, which moves the others up by one, so echo is 1 in a
  // Request and 2 in a Response.
  const std::vector<std::string> requests = {
      "echo", "flush", "info", "set_option", "init_chain", "query", "begin_block", "check_tx",
      "deliver_tx", "end_block", "commit", "list_snapshots", "offer_snapshot",
      "load_snapshot_chunk", "apply_snapshot_chunk"};
  std::vector<std::string> responses = requests;
  responses.insert(responses.begin(), "exception");

  // A failed ASSERT returns from this lambda alone, so the responses are still checked when the
  // requests fail.
  auto check = [](const gp::Descriptor* d, const std::vector<std::string>& names) {
    // Equal counts, with every listed name found below, rule out a field that the list does not
    // mention.
    ASSERT_EQ(d->field_count(), static_cast<int>(names.size())) << d->full_name();
    for (size_t i = 0; i < names.size(); ++i) {
      const gp::FieldDescriptor* f = d->FindFieldByName(names[i]);
      ASSERT_NE(f, nullptr) << d->full_name() << "." << names[i];
      EXPECT_EQ(f->number(), static_cast<int>(i + 1)) << d->full_name() << "." << names[i];
      // A plain field with the right name and number would encode alike, but would not clear the
      // other variants when set.
      EXPECT_NE(f->containing_oneof(), nullptr) << d->full_name() << "." << names[i];
    }
  };
  check(pb::Request::descriptor(), requests);
  check(pb::Response::descriptor(), responses);
}

// Fields the node reads or writes beyond those in the vectors, by number.
TEST(AbciProto, FieldNumbersTheNodeUses) {
  // Code that uses a field by name still compiles after its number changes, and both ends of such
  // a change agree with each other. Pinning the number here is what shows a mismatch with the
  // engine.
  struct Case {
    const gp::Descriptor* msg;
    const char* field;
    int number;
  } cases[] = {
      {pb::RequestInitChain::descriptor(), "time", 1},
      {pb::RequestInitChain::descriptor(), "validators", 4},
      {pb::RequestInitChain::descriptor(), "app_state_bytes", 5},
      {pb::RequestInitChain::descriptor(), "initial_height", 6},
      {pb::RequestBeginBlock::descriptor(), "header", 2},
      {tendermint::types::Header::descriptor(), "chain_id", 2},
      {tendermint::types::Header::descriptor(), "height", 3},
      {tendermint::types::Header::descriptor(), "time", 4},
      {tendermint::types::Header::descriptor(), "app_hash", 11},
      {tendermint::types::Header::descriptor(), "proposer_address", 14},
      {pb::RequestQuery::descriptor(), "height", 3},
      {pb::RequestQuery::descriptor(), "prove", 4},
      {pb::ResponseQuery::descriptor(), "log", 3},
      {pb::ResponseQuery::descriptor(), "value", 7},
      {pb::ResponseQuery::descriptor(), "height", 9},
      {pb::ResponseQuery::descriptor(), "codespace", 10},
      {pb::ResponseCheckTx::descriptor(), "mempool_error", 11},
      {pb::ResponseDeliverTx::descriptor(), "codespace", 8},
      {pb::ResponseEndBlock::descriptor(), "validator_updates", 1},
      {pb::ResponseEndBlock::descriptor(), "events", 3},
      {pb::ResponseCommit::descriptor(), "retain_height", 3},
      {pb::ResponseSetOption::descriptor(), "log", 3},
      {pb::Validator::descriptor(), "power", 3},
      {pb::Snapshot::descriptor(), "hash", 4},
      {pb::Snapshot::descriptor(), "metadata", 5},
      {pb::ResponseApplySnapshotChunk::descriptor(), "reject_senders", 3},
      {tendermint::crypto::PublicKey::descriptor(), "secp256k1", 2},
      {tendermint::types::EvidenceParams::descriptor(), "max_age_duration", 2},
  };
  for (const auto& c : cases) {
    const gp::FieldDescriptor* f = c.msg->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.msg->full_name() << "." << c.field;
    EXPECT_EQ(f->number(), c.number) << c.msg->full_name() << "." << c.field;
  }
  // Bytes, not text: the engine sends arbitrary bytes here in this protocol line.
  EXPECT_EQ(pb::EventAttribute::descriptor()->FindFieldByName("key")->type(),
            gp::FieldDescriptor::TYPE_BYTES);
  // Strings and bytes look the same on the wire, and the vectors above hold plain text, so they
  // cannot tell the two apart. A proto3 string field would refuse a value that is not valid UTF-8
  // when parsing.
  EXPECT_EQ(pb::EventAttribute::descriptor()->FindFieldByName("value")->type(),
            gp::FieldDescriptor::TYPE_BYTES);
  EXPECT_EQ(pb::RequestInfo::descriptor()->field_count(), 3);  // no abci_version
}

TEST(AbciProto, ServiceHasTheEngineMethods) {
  // gRPC addresses a call by the full service name and the method name, so these names are as much
  // part of the protocol as the field numbers. The lookup gives null if the package or the service
  // is named differently.
  const gp::ServiceDescriptor* s =
      gp::DescriptorPool::generated_pool()->FindServiceByName("tendermint.abci.ABCIApplication");
  ASSERT_NE(s, nullptr);
  const char* methods[] = {
      "Echo", "Flush", "Info", "SetOption", "DeliverTx", "CheckTx", "Query", "Commit", "InitChain",
      "BeginBlock", "EndBlock", "ListSnapshots", "OfferSnapshot", "LoadSnapshotChunk",
      "ApplySnapshotChunk"};
  // The list has 15 names as well, so once each is found the service can have no further method.
  ASSERT_EQ(s->method_count(), 15);
  for (const char* name : methods) {
    const gp::MethodDescriptor* m = s->FindMethodByName(name);
    ASSERT_NE(m, nullptr) << name;
    // Each method takes and returns the messages named after it; a swapped type would still build
    // but decode the wrong fields.
    EXPECT_EQ(m->input_type()->full_name(), std::string("tendermint.abci.Request") + name);
    EXPECT_EQ(m->output_type()->full_name(), std::string("tendermint.abci.Response") + name);
    // Every call must be unary, one request and one answer.
    EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << name;
  }
}

}  // namespace
}  // namespace norvask::abci
