// Framing of the socket transport: each message is preceded by its byte length written as a
// zigzag signed varint (the length n is the base-128 varint of 2n), not the unsigned varint
// protobuf's own delimited helpers use.
//
// Thread-compatible: a FrameDecoder belongs to one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include "abci/server.h"
#include "base/error.h"

namespace norvask::abci {

// A signed varint never takes more than this many bytes.
inline constexpr size_t kMaxVarintPrefix = 10;

// Appends the length prefix of an `n`-byte message.
void AppendLengthPrefix(std::string& out, uint64_t n);
// Appends `msg` with its length prefix.
void AppendFrame(std::string& out, const google::protobuf::MessageLite& msg);

// Cuts a byte stream, fed in chunks of any size, into message bodies.
class FrameDecoder {
 public:
  explicit FrameDecoder(size_t max_size = kMaxMessageSize) : max_size_(max_size) {}

  void Feed(std::string_view bytes);

  // The body of the next complete frame, or nullopt while it is incomplete. The view stays valid
  // until the next Feed. A negative length, a prefix of more than ten bytes or a length over the
  // cap is an error, and a final one: the stream cannot be resynchronised after it.
  Result<std::optional<std::string_view>> Next();

  // Bytes received and not yet returned as a frame.
  size_t Pending() const { return buf_.size() - pos_; }

 private:
  const size_t max_size_;
  std::string buf_;
  size_t pos_ = 0;  // start of the first unreturned byte in buf_
  std::optional<Error> err_;
};

}  // namespace norvask::abci
