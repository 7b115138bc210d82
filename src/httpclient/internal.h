// Helpers shared by the unit's two clients; not for other units.
#pragma once

#include <strings.h>

#include <string>
#include <string_view>
#include <vector>

namespace norvask::httpclient::internal {

inline bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether `headers` ("Name: value" or "Name;") hold one called `name`, in any letter case.
inline bool HasHeader(const std::vector<std::string>& headers, std::string_view name) {
  for (const std::string& h : headers) {
    if (h.size() > name.size() && (h[name.size()] == ':' || h[name.size()] == ';') &&
        strncasecmp(h.data(), name.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace norvask::httpclient::internal
