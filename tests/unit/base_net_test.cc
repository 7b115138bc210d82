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

TEST(RedactURL, MasksOnlyThePasswordOfTheAuthority) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:secret@es:9200/path?q=1#f", "http://user:xxxxx@es:9200/path?q=1#f"},
      {"HTTPS://user:secret@es", "HTTPS://user:xxxxx@es"},
      {"svn+ssh://user:secret@es", "svn+ssh://user:xxxxx@es"},
      // Without a scheme, or with only "//", the text starts with the authority.
      {"user:secret@10.0.0.1:9200", "user:xxxxx@10.0.0.1:9200"},
      {"//user:secret@es/x", "//user:xxxxx@es/x"},
      {"http://:secret@es", "http://:xxxxx@es"},
      // An empty password is still one: the text must not tell that it is empty.
      {"http://user:@es:9200", "http://user:xxxxx@es:9200"},
      // The userinfo ends at the last '@'; a password may hold unescaped '@' and ':'.
      {"http://user:se@cr:et@es:9200", "http://user:xxxxx@es:9200"},
      {"http://user:s%40c%3Ar%2Ft@es", "http://user:xxxxx@es"},
      {"http://us%3Aer:secret@es", "http://us%3Aer:xxxxx@es"},
      {"http://user:secret@[::1]:9200/", "http://user:xxxxx@[::1]:9200/"},
      {"http://user:secret@[fe80::1%25eth0]:9200", "http://user:xxxxx@[fe80::1%25eth0]:9200"},
      {"http://user:secret@es/a@b:c", "http://user:xxxxx@es/a@b:c"},
      // Unchanged: no password, or '@' and ':' only after the authority.
      {"http://user@es:9200", "http://user@es:9200"},
      {"http://es:9200/a:b@c", "http://es:9200/a:b@c"},
      {"http://es:9200?u=a:b@c", "http://es:9200?u=a:b@c"},
      {"http://es:9200#a:b@c", "http://es:9200#a:b@c"},
      {"http://[::1]:9200", "http://[::1]:9200"},
      {"user@es:9200", "user@es:9200"},
      {"127.0.0.1:9200", "127.0.0.1:9200"},
      // Not URLs.
      {"", ""},
      {"@:", "@:"},
      {"failed: write to a@b", "failed: write to a@b"},
      {"see http://u:p@es", "see http://u:p@es"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace norvask
