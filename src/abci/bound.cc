/*
 * Measures ABCI answers in the bytes they take on the wire and, when one passes the limit, shrinks
 * or substitutes it in place or marks it unsendable. BoundResponse picks the variant held by a
 * socket Response and hands it to Bound, which takes the call name and field number from Answer,
 * measures with WireSize, lets the matching replace overload change the message, and measures
 * again. The outcome travels in a Bounded, which Enforce turns into silence, a warning or the end
 * of the process. Enforce therefore has to run after Bound and before the answer is sent.
 */
#include "abci/bound.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

namespace norvask::abci {
namespace {

using google::protobuf::io::CodedOutputStream;

// A varint carries seven bits per byte: 127 takes one byte, 128 takes two.
size_t varintSize(size_t n) { return CodedOutputStream::VarintSize64(n); }

// The low three bits hold the wire type and never change the length, so they can stay zero. Field
// 15 gives 120, one byte; field 16 gives 128, two bytes.
size_t tagSize(int field) {
  return CodedOutputStream::VarintSize32(static_cast<uint32_t>(field) << 3);
}

// The call each answer belongs to and its variant number in Response.
template <class M>
struct Answer;
// The primary template is only declared, so using Bound with a type that has no entry here fails
// to compile instead of measuring with a wrong field number.
#define NORVASK_ANSWER(Type, Name, Field)                             \
  template <>                                                         \
  struct Answer<pb::Type> {                                           \
    static constexpr std::string_view kMethod = Name;                 \
    static constexpr int kField = pb::Response::k##Field##FieldNumber; \
  };
NORVASK_ANSWER(ResponseException, "Exception", Exception)
NORVASK_ANSWER(ResponseEcho, "Echo", Echo)
NORVASK_ANSWER(ResponseFlush, "Flush", Flush)
NORVASK_ANSWER(ResponseInfo, "Info", Info)
NORVASK_ANSWER(ResponseSetOption, "SetOption", SetOption)
NORVASK_ANSWER(ResponseInitChain, "InitChain", InitChain)
NORVASK_ANSWER(ResponseQuery, "Query", Query)
NORVASK_ANSWER(ResponseBeginBlock, "BeginBlock", BeginBlock)
NORVASK_ANSWER(ResponseCheckTx, "CheckTx", CheckTx)
NORVASK_ANSWER(ResponseDeliverTx, "DeliverTx", DeliverTx)
NORVASK_ANSWER(ResponseEndBlock, "EndBlock", EndBlock)
NORVASK_ANSWER(ResponseCommit, "Commit", Commit)
NORVASK_ANSWER(ResponseListSnapshots, "ListSnapshots", ListSnapshots)
NORVASK_ANSWER(ResponseOfferSnapshot, "OfferSnapshot", OfferSnapshot)
NORVASK_ANSWER(ResponseLoadSnapshotChunk, "LoadSnapshotChunk", LoadSnapshotChunk)
NORVASK_ANSWER(ResponseApplySnapshotChunk, "ApplySnapshotChunk", ApplySnapshotChunk)
#undef NORVASK_ANSWER

// Whether a message of so many bytes fits on the wire.
using Fits = std::function<bool(size_t)>;

// Replaces an oversized answer with one that may fit: what it became, for the log; nullopt for
// the answers nothing may replace. The consensus connection's answers and Info are compared with
// other nodes' (hashed into blocks, or checked at the handshake); the small fixed answers have
// nothing that could grow.
template <class M>
std::optional<std::string> replace(M&, const Bounded&, const Fits&) {
  // Bound turns nullopt into kFatal. The non-template overloads below win over this template for
  // their exact types, so a new answer type is irreplaceable until it gets its own overload.
  return std::nullopt;
}

std::optional<std::string> replace(pb::ResponseQuery& r, const Bounded& b, const Fits&) {
  // Saved first because the assignment below overwrites the whole message.
  const int64_t height = r.height();
  r = TooLargeQueryAnswer(b.size, b.limit);
  r.set_height(height);
  return fmt::format("answered code {}", CodeTypeAnswerTooLarge);
}

std::optional<std::string> replace(pb::ResponseCheckTx& r, const Bounded& b, const Fits&) {
  // A refusal: the transaction stays out of the mempool, as on a node that judged it invalid.
  r.Clear();
  r.set_code(CodeTypeAnswerTooLarge);
  r.set_log(TooLargeText(b.size, b.limit));
  return fmt::format("answered code {}", CodeTypeAnswerTooLarge);
}

std::optional<std::string> replace(pb::ResponseListSnapshots& r, const Bounded&,
                                   const Fits& fits) {
  // One pass over the sizes, not one per snapshot dropped.
  const int total = r.snapshots_size();
  // Each entry's full cost is kept so that dropping it later is one subtraction.
  std::vector<size_t> sizes(static_cast<size_t>(total));
  size_t body = 0;
  for (int i = 0; i < total; ++i) {
    const size_t n = r.snapshots(i).ByteSizeLong();
    // An entry costs its tag, its length and its body: with a one-byte tag, a snapshot of 300
    // bytes adds 1 + 2 + 300 = 303.
    sizes[static_cast<size_t>(i)] = tagSize(pb::ResponseListSnapshots::kSnapshotsFieldNumber) +
                                    varintSize(n) + n;
    body += sizes[static_cast<size_t>(i)];
  }
  // Entries are dropped from the tail until the rest fits. Three entries of 303 bytes sent bare
  // under a limit of 700 go from 909 to 606, so two are kept. The count can reach zero, which
  // leaves an empty list.
  int keep = total;
  while (keep > 0 && !fits(body)) body -= sizes[static_cast<size_t>(--keep)];
  // Newest first: the ones dropped are the oldest.
  r.mutable_snapshots()->DeleteSubrange(keep, total - keep);
  return fmt::format("dropped the oldest {} of {} snapshots", total - keep, total);
}

std::optional<std::string> replace(pb::ResponseLoadSnapshotChunk& r, const Bounded&,
                                   const Fits&) {
  // The engine takes an empty chunk as "this node does not have it" and asks another peer.
  r.clear_chunk();
  return std::string("answered an empty chunk");
}

}  // namespace

// For example, 60 bytes in a field with a one-byte tag make a Response of 1 + 1 + 60 = 62 bytes
// and a frame of 63.
size_t WireSize(size_t n, int field, Wire wire) {
  if (wire == Wire::kBare) return n;
  // A Response holding the answer as its one field, after the frame's zigzag length prefix.
  const size_t resp = tagSize(field) + varintSize(n) + n;
  // The prefix encodes twice the length, so it grows to two bytes at 64 rather than at 128: a
  // Response of 64 bytes is prefixed with the varint of 128 and takes 66 bytes.
  return varintSize(2 * resp) + resp;
}

size_t BytesFieldSize(int field, size_t n) {
  return n == 0 ? 0 : tagSize(field) + varintSize(n) + n;
}

std::string TooLargeText(size_t size, size_t limit) {
  return fmt::format(
      "the answer of {} bytes passes the limit of {} bytes (abci_max_response_bytes)", size, limit);
}

pb::ResponseQuery TooLargeQueryAnswer(size_t size, size_t limit) {
  pb::ResponseQuery r;
  r.set_code(CodeTypeAnswerTooLarge);
  r.set_log(TooLargeText(size, limit) + "; ask for fewer results");
  return r;
}

template <class M>
Bounded Bound(M& answer, size_t limit, Wire wire) {
  using A = Answer<M>;
  Bounded b;
  b.method = A::kMethod;
  b.limit = limit;
  // Taken before any replacement, so the texts and logs report the size the application produced.
  // A size equal to the limit still fits.
  b.size = WireSize(answer.ByteSizeLong(), A::kField, wire);
  if (b.size <= limit) return b;
  // Takes a message size and adds the transport's overhead, so the replace overloads need not know
  // the wire form. It refers to this call's arguments and must not outlive it.
  const Fits fits = [&](size_t n) { return WireSize(n, A::kField, wire) <= limit; };
  std::optional<std::string> replaced = replace(answer, b, fits);
  // The replacement is measured too, since a very small limit can be passed even by the refusal
  // text. In that case the answer has already been altered, although the verdict is kFatal.
  if (!replaced || !fits(answer.ByteSizeLong())) {
    b.verdict = Bounded::Verdict::kFatal;
    return b;
  }
  b.verdict = Bounded::Verdict::kReplaced;
  b.replaced = std::move(*replaced);
  return b;
}

// The body of Bound is visible only in this source file, so other callers link against these
// instantiations. A new answer type needs a line here as well as an Answer entry.
#define NORVASK_BOUND(Type) template Bounded Bound<pb::Type>(pb::Type&, size_t, Wire);
NORVASK_BOUND(ResponseException)
NORVASK_BOUND(ResponseEcho)
NORVASK_BOUND(ResponseFlush)
NORVASK_BOUND(ResponseInfo)
NORVASK_BOUND(ResponseSetOption)
NORVASK_BOUND(ResponseInitChain)
NORVASK_BOUND(ResponseQuery)
NORVASK_BOUND(ResponseBeginBlock)
NORVASK_BOUND(ResponseCheckTx)
NORVASK_BOUND(ResponseDeliverTx)
NORVASK_BOUND(ResponseEndBlock)
NORVASK_BOUND(ResponseCommit)
NORVASK_BOUND(ResponseListSnapshots)
NORVASK_BOUND(ResponseOfferSnapshot)
NORVASK_BOUND(ResponseLoadSnapshotChunk)
NORVASK_BOUND(ResponseApplySnapshotChunk)
#undef NORVASK_BOUND

Bounded BoundResponse(pb::Response& resp, size_t limit) {
  using R = pb::Response;
  constexpr Wire w = Wire::kFramed;
  // Each case calls the mutable accessor of the variant already set. On another variant, that
  // accessor would discard the held answer and switch the Response to an empty one.
  switch (resp.value_case()) {
    case R::kException: return Bound(*resp.mutable_exception(), limit, w);
    case R::kEcho: return Bound(*resp.mutable_echo(), limit, w);
    case R::kFlush: return Bound(*resp.mutable_flush(), limit, w);
    case R::kInfo: return Bound(*resp.mutable_info(), limit, w);
    case R::kSetOption: return Bound(*resp.mutable_set_option(), limit, w);
    case R::kInitChain: return Bound(*resp.mutable_init_chain(), limit, w);
    case R::kQuery: return Bound(*resp.mutable_query(), limit, w);
    case R::kBeginBlock: return Bound(*resp.mutable_begin_block(), limit, w);
    case R::kCheckTx: return Bound(*resp.mutable_check_tx(), limit, w);
    case R::kDeliverTx: return Bound(*resp.mutable_deliver_tx(), limit, w);
    case R::kEndBlock: return Bound(*resp.mutable_end_block(), limit, w);
    case R::kCommit: return Bound(*resp.mutable_commit(), limit, w);
    case R::kListSnapshots: return Bound(*resp.mutable_list_snapshots(), limit, w);
    case R::kOfferSnapshot: return Bound(*resp.mutable_offer_snapshot(), limit, w);
    case R::kLoadSnapshotChunk: return Bound(*resp.mutable_load_snapshot_chunk(), limit, w);
    case R::kApplySnapshotChunk: return Bound(*resp.mutable_apply_snapshot_chunk(), limit, w);
    case R::VALUE_NOT_SET: break;
  }
  // An empty Response is an empty frame.
  Bounded b;
  b.method = "Response";
  b.limit = limit;
  // No body, only the length prefix: the varint of zero is one byte. Only a limit of zero makes
  // this fatal.
  b.size = 1;
  if (b.size > limit) b.verdict = Bounded::Verdict::kFatal;
  return b;
}

void Enforce(const Bounded& b, const log::TMLogger& logger) {
  switch (b.verdict) {
    case Bounded::Verdict::kFits:
      return;
    case Bounded::Verdict::kReplaced:
      logger.Warn("ABCI answer over the size limit replaced",
                  {"method", b.method, "size", b.size, "limit", b.limit, "replaced", b.replaced,
                   "err", TooLargeText(b.size, b.limit)});
      return;
    case Bounded::Verdict::kFatal:
      logger.Error("ABCI answer over the size limit cannot be replaced, exiting",
                   {"method", b.method, "size", b.size, "limit", b.limit, "err",
                    fmt::format("the answer to {} of {} bytes passes the limit of {} bytes "
                                "(abci_max_response_bytes); the consensus engine would refuse it",
                                b.method, b.size, b.limit)});
      // Ends the process at once, without running destructors or exit handlers, so the error has
      // to be logged before it.
      std::_Exit(2);
  }
}

}  // namespace norvask::abci
