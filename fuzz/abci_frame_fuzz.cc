// The socket transport's frame decoder on arbitrary bytes. The first bytes choose a size cap
// and the sizes of the chunks in which the rest arrives; the frames, and where the stream
// fails, must not depend on how the bytes were cut. Each frame is then parsed as a request, as
// the server does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abci/framing.h"
#include "tendermint/abci/types.pb.h"

namespace {

using norvask::abci::FrameDecoder;

struct Outcome {
  std::vector<std::string> frames;
  bool failed = false;
};

// Feeds `stream` in chunks whose sizes cycle through `cuts` (0 = everything at once), taking
// every complete frame after each chunk.
Outcome decode(std::string_view stream, size_t max_size, std::string_view cuts) {
  FrameDecoder decoder(max_size);
  Outcome out;
  size_t fed = 0, returned = 0, next_cut = 0;
  while (true) {
    while (true) {
      auto frame = decoder.Next();
      if (!frame) {
        out.failed = true;
        // The failure is final: asking again must not yield more frames.
        if (decoder.Next()) std::abort();
        return out;
      }
      if (!*frame) break;
      if ((*frame)->size() > max_size) std::abort();
      returned += (*frame)->size();
      out.frames.emplace_back(**frame);
    }
    if (returned + decoder.Pending() > fed) std::abort();
    if (fed == stream.size()) return out;
    size_t n = stream.size() - fed;
    if (!cuts.empty()) {
      const size_t cut = static_cast<uint8_t>(cuts[next_cut++ % cuts.size()]) % 17;
      if (cut != 0 && cut < n) n = cut;
    }
    decoder.Feed(stream.substr(fed, n));
    fed += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // A small cap now and then, so the over-limit path is reached with short inputs.
  const size_t max_size = data[0] & 1 ? data[0] >> 1 : norvask::abci::kMaxMessageSize;
  const size_t ncuts = data[1] % 8;
  if (size < 2 + ncuts) return 0;
  const std::string_view cuts(reinterpret_cast<const char*>(data) + 2, ncuts);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2 + ncuts,
                                size - 2 - ncuts);

  const Outcome whole = decode(stream, max_size, {});
  const Outcome chunked = decode(stream, max_size, cuts);
  // A bad prefix is known from its own bytes, so the stream fails at the same frame however it
  // was cut.
  if (chunked.frames != whole.frames || chunked.failed != whole.failed) std::abort();

  for (const std::string& body : whole.frames) {
    tendermint::abci::Request req;
    (void)req.ParseFromString(body);
  }
  return 0;
}
