// Errors as values: a message, an optional wrapped cause and an optional call stack.
//
// `%v` of an error is its message; `%+v` adds the recorded stack (log lines only). In C++ the
// renderings are `fmt::format("{}", err)` and `fmt::format("{:+}", err)`. An absent error
// (`std::optional<Error>` without value, or an engaged `Status`) renders as "<nil>" through
// `ErrText`. Error is a plain value: copyable, immutable after construction, thread-compatible.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace norvask {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error that carries the call stack of its creation, shown by `%+v`.
  static Error WithStack(std::string message);
  // An error whose text is `message` and whose cause is `cause` (Go's `%w`).
  static Error Wrap(std::string message, Error cause);

  const std::string& Message() const { return message_; }
  // Empty when no stack was recorded.
  const std::string& Stack() const { return stack_; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  // Message, then the recorded stack on the following lines when there is one.
  std::string Detailed() const;

 private:
  std::string message_;
  std::string stack_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// An error text as Go words them: starting in lower case ("Address already in use" becomes
// "address already in use").
std::string GoErrorText(std::string text);
// Go's text of an OS error number: the C library's description in lower case
// ("permission denied").
std::string OSErrorText(int err);
// The same for the error codes of libraries that wrap OS errors (Boost.System and the like).
template <class Code>
  requires requires(const Code& c) { c.message(); }
std::string OSErrorText(const Code& ec) {
  return GoErrorText(ec.message());
}

// Go's "%v" of an error that may be absent.
inline std::string ErrText(const std::optional<Error>& e) { return e ? e->Message() : "<nil>"; }
inline std::string ErrText(const Status& s) { return s ? "<nil>" : s.error().Message(); }

}  // namespace norvask

// "{}" renders the message, "{:+}" the message and the recorded stack.
template <>
struct fmt::formatter<norvask::Error> {
  bool detailed = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '+') {
      detailed = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const norvask::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", detailed ? e.Detailed() : e.Message());
  }
};
