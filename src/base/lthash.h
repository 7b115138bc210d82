// A homomorphic multiset hash (LtHash, Lewi, Kim, Maykov and Weis, 2019): the hash of a set of
// records is the lane-wise sum, modulo 2^16, of 1024 16-bit lanes drawn for each record. Adding
// or removing one record costs the same whatever the set's size, the order of updates does not
// matter, and two sets hash alike only if they hold the same records (as often).
//
// A record's lanes are the ChaCha20 keystream (zero nonce) keyed with the 32-byte BLAKE2b of the
// record: a fixed function of the bytes, the same on every machine. The lanes are little-endian
// 16-bit words. Digest() is the 32-byte BLAKE2b of the 2048 state bytes.
//
// The encoding of records into bytes is the caller's; it must be unambiguous (length-prefixed),
// or two different sets could add the same bytes.
//
// Not thread-safe; a value type.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvask {

class LtHash16 {
 public:
  static constexpr size_t kLanes = 1024;
  static constexpr size_t kBytes = kLanes * 2;
  using Digest32 = std::array<uint8_t, 32>;

  // The hash of the empty set: every lane zero.
  LtHash16() = default;
  // A state kept earlier with Bytes(); fails unless exactly kBytes long.
  static Result<LtHash16> FromBytes(std::string_view bytes);

  void Add(std::string_view record);
  void Remove(std::string_view record);
  // Replaces one record by another: Remove(before) then Add(after).
  void Update(std::string_view before, std::string_view after);
  // The union (difference) of two multisets.
  void Add(const LtHash16& other);
  void Remove(const LtHash16& other);

  Digest32 Digest() const;
  // The state as kBytes bytes (little-endian lanes), for keeping it between runs.
  std::string Bytes() const;
  bool IsEmpty() const;

  friend bool operator==(const LtHash16&, const LtHash16&) = default;

 private:
  std::array<uint16_t, kLanes> lanes_{};
};

}  // namespace norvask
