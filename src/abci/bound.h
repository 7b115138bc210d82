// The ceiling on the answers both transports send. The engine's gRPC client refuses a message over
// 4 MiB (grpc-go's default receive limit) and then stops the engine, as any transport fault does;
// a gRPC error or a ResponseException of ours would do the same. So no answer over the ceiling is
// ever sent. Where this node may answer differently from its peers (queries, the mempool, serving
// snapshots), an oversized answer is replaced by one that fits; the other answers are hashed or
// checked by the engine, and the ceiling is a setting of each node, so replacing one could split
// this node from the others: such an answer ends the process instead, naming the cause the engine
// would otherwise hide.
//
// Thread-safety: Bound, BoundResponse and the helpers are pure functions of their arguments;
// Enforce logs and may end the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "abci/application.h"
#include "abci/server.h"
#include "log/log.h"

namespace norvask::abci {

// The code of a Query or CheckTx answer that stood in for one over the ceiling (HTTP's code for a
// payload too large; no other answer of this node uses it).
inline constexpr uint32_t CodeTypeAnswerTooLarge = 413;

// How an answer travels: the gRPC transport sends the bare message; the socket transport wraps
// it in a Response and prefixes the length.
enum class Wire { kBare, kFramed };

// Bytes on `wire` of an answer whose message takes `n` bytes and which is the Response variant
// numbered `field`.
size_t WireSize(size_t n, int field, Wire wire);

// Bytes that a non-empty bytes or string field numbered `field` adds to a message for `n` bytes
// of content (an empty one adds none).
size_t BytesFieldSize(int field, size_t n);

// "the answer of N bytes passes the limit of M bytes (abci_max_response_bytes)".
std::string TooLargeText(size_t size, size_t limit);

// What stands in for a Query answer of `size` bytes over `limit`: code CodeTypeAnswerTooLarge
// and a log that says so and asks for fewer results; no value, key or proof.
pb::ResponseQuery TooLargeQueryAnswer(size_t size, size_t limit);

// What became of one answer.
struct Bounded {
  enum class Verdict {
    kFits,      // sent as it was
    kReplaced,  // replaced in place by one that fits
    kFatal,     // over the ceiling and not replaceable: must not be sent
  };
  Verdict verdict = Verdict::kFits;
  std::string_view method;  // the ABCI call: "Query", "Commit", ...
  size_t size = 0;          // of the answer as it came from the application, on the wire
  size_t limit = 0;
  std::string replaced;  // kReplaced: what the answer became, for the log
};

// Holds `answer` to `limit` bytes on `wire`, replacing it in place when it is over:
// - Query: TooLargeQueryAnswer (its height kept);
// - CheckTx: code CodeTypeAnswerTooLarge with TooLargeText as log, nothing else;
// - ListSnapshots: the oldest snapshots (the list is newest first) dropped until it fits;
// - LoadSnapshotChunk: an empty chunk, which the engine takes as "this node has none";
// - every other answer is kFatal when over. An answer its replacement cannot bring under the
//   ceiling is kFatal too.
// Defined for each of the fifteen Response* answers and ResponseException; another type does not
// link.
template <class M>
Bounded Bound(M& answer, size_t limit, Wire wire);

// Bound for the variant the Response holds, framed as the socket transport sends it.
Bounded BoundResponse(pb::Response& resp, size_t limit);

// Logs through `logger` what became of an answer: nothing when it fit, a warning when it was
// replaced. A kFatal answer gets one error line naming the call and the sizes, and the process
// ends with status 2 (the engine would stop on that answer anyway).
void Enforce(const Bounded& b, const log::TMLogger& logger);

}  // namespace norvask::abci
