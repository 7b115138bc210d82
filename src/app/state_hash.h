// The state commitment: a 32-byte application hash over the whole deterministic ledger, answered
// by every Commit when the network chose it in its genesis.
//
// The ledger records (schemas, documents, validator records and the validator sequence) are kept
// in an LtHash (base/lthash.h), a set hash that a block updates in time proportional to its own
// writes: each written key removes its old record and adds its new one. The application hash
// binds that set hash to the scheme and the chain counters:
//
//   BLAKE2b-256( "norvask/state-hash/" scheme 0x00 | set digest (32) | height | tx | document |
//                size | schema count | per schema in name order: name length | name | count )
//
// with every number as 8 little-endian bytes. The schemas' wall-clock update times, the index
// journal and the node's own bookkeeping are left out: they differ between honest nodes.
//
// Pure functions over the store; thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <string>
#include <string_view>

#include "app/buffer.h"
#include "app/state.h"
#include "base/error.h"
#include "base/lthash.h"
#include "kvstore/kvstore.h"

namespace norvask::app {

// The one scheme this node computes, as named in a genesis file's app_state.
inline constexpr std::string_view kStateHashScheme = "lthash16-blake2b/1";
// Where the set hash's 2048 bytes are kept, written with each block.
inline constexpr std::string_view kLtHashKey = "_lth";

// The state commitment a genesis app_state asks for: {"state_hash": "<scheme>"}. An app_state
// that is empty, not JSON, not an object, or an object without the key (or with null or "")
// asks for none (an empty answer). A scheme this node does not compute, or a value that is not
// a string, is an error naming what was found.
Result<std::string> StateHashOfGenesis(std::string_view appState);

// Whether a store key holds a ledger record, one the hash covers.
bool IsLedgerKey(std::string_view key);

// The bytes a record contributes to the set: the key's length (8 bytes, little-endian), the key,
// then the value.
std::string LedgerRecord(std::string_view key, std::string_view value);

// The application hash of a set hash and the chain counters.
std::string AppHashOf(const LtHash16& records, const State& s);

using Scan = std::function<Status(
    std::string_view start, const std::function<bool(std::string_view, std::string_view)>&)>;

// The set hash of every ledger record that `scan` yields (DB::Iterate or View::Iterate).
Result<LtHash16> HashRecords(const Scan& scan);
Result<LtHash16> HashStoredRecords(const kvstore::DB& db);

// What a block's record writes contribute to the set hash, worked out ahead of Commit: the sum,
// over the keys written, of each key's last record minus its stored one, and each key's last
// value.
struct BlockDelta {
  struct hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  LtHash16 sum;
  std::unordered_map<std::string, std::string, hash, std::equal_to<>> last;
};

// Moves `h` from the store's current records to what they are once `batch` is written: each
// ledger key the batch writes removes its stored record and adds its last written one. With
// `ahead`, the keys whose last value it agrees on take its work; it is corrected for every other
// key it holds, so the answer is the same with or without it.
Status ApplyBatch(LtHash16& h, const kvstore::DB& db, const kvstore::Batch& batch,
                  const BlockDelta* ahead = nullptr);

// Works out a block's BlockDelta on a thread of its own while the block is delivered, so that
// Commit only checks and adds. Items are the block buffer's: their store key and marshalled
// value, as Commit writes them.
//
// Thread-safety: called from the consensus connection's thread only; the work runs on the
// hasher's own thread, which reads the committed store (unchanged until Commit writes).
class BlockHasher {
 public:
  explicit BlockHasher(const kvstore::DB& db);
  ~BlockHasher();
  BlockHasher(const BlockHasher&) = delete;
  BlockHasher& operator=(const BlockHasher&) = delete;

  // A new block: forgets what an earlier one left.
  void Begin();
  // An item whose record the block writes (after every earlier one of the block).
  void Submit(std::shared_ptr<const BufferItem> item);
  // Hands the block's work over, doing on this thread what the hasher has not started; the
  // next block starts empty.
  BlockDelta Finish();

 private:
  void run();
  void hashOne(const BufferItem& item);

  const kvstore::DB& db_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const BufferItem>> queue_;  // guarded by mu_
  bool busy_ = false;       // guarded by mu_: the hasher thread holds an item
  bool finishing_ = false;  // guarded by mu_: Finish is under way; the hasher takes no item
  bool stop_ = false;       // guarded by mu_
  // The hasher thread's while it holds an item; Finish's once it has taken the queue.
  BlockDelta delta_;
  bool failed_ = false;  // same: a store read failed; the delta is not to be used
  std::thread worker_;
};

// The set hash kept in the store, or nullopt when none is (or it does not decode).
Result<std::optional<LtHash16>> StoredLtHash(const kvstore::DB& db);

}  // namespace norvask::app
