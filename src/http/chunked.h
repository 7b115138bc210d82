// The framing of a chunked body between its chunks' data, checked on the bytes held before the
// parser sees them. Beast's parser waits for a whole chunk-size line, or for the whole trailer
// section after the last chunk, before it takes any of it, so without a bound of our own a peer
// that never ends a line makes its reader hold everything it sends. Both the server and the chain
// proxy's client feed their parser through ScanChunkFraming.
#pragma once

#include <cstddef>
#include <string_view>

namespace norvask::http {

struct ChunkLimits {
  size_t line = 4096;     // one chunk-size line, extensions included, without its CRLF
  size_t trailer = 8192;  // the trailer section, from after the last chunk's line to its end
};

// The most a reader must hold of framing at once under `l`: the CRLF ending a chunk's data, a
// whole line with its CRLF and a whole trailer section.
inline size_t ChunkFramingCap(const ChunkLimits& l) { return 2 + l.line + 2 + l.trailer; }

enum class ChunkStep {
  kFeed,             // give the parser the first `feed` bytes
  kWait,             // the line or trailer is not complete yet and still within its limit
  kLineTooLong,      // a chunk-size line past ChunkLimits::line
  kTrailerTooLarge,  // a trailer section past ChunkLimits::trailer
};

struct ChunkScan {
  ChunkStep step;
  size_t feed = 0;
};

// `held` starts where the parser expects a chunk-size line: after the CRLF that ends the previous
// chunk's data when `after_data`, which the parser takes with the line. The answer never lets the
// parser see more than one line (or the last line and its trailer), so that every line is checked
// before it is taken. A malformed line is left for the parser to refuse.
inline ChunkScan ScanChunkFraming(std::string_view held, bool after_data, const ChunkLimits& l) {
  size_t at = 0;
  if (after_data) {
    if (held.size() < 2) return {ChunkStep::kWait};
    at = 2;
  }
  const size_t eol = held.find("\r\n", at);
  const size_t line = (eol == std::string_view::npos ? held.size() : eol) - at;
  if (line > l.line) return {ChunkStep::kLineTooLong};
  if (eol == std::string_view::npos) return {ChunkStep::kWait};
  // A size of zeros only is the last chunk, which the trailer section follows.
  bool last = false;
  for (size_t i = at; i < eol; ++i) {
    const char c = held[i];
    if (c == '0') {
      last = true;
    } else {
      const bool hex = (c >= '1' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (hex) last = false;
      break;
    }
  }
  if (!last) return {ChunkStep::kFeed, eol + 2};
  const size_t eom = held.find("\r\n\r\n", eol);
  const size_t end = eom == std::string_view::npos ? held.size() : eom + 4;
  if (end - (eol + 2) > l.trailer) return {ChunkStep::kTrailerTooLarge};
  if (eom == std::string_view::npos) return {ChunkStep::kWait};
  return {ChunkStep::kFeed, end};
}

}  // namespace norvask::http
