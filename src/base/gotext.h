// Go's text forms of times, durations and quoted strings, which the node's messages, log lines
// and stored records use. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvask {

// A point in time as Go's time.Time keeps it for our purposes: an instant plus the UTC offset it
// is shown in. The zero value is Go's zero time, 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unix_sec = kZeroUnix;
  int32_t nsec = 0;            // 0..999999999
  int32_t offset_sec = 0;      // east of UTC; 0 is written "Z"

  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }
  // The current time in the process's local zone.
  static Time Now();
  bool operator==(const Time&) const = default;
};

// The instant `unix_nanos` nanoseconds after the Unix epoch, in UTC: the same on every host.
Time TimeFromUnixNanos(int64_t unix_nanos);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped ("2006-01-02T15:04:05.5Z",
// "...+01:00"); Go's time.RFC3339Nano.
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 with whole seconds (Go's time.RFC3339).
std::string FormatRFC3339(const Time& t);
// Parses what Go's time.Parse(time.RFC3339, s) accepts (fraction optional, "Z" or ±hh:mm).
Result<Time> ParseRFC3339(std::string_view s);

// Go's time.Duration.String(): "0s", "850ns", "12.345µs", "1.5ms", "2h3m4.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's strconv.Quote: double-quoted with Go escapes; invalid UTF-8 bytes as \x hex.
std::string GoQuote(std::string_view s);

// The fewest decimal digits that read back as the finite `v`, laid out as Go's strconv lays them
// out: plain notation when the decimal exponent lies in [min_exp, max_exp), otherwise
// "d.ddde±XX" with at least two exponent digits. Go's 'g' form with shortest precision is
// FormatShortest(v, -4, 6) ("0.5", "1e+06"); its JSON encoder uses [-6, 21).
std::string FormatShortest(double v, int min_exp, int max_exp);

// Go's %v of a list: the elements' {fmt} forms, one blank between, in square brackets ("[a b c]",
// "[]"). Text elements are unquoted; an Error element shows its message.
template <class Range>
std::string GoList(const Range& r) {
  return fmt::format("[{}]", fmt::join(r, " "));
}

// Expands $NAME and ${NAME} from the environment; unset variables give the empty text (Go's
// os.ExpandEnv).
std::string ExpandEnv(std::string_view s);

// Upper-case hexadecimal of `bytes`, as the consensus engine writes hashes.
std::string UpperHex(std::string_view bytes);

}  // namespace norvask
