#include "base/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>

namespace norvask {

namespace {

// Runes lo, lo + stride, ..., hi map to rune + delta.
struct CaseRun {
  char32_t lo;
  char32_t hi;
  uint8_t stride;
  int32_t delta;
};

#include "base/unicode_case_table.inc"

char32_t mapRune(std::span<const CaseRun> runs, char32_t r) {
  // First run whose end is not below r.
  const auto it = std::lower_bound(runs.begin(), runs.end(), r,
                                   [](const CaseRun& run, char32_t v) { return run.hi < v; });
  if (it == runs.end() || r < it->lo || (r - it->lo) % it->stride != 0) return r;
  return static_cast<char32_t>(static_cast<int32_t>(r) + it->delta);
}

}  // namespace

std::string_view UnicodeCaseVersion() { return kCaseTableUnicodeVersion; }

bool IsUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return mapRune(kLowerRuns, r) != r;
}

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  return mapRune(kFoldRuns, r);
}

}  // namespace norvask
