#include "base/base64.h"

#include <sodium.h>

#include <fmt/format.h>

namespace norvask {

std::string Base64Std(std::string_view bytes) {
  std::string out;
  AppendBase64Std(out, bytes);
  return out;
}

void AppendBase64Std(std::string& out, std::string_view bytes) {
  // The encoder writes a terminating NUL after the text; room for it is made, then dropped.
  const size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  const size_t at = out.size();
  out.resize(at + len);
  sodium_bin2base64(out.data() + at, len, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(at + len - 1);
}

Result<std::string> DecodeBase64Std(std::string_view text, const char* ignore) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // sodium stops at the first byte it cannot use and may still report success, so the whole
  // input must have been consumed.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), ignore, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    const size_t at = end != nullptr ? static_cast<size_t>(end - text.data()) : 0;
    return Fail(fmt::format("illegal base64 data at input byte {}", at));
  }
  out.resize(len);
  return out;
}

}  // namespace norvask
