#include "json/compact.h"

#include "json/reader.h"

namespace norvask::json {

void AppendCompact(std::string& out, std::string_view in, Escape escape) {
  const bool html = escape == Escape::HTML;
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
        if (i + 1 < in.size()) out.push_back(in[++i]);
        break;
      case '<':
      case '>':
      case '&':
        if (!html) {
          out.push_back(c);
        } else {
          out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        }
        break;
      case '\xE2':
        if (html && i + 2 < in.size() && in[i + 1] == '\x80' &&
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

Result<std::string> CompactJSON(std::string_view text, Escape escape) {
  thread_local Parser parser;
  if (auto parsed = parser.Parse(text); !parsed) return std::unexpected(parsed.error());
  std::string out;
  AppendCompact(out, text, escape);
  return out;
}

}  // namespace norvask::json
