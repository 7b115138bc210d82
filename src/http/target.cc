/*
 * Splits a request target into path, query and host, and joins escaped pieces into the URL of a
 * relayed request. Parsing keeps the escaped path beside the unescaped one, because the later
 * steps need the escaped form: PathAfter cuts matched segments off its front, and UpstreamURL
 * checks what it is given before appending it. No state is kept between calls.
 */
#include "http/target.h"

#include "http/http.h"

namespace norvask::http {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986 unreserved / sub-delims / ":" / "@", and "%" (its escapes are checked apart).
bool isPChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '%':
      return true;
    default:
      return false;
  }
}

// In "%4" i + 2 equals the size, so the escape is refused before its missing digit is read; "%41"
// passes and the loop skips its two digits.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

bool ValidEscapedPath(std::string_view s) {
  for (char c : s) {
    if (c != '/' && !isPChar(c)) return false;
  }
  return validEscapes(s);
}

bool ValidEscapedQuery(std::string_view s) {
  for (char c : s) {
    if (c != '/' && c != '?' && !isPChar(c)) return false;
  }
  return true;  // a query's escapes are the reader's business, as Go leaves them
}

std::optional<RequestTarget> ParseRequestTarget(std::string_view target) {
  RequestTarget out;
  if (target == "*") {
    out.path = out.raw_path = "*";
    return out;
  }
  for (char c : target) {
    // Where char is signed, a byte from 0x80 up would compare as negative and be refused as a
    // control character.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '#') return std::nullopt;
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // Absolute form: scheme "://" authority [path] — the authority never reaches the path.
    const size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    for (char c : rest.substr(0, scheme)) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!ok) return std::nullopt;
    }
    rest.remove_prefix(scheme + 3);
    const size_t end = rest.find_first_of("/?");
    out.host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (rest.empty() || rest.front() == '?') {
      out.raw_path.assign(1, '/');
      if (!rest.empty()) out.raw_query = std::string(rest.substr(1));
      out.path.assign(1, '/');
      return out;
    }
  }
  const size_t q = rest.find('?');
  out.raw_path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) out.raw_query = std::string(rest.substr(q + 1));
  if (!UnescapePath(out.raw_path, out.path)) return std::nullopt;
  return out;
}

// The result is a view into the caller's string, which must outlive it.
std::optional<std::string_view> PathAfter(std::string_view raw_path,
                                          std::initializer_list<std::string_view> prefix) {
  std::string seg;
  for (std::string_view want : prefix) {
    if (!raw_path.starts_with('/')) return std::nullopt;
    raw_path.remove_prefix(1);
    // Segments are cut at a literal "/" before unescaping, so an escaped "%2F" stays inside its
    // segment. "/v1/chain" after {"v1", "chain"} leaves an empty rest.
    const size_t end = raw_path.find('/');
    if (!UnescapePath(raw_path.substr(0, end), seg) || seg != want) return std::nullopt;
    raw_path = end == std::string_view::npos ? std::string_view() : raw_path.substr(end);
  }
  return raw_path;
}

std::optional<std::string> UpstreamURL(std::string_view base, std::string_view raw_path,
                                       std::string_view raw_query) {
  if (!ValidEscapedPath(raw_path) || !ValidEscapedQuery(raw_query)) return std::nullopt;
  const size_t scheme = base.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string url = "http";
  url += base.substr(scheme);
  url += raw_path;
  if (!raw_query.empty()) {
    url += '?';
    url += raw_query;
  }
  return url;
}

}  // namespace norvask::http
