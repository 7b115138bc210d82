#include "abci/framing.h"

#include <fmt/format.h>

namespace norvask::abci {

void AppendLengthPrefix(std::string& out, uint64_t n) {
  uint64_t v = n << 1;  // zigzag of a non-negative length
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void AppendFrame(std::string& out, const google::protobuf::MessageLite& msg) {
  AppendLengthPrefix(out, msg.ByteSizeLong());
  msg.AppendToString(&out);
}

void FrameDecoder::Feed(std::string_view bytes) {
  // Drop consumed bytes only here, so that views handed out by Next stay valid until now and a
  // chunk holding many frames costs one move instead of one per frame.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

Result<std::optional<std::string_view>> FrameDecoder::Next() {
  if (err_) return std::unexpected(*err_);
  auto fail = [this](std::string message) {
    err_ = Error(std::move(message));
    return std::unexpected(*err_);
  };

  uint64_t ux = 0;
  size_t i = pos_;
  for (size_t k = 0;; ++k) {
    if (k == kMaxVarintPrefix) return fail("length prefix longer than 10 bytes");
    if (i >= buf_.size()) return std::nullopt;
    const auto b = static_cast<uint8_t>(buf_[i++]);
    if (b < 0x80) {
      if (k == kMaxVarintPrefix - 1 && b > 1) return fail("length prefix overflows 64 bits");
      ux |= static_cast<uint64_t>(b) << (7 * k);
      break;
    }
    ux |= static_cast<uint64_t>(b & 0x7f) << (7 * k);
  }
  if (ux & 1) {
    // Zigzag: odd values are negative lengths.
    return fail(fmt::format("negative message length {}", ~static_cast<int64_t>(ux >> 1)));
  }
  const uint64_t len = ux >> 1;
  if (len > max_size_) {
    return fail(fmt::format("message length {} exceeds the limit of {} bytes", len, max_size_));
  }
  if (buf_.size() - i < len) return std::nullopt;
  std::string_view body(buf_.data() + i, len);
  pos_ = i + len;
  return body;
}

}  // namespace norvask::abci
