#include "base/gotext.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "base/utf8.h"

namespace norvask {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Proleptic Gregorian calendar arithmetic on day numbers counted from 1970-01-01, valid for
// every year Go can represent (timegm is unreliable before 1900 on some libcs).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void appendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

std::string formatRFC3339(const Time& t, bool nanos) {
  const int64_t local = t.unix_sec + t.offset_sec;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);
  std::string out;
  out.reserve(36);
  appendPadded(out, c.year, 4);
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += 'T';
  appendPadded(out, secs / 3600, 2);
  out += ':';
  appendPadded(out, secs / 60 % 60, 2);
  out += ':';
  appendPadded(out, secs % 60, 2);
  if (nanos && t.nsec != 0) {
    std::string frac(9, '0');
    int32_t n = t.nsec;
    for (int i = 8; i >= 0; --i, n /= 10) frac[i] = static_cast<char>('0' + n % 10);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (t.offset_sec == 0) {
    out += 'Z';
  } else {
    // Go's "Z07:00" shows whole minutes; seconds of an offset are dropped.
    int32_t minutes = t.offset_sec / 60;
    out += minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    appendPadded(out, minutes / 60, 2);
    out += ':';
    appendPadded(out, minutes % 60, 2);
  }
  return out;
}

// The digits of s[from, to) as a number within [min, max]; -1 when not all digits or out of range.
int parseBounded(std::string_view s, size_t from, size_t to, int min, int max) {
  int v = 0;
  for (size_t i = from; i < to; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v < min || v > max ? -1 : v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Go's fmtFrac: the low `prec` digits of v as a fraction with trailing zeros dropped (nothing
// when all are zero), prepended to `tail`; returns v without those digits.
uint64_t prependFrac(std::string& tail, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (print) tail.insert(0, "." + frac);
  return v;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

bool isShellSpecial(char c) {
  return c != '\0' && std::string_view("*#$@!?-0123456789").find(c) != std::string_view::npos;
}

bool isAlphaNum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Go's getShellName: the variable name at the start of s (which follows a '$') and the number of
// bytes the reference takes. An empty name with a width means bad syntax, which is dropped; an
// empty name with width 0 means the '$' stands for itself.
std::pair<std::string_view, size_t> shellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // "${" without its brace: drop "${"
  }
  if (isShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isAlphaNum(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.unix_sec = ts.tv_sec;
  t.nsec = static_cast<int32_t>(ts.tv_nsec);
  tm local{};
  t.offset_sec = localtime_r(&ts.tv_sec, &local) ? static_cast<int32_t>(local.tm_gmtoff) : 0;
  return t;
}

Time TimeFromUnixNanos(int64_t unix_nanos) {
  Time t;
  t.unix_sec = unix_nanos / 1'000'000'000;
  t.nsec = static_cast<int32_t>(unix_nanos % 1'000'000'000);
  if (t.nsec < 0) {
    t.nsec += 1'000'000'000;
    --t.unix_sec;
  }
  return t;
}

std::string FormatRFC3339Nano(const Time& t) { return formatRFC3339(t, true); }

std::string FormatRFC3339(const Time& t) { return formatRFC3339(t, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto fail = [&] {
    return Fail("parsing time " + GoQuote(s) + " as \"2006-01-02T15:04:05Z07:00\": not RFC 3339");
  };
  // Strict form, as Go's time.RFC3339 fast path and JSON decoding accept it.
  if (s.size() < 19) return fail();
  const int year = parseBounded(s, 0, 4, 0, 9999);
  const int month = parseBounded(s, 5, 7, 1, 12);
  if (year < 0 || month < 0) return fail();
  const int day = parseBounded(s, 8, 10, 1, daysIn(month, year));
  const int hour = parseBounded(s, 11, 13, 0, 23);
  const int minute = parseBounded(s, 14, 16, 0, 59);
  const int second = parseBounded(s, 17, 19, 0, 59);
  if (day < 0 || hour < 0 || minute < 0 || second < 0 || s[4] != '-' || s[7] != '-' ||
      s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return fail();
  }
  std::string_view rest = s.substr(19);
  int32_t nsec = 0;
  if (rest.size() >= 2 && rest[0] == '.' && isDigit(rest[1])) {
    size_t n = 1;
    while (n < rest.size() && isDigit(rest[n])) ++n;
    // Digits past the ninth are dropped, as Go drops them.
    int32_t scale = 100000000;
    for (size_t i = 1; i < n && i <= 9; ++i, scale /= 10) nsec += (rest[i] - '0') * scale;
    rest = rest.substr(n);
  }
  int32_t offset = 0;
  if (rest != "Z") {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return fail();
    const int oh = parseBounded(rest, 1, 3, 0, 23);
    const int om = parseBounded(rest, 4, 6, 0, 59);
    if (oh < 0 || om < 0) return fail();
    offset = (oh * 60 + om) * 60;
    if (rest[0] == '-') offset = -offset;
  }
  Time t;
  t.unix_sec = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
               second - offset;
  t.nsec = nsec;
  t.offset_sec = offset;
  return t;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // Unsigned negation keeps the most negative duration representable.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFrac(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    u = prependFrac(out, u, 9);
    out = std::to_string(u % 60) + out;
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  // Prepending by concatenation: GCC 12 misreads insert(0, ...) here under -O3 (-Wrestrict).
  if (n < 0) out = "-" + out;
  return out;
}

std::string FormatShortest(double v, int min_exp, int max_exp) {
  char buf[64];
  // The shortest digits that read back as v, in the form "d.ddde±XX".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp < min_exp || exp >= max_exp) {
    out.append(sci);
    return out;
  }
  // Plain notation from the same shortest digits, padded with zeros (not the exact decimal
  // expansion, which is what fixed-format conversion would print for large values).
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    const char32_t r = d.rune;
    if (r == kRuneError && d.width == 1) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(s[i]), 2);
      i += 1;
      continue;
    }
    i += d.width;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

std::string ExpandEnv(std::string_view s) {
  std::string out;
  size_t i = 0;  // start of the text not yet copied
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;  // a final '$' stays as is
    out.append(s.substr(i, j - i));
    const auto [name, width] = shellName(s.substr(j + 1));
    if (name.empty() && width == 0) {
      out += '$';
    } else if (!name.empty()) {
      if (const char* value = std::getenv(std::string(name).c_str())) out += value;
    }
    j += width;
    i = j + 1;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

std::string UpperHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace norvask
