/*
 * Checks how an ABCI answer is held to a byte ceiling before it goes out. Bound, or BoundResponse
 * for the socket transport's Response, measures a message, edits it in place when a smaller answer
 * may stand in, and returns a Bounded with the verdict, the original size, the limit and the name
 * of the call. Enforce then acts on that result: it logs nothing for a fit, warns of a replacement
 * and ends the process on a fatal verdict. Sizes are counted framed for the socket and bare for
 * gRPC, so both ways are tested close to the limit.
 */
#include "abci/bound.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "abci/framing.h"

namespace norvask::abci {
namespace {

using ::testing::HasSubstr;
using V = Bounded::Verdict;

// Small enough to work the sizes out by hand, yet large enough to hold the log text of a replaced
// query.
constexpr size_t kLimit = 1000;

std::string Bytes(size_t n, char c = 'x') { return std::string(n, c); }

// With a height below 128 and 300 bytes of metadata this encodes to 343 bytes: 2 each for height,
// format and chunks, 34 for the hash and 303 for the metadata. As a list entry it takes 3 more for
// tag and length, so 346.
pb::Snapshot Snap(uint64_t height, size_t metadata) {
  pb::Snapshot s;
  s.set_height(height);
  s.set_format(1);
  s.set_chunks(3);
  s.set_hash(Bytes(32, 'h'));
  s.set_metadata(Bytes(metadata, 'm'));
  return s;
}

// Bytes of the frame the socket transport writes for `resp`.
size_t FrameSize(const pb::Response& resp) {
  // Encodes the message for real instead of computing its size, which makes it an independent
  // measure for what BoundResponse and WireSize report.
  std::string out;
  AppendFrame(out, resp);
  return out.size();
}

// One answer and the ceiling it is held to. The check may be null, as in the fatal cases, where
// there is no replacement to look at.
struct Case {
  const char* name;
  std::function<void(pb::Response&)> fill;
  size_t limit;
  V verdict;
  // Checks the answer after bounding; `before` is the answer as the application gave it.
  std::function<void(const pb::Response& before, const pb::Response& after)> check;
};

// The text names the size of the answer before bounding, so it must be built from the copy taken
// then; the replaced answer would give a smaller number.
std::string TooLarge(const pb::Response& before, size_t limit) {
  return TooLargeText(FrameSize(before), limit);
}

// Every kind of answer, under and over the ceiling, through the socket transport's framing.
TEST(Bound, EachKindOfAnswer) {
  const auto unchanged = [](const pb::Response& before, const pb::Response& after) {
    EXPECT_EQ(after.SerializeAsString(), before.SerializeAsString());
  };
  const Case cases[] = {
      {"query that fits", [](pb::Response& r) { r.mutable_query()->set_value(Bytes(900)); },
       kLimit, V::kFits, unchanged},
      {"query over",
       [](pb::Response& r) {
         auto* q = r.mutable_query();
         q->set_value(Bytes(2000));
         q->set_key("k");
         q->set_info("i");
         q->set_codespace("elsewhere");
         q->set_height(42);
         q->mutable_proof_ops()->add_ops()->set_data(Bytes(10));
       },
       kLimit, V::kReplaced,
       [](const pb::Response& before, const pb::Response& after) {
         const pb::ResponseQuery& q = after.query();
         EXPECT_EQ(q.code(), CodeTypeAnswerTooLarge);
         EXPECT_EQ(q.log(), TooLarge(before, kLimit) + "; ask for fewer results");
         EXPECT_EQ(q.height(), 42);
         EXPECT_TRUE(q.value().empty() && q.key().empty() && q.info().empty());
         // A code is read together with its codespace, so the new code must not stay under the
         // application's "elsewhere".
         EXPECT_TRUE(q.codespace().empty());
         EXPECT_FALSE(q.has_proof_ops());
       }},
      {"check tx over",
       [](pb::Response& r) {
         auto* c = r.mutable_check_tx();
         c->set_data(Bytes(2000));
         c->set_gas_wanted(5);
         c->set_codespace("elsewhere");
         c->add_events()->set_type("e");
       },
       kLimit, V::kReplaced,
       [](const pb::Response& before, const pb::Response& after) {
         pb::ResponseCheckTx want;
         want.set_code(CodeTypeAnswerTooLarge);
         want.set_log(TooLarge(before, kLimit));
         // Comparing with a message that has just a code and a log covers data, gas, events and
         // codespace in one step: any of them left behind would change the bytes.
         EXPECT_EQ(after.check_tx().SerializeAsString(), want.SerializeAsString());
       }},
      {"snapshots that fit",
       [](pb::Response& r) { *r.mutable_list_snapshots()->add_snapshots() = Snap(9, 100); },
       kLimit, V::kFits, unchanged},
      {"snapshots over: the oldest go",
       [](pb::Response& r) {
         // Heights run from newest to oldest. Three entries of 346 bytes make 1038, past the
         // limit; two make 692, or 697 with the outer tag, length and frame prefix.
         for (uint64_t h : {50, 40, 30, 20, 10}) {
           *r.mutable_list_snapshots()->add_snapshots() = Snap(h, 300);
         }
       },
       kLimit, V::kReplaced,
       [](const pb::Response&, const pb::Response& after) {
         const auto& got = after.list_snapshots().snapshots();
         // Each takes some 350 bytes: two of them fit in 1000, three do not.
         ASSERT_EQ(got.size(), 2);
         EXPECT_EQ(got[0].height(), 50u);
         EXPECT_EQ(got[1].height(), 40u);
         EXPECT_EQ(got[1].metadata(), Bytes(300, 'm'));
       }},
      {"one snapshot alone over: none left",
       [](pb::Response& r) { *r.mutable_list_snapshots()->add_snapshots() = Snap(7, 5000); },
       kLimit, V::kReplaced,
       [](const pb::Response&, const pb::Response& after) {
         EXPECT_TRUE(after.has_list_snapshots());
         EXPECT_EQ(after.list_snapshots().snapshots_size(), 0);
       }},
      {"chunk over",
       [](pb::Response& r) { r.mutable_load_snapshot_chunk()->set_chunk(Bytes(2000)); }, kLimit,
       V::kReplaced,
       [](const pb::Response&, const pb::Response& after) {
         // This message has no code or log to carry a reason, so the variant stays set with an
         // empty chunk, and the sizes are found in the warning that Enforce logs.
         EXPECT_TRUE(after.has_load_snapshot_chunk());
         EXPECT_TRUE(after.load_snapshot_chunk().chunk().empty());
       }},
      {"chunk that fits",
       [](pb::Response& r) { r.mutable_load_snapshot_chunk()->set_chunk(Bytes(990)); }, kLimit,
       V::kFits, unchanged},
      // Answers hashed into blocks or compared at the handshake: no replacement.
      {"info over", [](pb::Response& r) { r.mutable_info()->set_data(Bytes(2000)); }, kLimit,
       V::kFatal, nullptr},
      {"init chain over",
       [](pb::Response& r) { r.mutable_init_chain()->set_app_hash(Bytes(2000)); }, kLimit,
       V::kFatal, nullptr},
      {"begin block over",
       [](pb::Response& r) { r.mutable_begin_block()->add_events()->set_type(Bytes(2000)); },
       kLimit, V::kFatal, nullptr},
      {"deliver tx over", [](pb::Response& r) { r.mutable_deliver_tx()->set_data(Bytes(2000)); },
       kLimit, V::kFatal, nullptr},
      {"end block over",
       [](pb::Response& r) { r.mutable_end_block()->add_events()->set_type(Bytes(2000)); },
       kLimit, V::kFatal, nullptr},
      {"commit over", [](pb::Response& r) { r.mutable_commit()->set_data(Bytes(2000)); }, kLimit,
       V::kFatal, nullptr},
      {"commit that fits", [](pb::Response& r) { r.mutable_commit()->set_data(Bytes(32)); },
       kLimit, V::kFits, unchanged},
      // The small fixed answers fall under the same rule.
      {"echo over", [](pb::Response& r) { r.mutable_echo()->set_message(Bytes(2000)); }, kLimit,
       V::kFatal, nullptr},
      {"set option over", [](pb::Response& r) { r.mutable_set_option()->set_log(Bytes(2000)); },
       kLimit, V::kFatal, nullptr},
      {"exception over", [](pb::Response& r) { r.mutable_exception()->set_error(Bytes(2000)); },
       kLimit, V::kFatal, nullptr},
      {"apply chunk over",
       [](pb::Response& r) { r.mutable_apply_snapshot_chunk()->add_reject_senders(Bytes(2000)); },
       kLimit, V::kFatal, nullptr},
      // A flush takes three bytes framed, an offer five.
      {"flush over", [](pb::Response& r) { r.mutable_flush(); }, 2, V::kFatal, nullptr},
      {"flush that fits", [](pb::Response& r) { r.mutable_flush(); }, 3, V::kFits, unchanged},
      {"offer over",
       [](pb::Response& r) {
         r.mutable_offer_snapshot()->set_result(pb::ResponseOfferSnapshot::ACCEPT);
       },
       4, V::kFatal, nullptr},
      // A replacement that still does not fit is not sent either.
      {"query whose replacement is over", [](pb::Response& r) {
         // The framed query takes 208 bytes. The log text that a replacement must carry is itself
         // longer than 50, so even a kind that may be replaced ends as fatal here.
         r.mutable_query()->set_value(Bytes(200));
       },
       50, V::kFatal, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::Response before;
    c.fill(before);
    // BoundResponse edits the answer it is given, so the original is kept for the size and the
    // checks.
    pb::Response after = before;
    const Bounded b = BoundResponse(after, c.limit);
    EXPECT_EQ(b.verdict, c.verdict);
    // The reported size is that of the answer as given, also when a smaller one has taken its
    // place.
    EXPECT_EQ(b.size, FrameSize(before));
    EXPECT_EQ(b.limit, c.limit);
    EXPECT_EQ(after.value_case(), before.value_case());
    if (c.verdict != V::kFatal) {
      EXPECT_LE(FrameSize(after), c.limit);
    }
    EXPECT_EQ(b.replaced.empty(), c.verdict != V::kReplaced);
    if (c.check) c.check(before, after);
  }
}

// An empty variant fits easily, so the name is filled in even when there is nothing to report. It
// is spelled like the ABCI method, DeliverTx, not like the oneof field, deliver_tx.
TEST(Bound, NamesTheCallOfEachAnswer) {
  struct {
    std::function<void(pb::Response&)> fill;
    std::string_view method;
  } cases[] = {
      {[](pb::Response& r) { r.mutable_info(); }, "Info"},
      {[](pb::Response& r) { r.mutable_commit(); }, "Commit"},
      {[](pb::Response& r) { r.mutable_deliver_tx(); }, "DeliverTx"},
      {[](pb::Response& r) { r.mutable_query(); }, "Query"},
      {[](pb::Response& r) { r.mutable_load_snapshot_chunk(); }, "LoadSnapshotChunk"},
      {[](pb::Response& r) { r.mutable_apply_snapshot_chunk(); }, "ApplySnapshotChunk"},
  };
  for (const auto& c : cases) {
    pb::Response r;
    c.fill(r);
    EXPECT_EQ(BoundResponse(r, kLimit).method, c.method);
  }
}

// The size the socket transport accounts for is the frame it writes, for every length of the
// answer's varints and for one-byte and two-byte field tags alike.
TEST(Bound, FramedSizeIsTheFrameWritten) {
  // Many of these lengths sit where a varint grows. For a commit, 59 bytes make an inner message
  // of 61 and a body of 63, whose doubled length 126 still fits a one-byte prefix; 60 bytes make a
  // body of 64, doubled 128, and the prefix takes two. Likewise 125 bytes give an inner length of
  // 127, one byte, and 126 give 128, two bytes.
  for (size_t n : {0, 1, 58, 59, 60, 61, 62, 125, 126, 127, 128, 8188, 8189, 8190, 8191, 8192,
                   16380, 16381, 16384, 1048571, 1048576, 4194304}) {
    pb::Response commit;
    commit.mutable_commit()->set_data(Bytes(n));
    EXPECT_EQ(WireSize(commit.commit().ByteSizeLong(), pb::Response::kCommitFieldNumber,
                       Wire::kFramed),
              FrameSize(commit))
        << n;
    pb::Response apply;  // variant 16: a two-byte tag
    apply.mutable_apply_snapshot_chunk()->add_reject_senders(Bytes(n));
    EXPECT_EQ(WireSize(apply.apply_snapshot_chunk().ByteSizeLong(),
                       pb::Response::kApplySnapshotChunkFieldNumber, Wire::kFramed),
              FrameSize(apply))
        << n;
    EXPECT_EQ(WireSize(n, pb::Response::kCommitFieldNumber, Wire::kBare), n);
  }
  pb::ResponseQuery q;
  q.set_code(3);
  // The cost of one field is checked by difference: 300 bytes add 303, with one byte of tag and
  // two of length. An empty bytes field is left off the wire in proto3 and so costs nothing.
  const size_t without = q.ByteSizeLong();
  q.set_value(Bytes(300));
  EXPECT_EQ(without + BytesFieldSize(pb::ResponseQuery::kValueFieldNumber, 300), q.ByteSizeLong());
  EXPECT_EQ(BytesFieldSize(pb::ResponseQuery::kValueFieldNumber, 0), 0u);
}

// The gRPC transport sends the bare message: an answer of exactly the ceiling goes out, one byte
// more does not.
TEST(Bound, BareAnswersUpToTheCeilingInclusive) {
  pb::ResponseCommit commit;
  commit.set_data(Bytes(997));  // tag, two-byte length, content
  // Guards the arithmetic, 1 + 2 + 997 = 1000; if it were off, the checks below would miss the
  // edge.
  ASSERT_EQ(commit.ByteSizeLong(), kLimit);
  EXPECT_EQ(Bound(commit, kLimit, Wire::kBare).verdict, V::kFits);
  EXPECT_EQ(Bound(commit, kLimit - 1, Wire::kBare).verdict, V::kFatal);
  // Framed, the same answer takes more than the ceiling.
  EXPECT_EQ(Bound(commit, kLimit, Wire::kFramed).verdict, V::kFatal);

  // The same edge for a kind that may be replaced. Bound edits the query, so the call that fits
  // comes first and has to leave the value whole for the second.
  pb::ResponseQuery q;
  q.set_value(Bytes(997));
  EXPECT_EQ(Bound(q, kLimit, Wire::kBare).verdict, V::kFits);
  EXPECT_EQ(q.value().size(), 997u);
  const Bounded b = Bound(q, kLimit - 1, Wire::kBare);
  EXPECT_EQ(b.verdict, V::kReplaced);
  EXPECT_EQ(b.size, kLimit);
  EXPECT_EQ(q.log(),
            "the answer of 1000 bytes passes the limit of 999 bytes (abci_max_response_bytes); "
            "ask for fewer results");
}

// A replaced answer is logged as a warning naming the call and the sizes.
TEST(Bound, EnforceLogsAReplacementAsAWarning) {
  const std::string path = ::testing::TempDir() + "abci-bound-" + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  log::Logger logger;
  logger.SetOutputs(fd, false);
  const log::TMLogger tm(logger, log::Fields{{"module", "abci-server"}});

  // An answer that fits is enforced first; the single line expected below shows that it logged
  // nothing.
  pb::ResponseLoadSnapshotChunk fits;
  Enforce(Bound(fits, kLimit, Wire::kBare), tm);
  pb::ResponseLoadSnapshotChunk chunk;
  chunk.set_chunk(Bytes(5000));
  Enforce(Bound(chunk, kLimit, Wire::kBare), tm);
  ::close(fd);

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << text.str();
  EXPECT_THAT(lines[0], HasSubstr("level=warning"));
  EXPECT_THAT(lines[0], HasSubstr("method=LoadSnapshotChunk"));
  EXPECT_THAT(lines[0], HasSubstr("size=5003"));
  EXPECT_THAT(lines[0], HasSubstr("limit=1000"));
  EXPECT_THAT(lines[0], HasSubstr("empty chunk"));
  EXPECT_THAT(lines[0], HasSubstr("module=abci-server"));
}

// An answer that can be neither sent nor replaced ends the process with one line saying why.
TEST(BoundDeathTest, EnforceEndsTheProcessOnAnAnswerNothingMayReplace) {
  // 2000 bytes of data encode to 2003. Enforce runs in the child process of EXPECT_EXIT, so its
  // exit leaves this test running, and the pattern is matched against what the child wrote to
  // standard error.
  pb::ResponseCommit commit;
  commit.set_data(Bytes(2000));
  EXPECT_EXIT(Enforce(Bound(commit, kLimit, Wire::kBare), log::GetTMLogger()),
              ::testing::ExitedWithCode(2),
              "level=error.*the answer to Commit of 2003 bytes passes the limit of 1000 bytes "
              "\\(abci_max_response_bytes\\)");
}

}  // namespace
}  // namespace norvask::abci
