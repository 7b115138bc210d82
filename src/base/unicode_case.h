// Unicode case rules from a table compiled into the node (src/base/unicode_case_table.inc), so
// that every node decides alike whatever its C library or locales. The consensus path uses them
// (index names, JSON key matching): a table of another Unicode version is a consensus change.
// Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace norvask {

// The Unicode version the case table was generated from ("15.0.0").
std::string_view UnicodeCaseVersion();

// Whether `r` has a simple lowercase mapping (UnicodeData.txt) other than itself: upper-case and
// title-case letters. False for anything that is not an assigned code point.
bool IsUpperRune(char32_t r);

// The simple case folding of `r` (CaseFolding.txt statuses C and S): runes that are equal without
// regard to case fold to the same rune (K, k and the Kelvin sign to k; S, s and long s to s).
// Runes without a folding, and values that are not code points, come back unchanged.
char32_t FoldRune(char32_t r);

}  // namespace norvask
