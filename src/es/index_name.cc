/*
 * Checks the whole name cheaply first, then decodes it rune by rune and stops at the first one
 * that is barred.
 */
#include "es/index_name.h"

#include "base/unicode_case.h"
#include "base/utf8.h"

namespace norvask::es {

bool ValidIndexName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name[0] == '-' || name[0] == '_' || name[0] == '+') return false;
  std::string_view rest = name;
  while (!rest.empty()) {
    const DecodedRune r = DecodeRune(rest);
    // Both tests are needed: kRuneError with another width is not treated as broken input and goes
    // on to the checks below.
    if (r.rune == kRuneError && r.width == 1) return false;  // not UTF-8
    switch (r.rune) {
      case '\\': case '/': case '*': case '?': case '"': case '<': case '>': case '|': case ',':
      case '#': case ':': case ' ':
        return false;
      default:
        break;
    }
    if (IsUpperRune(r.rune)) return false;
    rest.remove_prefix(r.width);
  }
  return true;
}

}  // namespace norvask::es
