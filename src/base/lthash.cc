#include "base/lthash.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace norvask {
namespace {

// The lanes one record contributes.
std::array<uint16_t, LtHash16::kLanes> recordLanes(std::string_view record) {
  // libsodium picks its vectorised ChaCha20 at initialisation (twice as fast here); the bytes
  // are the same either way.
  [[maybe_unused]] static const bool initialised = sodium_init() >= 0;
  unsigned char key[crypto_stream_chacha20_ietf_KEYBYTES];
  static_assert(sizeof key == 32);
  crypto_generichash(key, sizeof key, reinterpret_cast<const unsigned char*>(record.data()),
                     record.size(), nullptr, 0);
  unsigned char stream[LtHash16::kBytes];
  const unsigned char nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  crypto_stream_chacha20_ietf(stream, sizeof stream, nonce, key);
  std::array<uint16_t, LtHash16::kLanes> lanes;
  for (size_t i = 0; i < LtHash16::kLanes; ++i) {
    lanes[i] = static_cast<uint16_t>(stream[2 * i] | (stream[2 * i + 1] << 8));
  }
  return lanes;
}

}  // namespace

Result<LtHash16> LtHash16::FromBytes(std::string_view bytes) {
  if (bytes.size() != kBytes) {
    return Fail(fmt::format("lthash state is {} bytes, not {}", bytes.size(), kBytes));
  }
  LtHash16 h;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < kLanes; ++i) {
    h.lanes_[i] = static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  }
  return h;
}

void LtHash16::Add(std::string_view record) {
  const auto lanes = recordLanes(record);
  for (size_t i = 0; i < kLanes; ++i) lanes_[i] = static_cast<uint16_t>(lanes_[i] + lanes[i]);
}

void LtHash16::Remove(std::string_view record) {
  const auto lanes = recordLanes(record);
  for (size_t i = 0; i < kLanes; ++i) lanes_[i] = static_cast<uint16_t>(lanes_[i] - lanes[i]);
}

void LtHash16::Update(std::string_view before, std::string_view after) {
  Remove(before);
  Add(after);
}

void LtHash16::Add(const LtHash16& other) {
  for (size_t i = 0; i < kLanes; ++i) {
    lanes_[i] = static_cast<uint16_t>(lanes_[i] + other.lanes_[i]);
  }
}

void LtHash16::Remove(const LtHash16& other) {
  for (size_t i = 0; i < kLanes; ++i) {
    lanes_[i] = static_cast<uint16_t>(lanes_[i] - other.lanes_[i]);
  }
}

std::string LtHash16::Bytes() const {
  std::string out(kBytes, '\0');
  for (size_t i = 0; i < kLanes; ++i) {
    out[2 * i] = static_cast<char>(lanes_[i] & 0xff);
    out[2 * i + 1] = static_cast<char>(lanes_[i] >> 8);
  }
  return out;
}

LtHash16::Digest32 LtHash16::Digest() const {
  const std::string bytes = Bytes();
  Digest32 d;
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  return d;
}

bool LtHash16::IsEmpty() const {
  return std::all_of(lanes_.begin(), lanes_.end(), [](uint16_t v) { return v == 0; });
}

}  // namespace norvask
