#include "app/mempool_gate.h"

#include <sodium.h>

#include <cstring>

#include <fmt/format.h>

namespace norvask::app {

size_t MempoolGate::KeyHash::operator()(const Key& k) const {
  size_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

// An unkeyed 128-bit BLAKE2b digest: no client can find two transactions that share an entry, so
// one's delivery never frees another's place.
MempoolGate::Key MempoolGate::keyOf(std::string_view tx) {
  Key k;
  crypto_generichash(k.data(), k.size(), reinterpret_cast<const unsigned char*>(tx.data()),
                     tx.size(), nullptr, 0);
  return k;
}

bool MempoolGate::Admit(std::string_view tx, std::string* why) {
  const Key key = keyOf(tx);
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.seen = generation_;
    return true;
  }
  if (entries_.size() >= limits_.txs || bytes_ + tx.size() > limits_.bytes) {
    if (why) {
      *why = fmt::format(
          "mempool full: {} transactions of {} bytes wait for a block (mempool_size {}, "
          "mempool_max_txs_bytes {}); try again later",
          entries_.size(), bytes_, limits_.txs, limits_.bytes);
    }
    return false;
  }
  entries_.emplace(key, Entry{tx.size(), generation_});
  bytes_ += tx.size();
  return true;
}

void MempoolGate::Rechecked(std::string_view tx, bool passed) {
  const Key key = keyOf(tx);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (!passed) {
    if (it != entries_.end()) eraseLocked(key);
    return;
  }
  if (it != entries_.end()) {
    it->second.seen = generation_;
  } else if (entries_.size() < 2 * limits_.txs) {
    // Held by the engine from before this process started: counted from now on. The bound
    // keeps the table's size within the engine's own, whatever the engine sends.
    entries_.emplace(key, Entry{tx.size(), generation_});
    bytes_ += tx.size();
  }
}

void MempoolGate::Delivered(std::string_view tx) {
  const Key key = keyOf(tx);
  std::lock_guard lock(mu_);
  if (entries_.contains(key)) delivered_.push_back(key);
}

void MempoolGate::Committed() {
  std::lock_guard lock(mu_);
  for (const Key& key : delivered_) eraseLocked(key);
  delivered_.clear();
  // The recheck after the previous Commit has stamped every transaction the engine still holds
  // with generation_ (or, when it overlapped this block, with generation_ - 1).
  if (generation_ >= 1) {
    std::erase_if(entries_, [&](const auto& e) {
      if (e.second.seen + 1 >= generation_) return false;
      bytes_ -= e.second.bytes;
      return true;
    });
  }
  ++generation_;
}

void MempoolGate::eraseLocked(const Key& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  bytes_ -= it->second.bytes;
  entries_.erase(it);
}

uint64_t MempoolGate::Count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

uint64_t MempoolGate::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace norvask::app
