// Request targets as a client sends them, taken apart and turned into a relayed URL: nothing may
// crash, and whatever URL comes out must begin with the configured address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  auto parsed = norvask::http::ParseRequestTarget(target);
  if (!parsed) return 0;
  auto rest = norvask::http::PathAfter(parsed->raw_path, {"v1", "chain"});
  if (!rest) return 0;
  constexpr std::string_view kBase = "tcp://127.0.0.1:26657";
  auto url = norvask::http::UpstreamURL(kBase, *rest, parsed->raw_query);
  if (!url) return 0;
  // The authority is fixed: the path part must start right after it, with a slash or nothing.
  const std::string_view want = "http://127.0.0.1:26657";
  if (!url->starts_with(want)) std::abort();
  const std::string_view after = std::string_view(*url).substr(want.size());
  if (!after.empty() && after.front() != '/' && after.front() != '?') std::abort();
  if (after.find('#') != std::string_view::npos || after.find(' ') != std::string_view::npos) {
    std::abort();
  }
  return 0;
}
