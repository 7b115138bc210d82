// The request target of an HTTP/1.1 request line, taken apart once for every later use.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace norvask::http {

struct RequestTarget {
  std::string path;       // unescaped
  std::string raw_path;   // as received, still escaped; "*" for the asterisk form
  std::string raw_query;  // after "?", still escaped; empty when none
  std::string host;       // the authority of an absolute-form target, else empty
};

// Origin form ("/a/b?q"), absolute form ("http://host:port/a/b?q", of which only the path and
// query count for routing; the authority is reported in `host`) and the asterisk form "*".
// Anything else, a malformed percent escape, or a byte that no target may hold (control
// characters, spaces, '#') gives nullopt.
std::optional<RequestTarget> ParseRequestTarget(std::string_view target);

// Whether `s` holds only characters that may stand in an escaped path ("/" and RFC 3986 pchar)
// or, with `query`, in an escaped query (also "?").
bool ValidEscapedPath(std::string_view s);
bool ValidEscapedQuery(std::string_view s);

// The escaped rest of `raw_path` after its leading segments `prefix` (compared unescaped, so
// "/v1/%63hain/x" is "/x" after {"v1", "chain"}); it begins with "/" or is empty. nullopt when
// `raw_path` does not begin with those segments.
std::optional<std::string_view> PathAfter(std::string_view raw_path,
                                          std::initializer_list<std::string_view> prefix);

// The URL a relayed request goes to: `base` (which must name a scheme; it is replaced by http)
// followed by `raw_path` and, when not empty, "?" `raw_query`. Nothing else of a client's target
// reaches the URL, so no client can aim the relay at another host. nullopt for a path or query
// holding characters no escaped URL may hold, or a base without a scheme.
std::optional<std::string> UpstreamURL(std::string_view base, std::string_view raw_path,
                                       std::string_view raw_query);

}  // namespace norvask::http
