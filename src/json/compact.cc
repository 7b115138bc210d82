#include "json/compact.h"

#include "json/reader.h"

namespace norvask::json {

namespace {

// Bytes that end a run copied as it stands: outside strings the blanks and the quote, inside
// them the quote, the backslash and, with HTML escaping, what it rewrites.
struct stops {
  bool outside[256] = {};
  bool inside[256] = {};
  bool inside_html[256] = {};
  constexpr stops() {
    for (unsigned char c : {' ', '\t', '\n', '\r', '"'}) outside[c] = true;
    for (unsigned char c : {'"', '\\'}) inside[c] = inside_html[c] = true;
    for (unsigned char c : {'<', '>', '&', '\xE2'}) {
      inside_html[c] = true;
    }
  }
};
constexpr stops kStops;

}  // namespace

void AppendCompact(std::string& out, std::string_view in, Escape escape) {
  const bool html = escape == Escape::HTML;
  out.reserve(out.size() + in.size());
  const char* p = in.data();
  const char* const end = p + in.size();
  bool in_string = false;
  while (p < end) {
    const bool* stop = !in_string ? kStops.outside : html ? kStops.inside_html : kStops.inside;
    const char* run = p;
    while (p < end && !stop[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, p);
    if (p == end) break;
    const char c = *p++;
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        out.push_back(c);
      }
      continue;  // a blank between tokens
    }
    switch (c) {
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '\\':  // an escape stays as written, whatever it escapes
        out.push_back(c);
        if (p < end) out.push_back(*p++);
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:  // '\xE2': the line and paragraph separators are E2 80 A8 and E2 80 A9
        if (end - p >= 2 && p[0] == '\x80' && (p[1] == '\xA8' || p[1] == '\xA9')) {
          out += p[1] == '\xA8' ? "\\u2028" : "\\u2029";
          p += 2;
        } else {
          out.push_back(c);
        }
    }
  }
}

Result<std::string> CompactJSON(std::string_view text, Escape escape) {
  thread_local Parser parser;
  if (auto parsed = parser.Parse(text); !parsed) return std::unexpected(parsed.error());
  std::string out;
  AppendCompact(out, text, escape);
  return out;
}

}  // namespace norvask::json
