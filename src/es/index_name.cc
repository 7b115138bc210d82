#include "es/index_name.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace norvask::es {
namespace {

bool isUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return false;
  const auto w = static_cast<wint_t>(r);
  return towlower_l(w, utf8) != w;
}

}  // namespace

bool ValidIndexName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name[0] == '-' || name[0] == '_' || name[0] == '+') return false;
  std::string_view rest = name;
  while (!rest.empty()) {
    const DecodedRune r = DecodeRune(rest);
    if (r.rune == kRuneError && r.width == 1) return false;  // not UTF-8
    switch (r.rune) {
      case '\\': case '/': case '*': case '?': case '"': case '<': case '>': case '|': case ',':
      case '#': case ':': case ' ':
        return false;
      default:
        break;
    }
    if (isUpper(r.rune)) return false;
    rest.remove_prefix(r.width);
  }
  return true;
}

}  // namespace norvask::es
