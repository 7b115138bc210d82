// What this node's CheckTx has admitted into the consensus engine's mempool and the engine still
// holds, so that a new transaction is answered "ok" only when the mempool has room for it.
//
// The engine (Tendermint 0.34 and CometBFT 0.34) asks CheckTx first and checks its own room only
// afterwards: when the mempool filled in between, it drops a transaction the application has
// just passed, and the client that sent it has already been told "ok". The gate closes that gap
// by refusing a new transaction in CheckTx while the transactions it admitted, and that have
// neither been delivered in a committed block nor refused on a recheck, fill the configured size
// (count or bytes, each at most the engine's own [mempool] size and max_txs_bytes). The engine's
// mempool then never holds more than the gate counts, so it always has room for what the gate
// admits.
//
// Entries leave the gate when their transaction is delivered in a block (at that block's Commit,
// when the engine removes it too), when a recheck refuses it, or when no recheck has seen it over
// two Commits: the engine rechecks every transaction it still holds after each block (its
// default, `recheck = true`), so an entry it stopped holding without telling the application
// (a flush, or a drop for its byte limit) is forgotten within two blocks.
//
// A refusal is local to this node's mempool, never part of a block: the ledger's answers do not
// depend on it.
//
// Thread-safety: safe for concurrent use (CheckTx runs beside the consensus calls).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvask::app {

class MempoolGate {
 public:
  struct Limits {
    uint64_t txs;    // mempool_size
    uint64_t bytes;  // mempool_max_txs_bytes
  };
  explicit MempoolGate(Limits limits) : limits_(limits) {}

  // CheckTx of a new transaction that passed every other check: true when it is admitted (or
  // already was); false when the admitted transactions fill the gate, with the refusal's text in
  // `why`.
  bool Admit(std::string_view tx, std::string* why);
  // CheckTx of a transaction the engine rechecks after a block: a passing one stays (and is
  // counted if the gate did not know it), a refused one leaves the engine's mempool and the gate.
  void Rechecked(std::string_view tx, bool passed);
  // DeliverTx: the engine removes the transaction from its mempool when the block commits.
  void Delivered(std::string_view tx);
  // Commit: the block's delivered transactions leave; entries no recheck has seen since the
  // Commit before last leave too.
  void Committed();

  uint64_t Count() const;
  uint64_t Bytes() const;

 private:
  using Key = std::array<unsigned char, 16>;
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    uint64_t bytes;
    uint64_t seen;  // the generation (Commits so far) in which it was admitted or last rechecked
  };
  static Key keyOf(std::string_view tx);
  void eraseLocked(const Key& key);

  const Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
  uint64_t bytes_ = 0;
  uint64_t generation_ = 0;
  std::vector<Key> delivered_;  // in the block under way
};

}  // namespace norvask::app
