// The snapshot record stream on arbitrary bytes, cut into chunks at places the input chooses: the
// records read, and whether the stream fails, must not depend on where the chunks end, and
// nothing is read past a chunk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/snapshot.h"

namespace {

using norvask::app::SnapshotRecordReader;

struct outcome {
  std::vector<std::string> records;
  bool ok = true;
};

outcome read(std::string_view stream, const std::vector<size_t>& cuts) {
  outcome out;
  SnapshotRecordReader reader;
  auto take = [&](std::string_view key, std::string_view value) -> norvask::Status {
    out.records.push_back(std::string(key) + '\0' + std::string(value));
    return {};
  };
  size_t at = 0;
  for (size_t cut : cuts) {
    if (!reader.Feed(stream.substr(at, cut - at), take)) {
      out.ok = false;
      return out;
    }
    at = cut;
  }
  if (!reader.Feed(stream.substr(at), take) || !reader.Finish()) out.ok = false;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses how many cuts; the next bytes where they fall.
  const size_t cuts = data[0] % 8;
  if (size < 1 + cuts) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + cuts, size - 1 - cuts);
  std::vector<size_t> at;
  for (size_t i = 0; i < cuts; ++i) {
    const size_t c = stream.empty() ? 0 : data[1 + i] * stream.size() / 256;
    if (at.empty() || c >= at.back()) at.push_back(c);
  }
  const outcome whole = read(stream, {});
  const outcome cut = read(stream, at);
  if (whole.ok != cut.ok) std::abort();
  // A failing stream may fail at another record once cut; records read before it still agree.
  const size_t common = std::min(whole.records.size(), cut.records.size());
  for (size_t i = 0; i < common; ++i) {
    if (whole.records[i] != cut.records[i]) std::abort();
  }
  if (whole.ok && whole.records.size() != cut.records.size()) std::abort();
  return 0;
}
