// Helpers shared by the unit's two clients; not for other units.
#pragma once

#include <curl/curl.h>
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

// Sets how `method` is sent with `body`, as Go's client sends it: POST and PUT always carry a
// body, possibly empty; HEAD asks for no body; any other token is sent as given. `body` must
// outlive the transfer.
inline void SetMethodAndBody(CURL* h, const std::string& method, std::string_view body) {
  const bool sends_body = method == "POST" || method == "PUT" || !body.empty();
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

}  // namespace norvask::httpclient::internal
