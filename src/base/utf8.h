// UTF-8 decoding and rune classes with Go's semantics, shared by the quoting and JSON escaping
// code. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvask {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t width;  // bytes consumed; 1 with kRuneError for an invalid or truncated sequence
};

// Go's utf8.DecodeRuneInString: rejects overlong forms, surrogates and values past U+10FFFF.
// `s` must not be empty.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of a valid rune.
void AppendRune(std::string& out, char32_t r);

// `s` with every byte that does not belong to a well-formed sequence (as DecodeRune judges it)
// replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace norvask
