#include "base/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

}  // namespace norvask
