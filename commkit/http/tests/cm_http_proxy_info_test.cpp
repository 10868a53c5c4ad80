/*
 * Checks how a proxy record takes its host and port, what it holds before and after, how two
 * records compare, and how the reference count ends a record's life. A table drives the one-string
 * Init: a row gives the text, the type and the expected outcome, and the test body reads host,
 * port and type back. After a refused text the record must still hold its defaults, so the body
 * branches on the expected result. The later tests use the Init that takes the port separately,
 * then credentials, comparison, copying and counting.
 */
#include "commkit/http/cm_http_proxy_info.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "hostlibs/dvologger/testing/capture.h"

namespace {
namespace http_proxy_info_test {

using P = CCmHttpProxyInfo;

struct InitCase {
  const char* text;
  P::PROXY_TYPE type;
  CmResult result;
  const char* host;
  uint16_t port;
};

// gtest finds this printer by argument-dependent lookup, so it has to stay in the namespace of
// InitCase.
void PrintTo(const InitCase& c, std::ostream* os) { *os << "[" << c.text << "]_" << static_cast<int>(c.type); }

class ProxyInfoInitTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(ProxyInfoInitTest, HostAndPortText) {
  const InitCase& c = GetParam();
  P info;
  EXPECT_EQ(info.Init(CCmString(c.text), c.type), c.result);
  EXPECT_EQ(info.GetHostName(), c.host);
  if (c.result == CM_OK) {
    EXPECT_EQ(info.GetPort(), c.port);
    EXPECT_EQ(info.GetProxyType(), c.type);
  } else {
    EXPECT_EQ(info.GetPort(), 0);  // unchanged
    EXPECT_EQ(info.GetProxyType(), P::PROXY_HTTP);
  }
}

// A missing, empty or non-numeric port falls back to a default chosen by type, 80 or 1080 in these
// rows. A number too big for uint16_t wraps: 70000 - 65536 = 4464. A direct proxy ignores the text
// and becomes "DIRECT" with port 0, so an empty text is accepted there.
INSTANTIATE_TEST_SUITE_P(
    Texts, ProxyInfoInitTest,
    ::testing::Values(InitCase{"proxy.test", P::PROXY_HTTP, 0, "proxy.test", 80},
                      InitCase{"proxy.test", P::PROXY_SOCKS4, 0, "proxy.test", 1080},
                      InitCase{"proxy.test:", P::PROXY_HTTPS, 0, "proxy.test", 80},
                      InitCase{"proxy.test:", P::PROXY_WWW_AUTH, 0, "proxy.test", 1080},
                      InitCase{"  proxy.test  :3128", P::PROXY_HTTP, 0, "proxy.test", 3128},
                      InitCase{"proxy.test:70000", P::PROXY_HTTP, 0, "proxy.test", 4464},
                      InitCase{"proxy.test:abc", P::PROXY_SOCKS5, 0, "proxy.test", 1080},
                      InitCase{"[::1]:8080", P::PROXY_HTTP, 0, "[", 80},  // split at the first colon
                      InitCase{":8080", P::PROXY_HTTP, CM_ERROR_INVALID_ARG, "", 0},
                      InitCase{"   ", P::PROXY_HTTP, CM_ERROR_INVALID_ARG, "", 0},
                      InitCase{"", P::PROXY_HTTP, CM_ERROR_INVALID_ARG, "", 0},
                      InitCase{"anything:1", P::PROXY_DIRECT, 0, "DIRECT", 0},
                      InitCase{"", P::PROXY_DIRECT, 0, "DIRECT", 0}));

TEST(ProxyInfoTest, DefaultsAndDirectInit) {
  P info;
  EXPECT_EQ(info.GetPort(), 0);
  EXPECT_EQ(info.GetProxyType(), P::PROXY_HTTP);
  EXPECT_EQ(info.IsFirstTryWithoutUserName(), 1);
  EXPECT_EQ(info.GetReference(), 0u);
  EXPECT_EQ(info.Init(CCmString(""), 0, P::PROXY_DIRECT), CM_OK);
  EXPECT_EQ(info.GetHostName(), "");
  // Unlike the one-string form, this one stores the host as given, blanks included, even for a
  // direct proxy.
  EXPECT_EQ(info.Init(CCmString(" keep "), 9, P::PROXY_DIRECT), CM_OK);
  EXPECT_EQ(info.GetHostName(), " keep ");
  EXPECT_EQ(info.GetPort(), 9);
  P other;
  EXPECT_EQ(other.Init(CCmString(""), 0, P::PROXY_HTTP), CM_ERROR_INVALID_ARG);
}

TEST(ProxyInfoTest, InitKeepsCredentialsAndEmptiesScheme) {
  P info;
  info.SetUserName("user");
  info.SetPasswd("secret");
  info.SetAuthScheme("Basic");
  info.SetFirstTryedWithoutUserName();
  dvologger::testing::Capture capture;
  ASSERT_EQ(info.Init(CCmString("p:1"), P::PROXY_HTTP), CM_OK);
  EXPECT_EQ(info.GetUserName(), "user");
  EXPECT_EQ(info.GetPasswd(), "secret");
  EXPECT_EQ(info.GetAuthScheme(), "");
  // The flag was cleared before Init and must stay so; only the scheme is reset.
  EXPECT_EQ(info.IsFirstTryWithoutUserName(), 0);
  EXPECT_TRUE(capture.contains("CCmHttpProxyInfo::Init aHostAndPort = p:1, aType = 1"));
  EXPECT_TRUE(capture.contains("CCmHttpProxyInfo::Init aHost = p, Port = 1, aType = 1"));
  EXPECT_FALSE(capture.contains("secret"));
}

TEST(ProxyInfoTest, EqualComparesHostPortTypeOnly) {
  P a, b, c, d;
  a.Init(CCmString("Proxy"), 8080, P::PROXY_HTTP);
  b.Init(CCmString("Proxy"), 8080, P::PROXY_HTTP);
  b.SetUserName("x");
  c.Init(CCmString("proxy"), 8080, P::PROXY_HTTP);
  d.Init(CCmString("Proxy"), 8080, P::PROXY_HTTPS);
  EXPECT_EQ(a.Equal(a), 1);
  EXPECT_EQ(a.Equal(b), 1);
  EXPECT_EQ(a.Equal(c), 0);
  EXPECT_EQ(a.Equal(d), 0);
  P copy(b);
  EXPECT_EQ(copy.Equal(a), 1);
  EXPECT_EQ(copy.GetUserName(), "x");
  EXPECT_EQ(copy.GetReference(), 0u);
  copy = d;
  EXPECT_EQ(copy.GetProxyType(), P::PROXY_HTTPS);
  copy.SetUserName(copy.GetUserName());
}

TEST(ProxyInfoTest, LastReleaseFrees) {
  // No delete follows: the second release brings the count to 0, and the pointer must not be used
  // after it.
  auto* info = new P;
  info->AddReference();
  info->AddReference();
  EXPECT_EQ(info->ReleaseReference(), 1u);
  EXPECT_EQ(info->ReleaseReference(), 0u);
}

}  // namespace http_proxy_info_test
}  // namespace
