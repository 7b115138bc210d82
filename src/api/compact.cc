/*
 * Strips the white space between JSON tokens and escapes, inside strings, the characters that HTML
 * or JavaScript could misread. The copying loop checks no syntax, so CompactJSON parses the text
 * first.
 */
#include "api/compact.h"

#include "json/reader.h"

namespace norvask::api {

void AppendCompact(std::string& out, std::string_view in) {
  out.reserve(out.size() + in.size());
  bool in_string = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '\\':  // an escape stays as written, whatever it escapes
        out.push_back(c);
        // Both characters are taken at once, so the quote of \" does not end the string.
        if (i + 1 < in.size()) out.push_back(in[++i]);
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
      // E2 80 A8 and E2 80 A9 are U+2028 and U+2029 in UTF-8; other characters starting with E2
      // pass unchanged.
      case '\xE2':
        if (i + 2 < in.size() && in[i + 1] == '\x80' &&
            (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
          out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
}

Result<std::string> CompactJSON(std::string_view text) {
  thread_local json::Parser parser;
  // The parse only validates: the output is made from the text itself, so a number such as 1.0
  // keeps its spelling.
  if (auto parsed = parser.Parse(text); !parsed) return std::unexpected(parsed.error());
  std::string out;
  AppendCompact(out, text);
  return out;
}

}  // namespace norvask::api
