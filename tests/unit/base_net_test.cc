#include <gtest/gtest.h>

#include "base/net.h"

namespace norvask {
namespace {

TEST(SplitHostPort, SplitsAsGoDoes) {
  const struct {
    const char* in;
    const char* host;
    const char* port;
  } good[] = {
      {":26661", "", "26661"},       {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:9000", "::1", "9000"}, {"localhost:http", "localhost", "http"},
      {"[::]:0", "::", "0"},         {"host:", "host", ""},
  };
  for (const auto& c : good) {
    auto a = SplitHostPort(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().Message();
    EXPECT_EQ(a->host, c.host) << c.in;
    EXPECT_EQ(a->port, c.port) << c.in;
  }
  const struct {
    const char* in;
    const char* error;
  } bad[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"", "address : missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"a]:80", "address a]:80: unexpected ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
  };
  for (const auto& c : bad) {
    auto a = SplitHostPort(c.in);
    ASSERT_FALSE(a) << c.in;
    EXPECT_EQ(a.error().Message(), c.error);
  }
}

TEST(LookupPort, DecimalWithinRangeOrAServiceName) {
  const struct {
    const char* in;
    int port;  // -1: refused with `error`
    const char* error;
  } cases[] = {
      {"", 0, ""},
      {"0", 0, ""},
      {"26658", 26658, ""},
      {"65535", 65535, ""},
      {"00080", 80, ""},
      {"http", 80, ""},
      // A resolver takes these modulo 65536 and listens somewhere else without a word.
      {"65536", -1, "address 65536: invalid port"},
      {"99999", -1, "address 99999: invalid port"},
      {"99999999999999999999999", -1, "address 99999999999999999999999: invalid port"},
      {"-1", -1, "lookup tcp/-1: unknown port"},
      {"no-such-service", -1, "lookup tcp/no-such-service: unknown port"},
  };
  for (const auto& c : cases) {
    auto p = LookupPort(c.in);
    if (c.port < 0) {
      ASSERT_FALSE(p) << c.in;
      EXPECT_EQ(p.error().Message(), c.error);
    } else {
      ASSERT_TRUE(p) << c.in << ": " << p.error().Message();
      EXPECT_EQ(*p, c.port) << c.in;
    }
  }
}

// Names come from the hosts file only here: the tests send no query to a name server.
TEST(LookupListenHost, LiteralsAsTheyAreNamesPreferIPv4) {
  EXPECT_EQ(LookupListenHost("127.0.0.1").value_or("?"), "127.0.0.1");
  EXPECT_EQ(LookupListenHost("::1").value_or("?"), "::1");
  EXPECT_EQ(LookupListenHost("localhost").value_or("?"), "127.0.0.1");
}

}  // namespace
}  // namespace norvask
