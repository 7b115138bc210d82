#include "base/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

namespace norvask {

Result<HostPort> SplitHostPort(std::string_view a) {
  auto fail = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", a, why)); };
  const size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  size_t j = 0;
  size_t k = 0;
  if (!a.empty() && a[0] == '[') {
    const size_t end = a.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == a.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(a[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    out.host = std::string(a.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(a.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (a.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (a.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(a.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<uint16_t> LookupPort(std::string_view port) {
  if (port.empty()) return 0;
  const bool numeric = port.find_first_not_of("0123456789") == std::string_view::npos;
  if (numeric) {
    unsigned long v = 0;
    auto res = std::from_chars(port.data(), port.data() + port.size(), v);
    // A resolver would take 99999 modulo 65536 and quietly listen elsewhere.
    if (res.ec != std::errc() || v > 65535) {
      return Fail(fmt::format("address {}: invalid port", port));
    }
    return static_cast<uint16_t>(v);
  }
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> buf{};
  const std::string name(port);
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr) {
    return Fail(fmt::format("lookup tcp/{}: unknown port", port));
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

Result<std::string> LookupListenHost(std::string_view host) {
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    const bool missing = rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_AGAIN || rc == 0;
    return Fail(fmt::format("lookup {}: {}", host,
                            missing ? std::string("no such host") : GoErrorText(gai_strerror(rc))));
  }
  const addrinfo* chosen = list;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* raw = chosen->ai_family == AF_INET
                        ? static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr)
                        : static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr);
  const bool ok = inet_ntop(chosen->ai_family, raw, text.data(), text.size()) != nullptr;
  freeaddrinfo(list);
  if (!ok) return Fail(fmt::format("lookup {}: no such host", host));
  return std::string(text.data());
}

namespace {

// RFC 3986: a letter, then letters, digits, '+', '-' or '.'.
bool isScheme(std::string_view s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !letter(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::string RedactURL(std::string_view url) {
  size_t begin = 0;
  const size_t sep = url.find("://");
  if (sep != std::string_view::npos && isScheme(url.substr(0, sep))) {
    begin = sep + 3;
  } else if (url.starts_with("//")) {
    begin = 2;
  }
  const size_t end = url.find_first_of("/?#", begin);
  const std::string_view authority =
      url.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
  const size_t at = authority.rfind('@');
  const size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) {
    return std::string(url);
  }
  // Without a scheme the whole text counts as the authority, so a sentence such as
  // "failed: write to a@b" would lose words; a URL never holds blanks or control bytes.
  auto notInURL = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; };
  if (begin == 0 && std::any_of(authority.begin(), authority.end(), notInURL)) {
    return std::string(url);
  }
  std::string out;
  out.reserve(url.size());
  out += url.substr(0, begin + colon + 1);
  out += "xxxxx";
  out += url.substr(begin + at);
  return out;
}

}  // namespace norvask
