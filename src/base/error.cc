#include "base/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace norvask {

namespace {

constexpr int kMaxFrames = 64;

// One frame as backtrace_symbols gives it, "module(symbol+0xoff) [0xaddr]", rewritten as the
// demangled function on one line and its location, tab-indented, on the next (the layout of a
// Go stack trace). Frames without a symbol show their module and address only.
std::string describeFrame(std::string_view raw) {
  const size_t open = raw.find('(');
  const size_t plus = raw.find('+', open == std::string_view::npos ? 0 : open);
  const size_t close = raw.find(')', plus == std::string_view::npos ? 0 : plus);
  if (open == std::string_view::npos || plus == std::string_view::npos ||
      close == std::string_view::npos || plus == open + 1) {
    return "??\n\t" + std::string(raw);
  }
  const std::string mangled(raw.substr(open + 1, plus - open - 1));
  std::string function = mangled;
  int status = 0;
  if (char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status)) {
    if (status == 0) function = demangled;
    std::free(demangled);
  }
  std::string location(raw.substr(0, open));
  location += raw.substr(plus, close - plus);
  const size_t bracket = raw.find('[', close);
  if (bracket != std::string_view::npos) {
    location += ' ';
    location += raw.substr(bracket);
  }
  return function + "\n\t" + location;
}

// Not inlined, so that the frames to leave out are known.
[[gnu::noinline]] std::string captureStack(int skip) {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  if (n <= skip) return {};
  char** symbols = backtrace_symbols(frames + skip, n - skip);
  if (symbols == nullptr) return {};
  std::string out;
  for (int i = 0; i < n - skip; ++i) {
    if (!out.empty()) out += '\n';
    out += describeFrame(symbols[i]);
  }
  std::free(symbols);
  return out;
}

}  // namespace

Error Error::WithStack(std::string message) {
  Error e(std::move(message));
  e.stack_ = captureStack(2);  // leave out captureStack and this function
  return e;
}

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string GoErrorText(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string OSErrorText(int err) {
  // strerrordesc_np, unlike strerror, neither allocates nor shares a buffer between threads.
  const char* desc = strerrordesc_np(err);
  return desc != nullptr ? GoErrorText(desc) : "errno " + std::to_string(err);
}

std::string Error::Detailed() const {
  if (stack_.empty()) return message_;
  return message_ + "\n" + stack_;
}

}  // namespace norvask
