#include "base/unicode_case.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include <fmt/format.h>

namespace norvask {
namespace {

// Moving the table to another Unicode version changes which transactions the ledger accepts;
// this test and the rows for code points assigned later than 15.0 make that a deliberate step.
TEST(UnicodeCase, TableIsOfUnicode15) { EXPECT_EQ(UnicodeCaseVersion(), "15.0.0"); }

TEST(UnicodeCase, UpperAndFoldOfEachRune) {
  const struct {
    char32_t r;
    bool upper;
    char32_t fold;
  } cases[] = {
      // ASCII, including the neighbours of the letter ranges.
      {0x00, false, 0x00},
      {'@', false, '@'},
      {'A', true, 'a'},
      {'K', true, 'k'},
      {'Z', true, 'z'},
      {'[', false, '['},
      {'`', false, '`'},
      {'a', false, 'a'},
      {'z', false, 'z'},
      {'{', false, '{'},
      {0x7F, false, 0x7F},
      // Latin-1 and Latin Extended-A, whose pairs alternate.
      {0xB5, false, 0x3BC},   // micro sign folds to Greek mu
      {0xC0, true, 0xE0},
      {0xD7, false, 0xD7},    // multiplication sign, between two upper-case runs
      {0xDE, true, 0xFE},
      {0xDF, false, 0xDF},    // sharp s has only a full folding ("ss")
      {0xE9, false, 0xE9},
      {0xFF, false, 0xFF},
      {0x100, true, 0x101},
      {0x101, false, 0x101},
      {0x12E, true, 0x12F},
      {0x12F, false, 0x12F},
      {0x130, true, 0x130},   // dotted capital I lowers to i but has no simple folding
      {0x131, false, 0x131},  // dotless i folds to nothing else
      {0x178, true, 0xFF},
      {0x17F, false, 's'},    // long s
      {0x1C4, true, 0x1C6},   // DŽ
      {0x1C5, true, 0x1C6},   // title case Dž
      {0x1E9E, true, 0xDF},   // capital sharp s
      // Letterlike symbols.
      {0x212A, true, 'k'},    // Kelvin sign
      {0x212B, true, 0xE5},   // Angstrom sign
      // Greek.
      {0x345, false, 0x3B9},  // ypogegrammeni
      {0x3A3, true, 0x3C3},
      {0x3C2, false, 0x3C3},  // final sigma
      {0x3C3, false, 0x3C3},
      {0x3F4, true, 0x3B8},   // capital theta symbol
      // Cherokee folds to its capitals.
      {0x13A0, true, 0x13A0},
      {0xAB70, false, 0x13A0},
      // Beyond the Basic Multilingual Plane: Deseret and Adlam.
      {0x10400, true, 0x10428},
      {0x10427, true, 0x1044F},
      {0x10428, false, 0x10428},
      {0x1E900, true, 0x1E922},
      {0x1E921, true, 0x1E943},
      {0x1E922, false, 0x1E922},
      // Added in 11.0 (Georgian Mtavruli, with two unassigned code points inside) and 14.0.
      {0x1C90, true, 0x10D0},
      {0x1CBA, true, 0x10FA},
      {0x1CBB, false, 0x1CBB},
      {0x1CBD, true, 0x10FD},
      {0x1CBF, true, 0x10FF},
      {0x10D0, false, 0x10D0},
      {0xA7C0, true, 0xA7C1},
      {0xA7C1, false, 0xA7C1},
      {0xA7D0, true, 0xA7D1},
      {0xA7D1, false, 0xA7D1},
      {0xA7D8, true, 0xA7D9},
      // Assigned only after 15.0: no case under this table.
      {0x1C89, false, 0x1C89},
      {0x1C8A, false, 0x1C8A},
      {0xA7CB, false, 0xA7CB},
      {0xA7DC, false, 0xA7DC},
      // Unassigned, private use, noncharacters, surrogates, the last code point and beyond.
      {0x378, false, 0x378},
      {0xE000, false, 0xE000},
      {0xFFFF, false, 0xFFFF},
      {0x1FFFF, false, 0x1FFFF},
      {0xD800, false, 0xD800},
      {0xDFFF, false, 0xDFFF},
      {0x10FFFF, false, 0x10FFFF},
      {0x110000, false, 0x110000},
      {0xFFFFFFFF, false, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    const auto name = fmt::format("U+{:04X}", static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsUpperRune(c.r), c.upper) << name;
    EXPECT_EQ(static_cast<uint32_t>(FoldRune(c.r)), static_cast<uint32_t>(c.fold)) << name;
  }
}

// Runes equal without regard to case fold to one rune; runes that are not, to different ones.
TEST(UnicodeCase, FoldingClasses) {
  const std::initializer_list<char32_t> same[] = {
      {'K', 'k', 0x212A},
      {'S', 's', 0x17F},
      {0x3A3, 0x3C3, 0x3C2},
      {0xC5, 0xE5, 0x212B},
      {0xB5, 0x39C, 0x3BC},
      {0x399, 0x3B9, 0x345, 0x1FBE},
      {0x398, 0x3B8, 0x3D1, 0x3F4},
      {0xDF, 0x1E9E},
      {0x13A0, 0xAB70},
      {0x10400, 0x10428},
  };
  for (const auto& cls : same) {
    const char32_t first = *cls.begin();
    for (char32_t r : cls) {
      EXPECT_EQ(FoldRune(r), FoldRune(first))
          << fmt::format("U+{:04X} and U+{:04X}", static_cast<uint32_t>(r),
                         static_cast<uint32_t>(first));
    }
  }
  const struct {
    char32_t a, b;
  } apart[] = {{'i', 0x130}, {'i', 0x131}, {'s', 0xDF}, {0x1C89, 0x1C8A}, {'k', 'l'}};
  for (const auto& p : apart) {
    EXPECT_NE(FoldRune(p.a), FoldRune(p.b))
        << fmt::format("U+{:04X} and U+{:04X}", static_cast<uint32_t>(p.a),
                       static_cast<uint32_t>(p.b));
  }
}

// Over every code point: folding is stable (a folded rune folds to itself) and stays a code
// point; surrogates neither fold nor are upper case, and nothing folds to one.
TEST(UnicodeCase, FoldingIsStableEverywhere) {
  const auto surrogate = [](char32_t r) { return r >= 0xD800 && r <= 0xDFFF; };
  int unstable = 0;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    const char32_t f = FoldRune(r);
    const bool ok = surrogate(r) ? f == r && !IsUpperRune(r)
                                 : f <= 0x10FFFF && !surrogate(f) && FoldRune(f) == f;
    if (!ok && ++unstable <= 5) {
      ADD_FAILURE() << fmt::format("U+{:04X} folds to U+{:04X}", static_cast<uint32_t>(r),
                                   static_cast<uint32_t>(f));
    }
  }
  EXPECT_EQ(unstable, 0);
}

}  // namespace
}  // namespace norvask
