// Address comparison: equality and an order whose < and > agree.
#include "commkit/transport/cm_inet_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

CCmInetAddr V6(const char* text, uint16_t port, uint32_t scope) {
  sockaddr_storage ss = {};
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  a->sin6_scope_id = scope;
  inet_pton(AF_INET6, text, &a->sin6_addr);
  CCmInetAddr addr;
  addr.SetIpAddrPortBySock(&ss, sizeof(sockaddr_in6));
  return addr;
}

TEST(InetAddrTest, ComparisonTable) {
  struct Case {
    const char* name;
    CCmInetAddr a, b;
    bool equal, less;
  } cases[] = {
      {"same v4", CCmInetAddr("10.0.0.1", 80), CCmInetAddr("10.0.0.1", 80), true, false},
      {"address word first", CCmInetAddr("10.0.0.1", 80), CCmInetAddr("10.0.0.2", 70), false, true},
      {"last byte most significant", CCmInetAddr("10.0.0.2", 1), CCmInetAddr("11.0.0.1", 1), false, false},
      {"ports when equal", CCmInetAddr("10.0.0.1", 70), CCmInetAddr("10.0.0.1", 80), false, true},
      {"v4 before v6", CCmInetAddr("10.0.0.1", 80), V6("::1", 80, 0), false, true},
      {"scope id ignored", V6("fe80::1", 443, 1), V6("fe80::1", 443, 2), true, false},
      {"v6 bytes", V6("fd00::1", 9, 0), V6("fd00::2", 1, 0), false, true},
      {"v6 ports", V6("fd00::1", 1, 0), V6("fd00::1", 2, 0), false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    EXPECT_EQ(c.a < c.b, c.less) << c.name;
    // The two orders always agree, and exactly one relation holds.
    EXPECT_EQ(c.b > c.a, c.a < c.b) << c.name;
    EXPECT_EQ(c.a > c.b, c.b < c.a) << c.name;
    EXPECT_EQ(int(c.a < c.b) + int(c.b < c.a) + int(c.a == c.b), 1) << c.name;
  }
}

}  // namespace
