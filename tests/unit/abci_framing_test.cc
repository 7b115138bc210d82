#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abci/framing.h"
#include "abci/server.h"
#include "hex_util.h"

namespace norvask::abci {
namespace {

using testutil::Hex;
using testutil::Unhex;

// Prefix = varint of 2n (Go's binary.PutVarint), never the plain varint of n.
TEST(AbciFraming, LengthPrefixIsZigzagVarint) {
  struct Case {
    uint64_t n;
    const char* hex;
  } cases[] = {
      {0, "00"},       {1, "02"},         {63, "7e"},
      {64, "8001"},    {100, "c801"},     {127, "fe01"},
      {128, "8002"},   {300, "d804"},     {1000000, "80897a"},
      {kMaxMessageSize, "80808064"},
  };
  for (const auto& c : cases) {
    std::string prefix;
    AppendLengthPrefix(prefix, c.n);
    EXPECT_EQ(Hex(prefix), c.hex) << "n=" << c.n;

    // And back: the decoder must read the same prefix as that length.
    FrameDecoder d;
    d.Feed(prefix);
    if (c.n > 0) {
      auto none = d.Next();
      ASSERT_TRUE(none.has_value()) << none.error().Message();
      EXPECT_FALSE(none->has_value()) << "frame of " << c.n << " bytes complete without a body";
    }
    if (c.n <= 1000000) {
      d.Feed(std::string(c.n, 'x'));
      auto body = d.Next();
      ASSERT_TRUE(body.has_value() && body->has_value()) << "n=" << c.n;
      EXPECT_EQ((*body)->size(), c.n);
      EXPECT_EQ(d.Pending(), 0u);
    }
  }
}

// The stream of three frames (bodies "", "a", 200 bytes) fed in every chunk size from one byte
// to all at once yields the same bodies.
TEST(AbciFraming, FramesSurviveAnyChunking) {
  const std::vector<std::string> bodies = {"", "a", std::string(200, 'z') + "end"};
  std::string stream;
  for (const auto& b : bodies) {
    AppendLengthPrefix(stream, b.size());
    stream += b;
  }
  for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    FrameDecoder d;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      d.Feed(std::string_view(stream).substr(at, chunk));
      for (;;) {
        auto f = d.Next();
        ASSERT_TRUE(f.has_value()) << "chunk=" << chunk << ": " << f.error().Message();
        if (!*f) break;
        got.emplace_back(**f);
      }
    }
    EXPECT_EQ(got, bodies) << "chunk=" << chunk;
    EXPECT_EQ(d.Pending(), 0u);
  }
}

TEST(AbciFraming, EncodedMessageDecodesBack) {
  pb::Request in;
  in.mutable_check_tx()->set_tx(std::string(300, '\x07'));
  std::string wire;
  AppendFrame(wire, in);
  AppendFrame(wire, in);
  FrameDecoder d;
  d.Feed(wire);
  for (int i = 0; i < 2; ++i) {
    auto f = d.Next();
    ASSERT_TRUE(f.has_value() && f->has_value());
    pb::Request out;
    ASSERT_TRUE(out.ParseFromArray((*f)->data(), static_cast<int>((*f)->size())));
    EXPECT_EQ(out.check_tx().tx(), in.check_tx().tx());
  }
}

// A zero-length frame is a Request with no variant; the server must answer it, not trip on it.
TEST(AbciFraming, ZeroLengthFrameIsRequestWithoutVariant) {
  FrameDecoder d;
  d.Feed(std::string(1, '\0'));
  auto f = d.Next();
  ASSERT_TRUE(f.has_value() && f->has_value());
  pb::Request req;
  ASSERT_TRUE(req.ParseFromArray((*f)->data(), static_cast<int>((*f)->size())));
  EXPECT_EQ(req.value_case(), pb::Request::VALUE_NOT_SET);
}

TEST(AbciFraming, RejectsBadPrefixes) {
  std::string oversize;
  AppendLengthPrefix(oversize, kMaxMessageSize + 1);
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"eleven-byte prefix", std::string(10, '\x80') + '\x00', "longer than 10 bytes"},
      {"ten-byte prefix over 64 bits", std::string(9, '\xff') + '\x02', "overflows"},
      {"negative length -1", Unhex("01"), "negative message length -1"},
      {"negative length -65", Unhex("8101"), "negative message length -65"},
      {"over the cap", oversize, "exceeds the limit of 104857600 bytes"},
  };
  for (const auto& c : cases) {
    FrameDecoder d;
    d.Feed(c.bytes);
    auto f = d.Next();
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_NE(f.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << f.error().Message();
    // The stream cannot be resynchronised: later bytes do not revive it.
    d.Feed(Unhex("0400"));
    EXPECT_FALSE(d.Next().has_value()) << c.name;
  }
}

TEST(AbciFraming, IncompletePrefixWaitsAndCapAppliesAtOnce) {
  // Nine continuation bytes are still an incomplete prefix, not an error.
  FrameDecoder d;
  d.Feed(std::string(9, '\x80'));
  auto f = d.Next();
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_FALSE(f->has_value());
  // A cap below the length is applied as soon as the prefix is complete.
  FrameDecoder small(4);
  small.Feed(Unhex("0a"));  // 5 bytes
  EXPECT_FALSE(small.Next().has_value());
}

}  // namespace
}  // namespace norvask::abci
