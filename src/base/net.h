// Listen addresses read the way Go's net package reads them, shared by every listener of the
// node (ABCI transports, metrics exporter) so that a bad address is refused with the same words
// wherever it is configured; and the masking of passwords in URLs that are shown. Pure functions
// apart from the name lookups; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvask {

struct HostPort {
  std::string host;  // brackets of an IPv6 literal removed; empty means every interface
  std::string port;  // a number or a service name, possibly empty
};

// Go's net.SplitHostPort: "h:p", "[v6]:p", ":p". Errors read "address <a>: missing port in
// address", "... too many colons in address" and the like.
Result<HostPort> SplitHostPort(std::string_view hostport);
// The inverse: brackets a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A TCP port: decimal within 0-65535, or a service name; empty is 0 (any free port). Errors:
// "address 99999: invalid port", "lookup tcp/name: unknown port".
Result<uint16_t> LookupPort(std::string_view port);

// The numeric address to listen on for a host name or literal; a name with both kinds of
// address gives its first IPv4 one, as Go does. Errors: "lookup <host>: no such host".
Result<std::string> LookupListenHost(std::string_view host);

// The URL as it may be shown in a log line or an error text: the password of its userinfo
// replaced by "xxxxx", as Go's url.URL.Redacted does ("http://user:xxxxx@host:9200/path"). An
// empty password is masked too, so that the text does not tell that it is empty. Only the
// authority is looked at (after "scheme://" or "//", or from the start when there is no scheme,
// up to the first '/', '?' or '#'); its userinfo ends at the last '@'. A URL without a password,
// and text that is not a URL, come back unchanged.
std::string RedactURL(std::string_view url);

}  // namespace norvask
