// The manual proxy source (list walk and bypass rules) and the PAC answer
// reader, as tables.
#include "commkit/http/cm_http_proxy_getter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commkit/core/cm_thread_manager.h"
#include "commkit/http/cm_http_proxy_manager.h"

namespace {
namespace http_proxy_getter_test {

using Type = CCmHttpProxyInfo::PROXY_TYPE;

// One candidate as the manager hands it out. The equality operator lets the tests compare whole
// vectors with EXPECT_EQ, so a wrong order fails just as a wrong host, port or type does.
struct Filed {
  std::string host;
  uint16_t port;
  Type type;
  bool operator==(const Filed& o) const { return host == o.host && port == o.port && type == o.type; }
};

// gtest builds a new fixture for each test, so tests never see each other's candidates. Inside one
// test the manager is shared by all calls of Ask, which is why a test that asks several times uses
// a different destination each time.
class ManualSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    manager = CCmHttpProxyManager::MakeForTesting({});
  }
  // Asks a fresh source built from the list and bypass text for the host;
  // the candidates the manager holds for it afterwards, in order.
  std::vector<Filed> Ask(const std::string& servers, const std::string& bypass, int mode, const std::string& host,
                         uint16_t port = 80, ICmHttpProxyInfoGetter::NextReturn* answer = nullptr) {
    CCmComAutoPtr<CCmHttpProxyInfoGetterManual> source(new CCmHttpProxyInfoGetterManual(manager.get()));
    source->SetByPass(bypass, mode);
    EXPECT_EQ(source->StartUp(servers), 0);
    source->Reset(host, port);
    // Starts as null so that the check below can tell whether the source handed out a candidate;
    // if it did, that reference has to be given back.
    CCmHttpProxyInfo* out = nullptr;
    const auto rv = source->GetNextProxyInfo(host, port, out);
    if (answer) *answer = rv;
    if (out) out->ReleaseReference();
    std::vector<Filed> filed;
    CCmHttpProxyInfo* pi = nullptr;
    // The source's own answer is not enough to judge the list, so the result is read back from the
    // manager. When the manager has nothing for the destination the loop is not entered and the
    // vector stays empty, which is what the rows expecting {} rely on.
    if (manager->GetProxyInfo(host, port, pi) == ICmHttpProxyInfoGetter::NEXT_OK) {
      pi->ReleaseReference();
      for (;;) {
        filed.push_back({pi->GetHostName(), pi->GetPort(), pi->GetProxyType()});
        if (manager->GetNextProxyInfo(host, port, pi) != ICmHttpProxyInfoGetter::NEXT_OK) break;
        pi->ReleaseReference();
      }
    }
    return filed;
  }
  std::unique_ptr<CCmHttpProxyManager, CCmHttpProxyManager::Deleter> manager;
};

// The order of the result does not follow the text: "ftp=f:21;gopher=g:70;http=h" yields h first.
// Of two http entries the first counts, socks5 is used only when there is no socks entry, and
// upper-case keys are not found. A port too large for 16 bits wraps: 70000 - 65536 = 4464.
TEST_F(ManualSourceTest, ListWalkTable) {
  struct Case {
    const char* servers;
    std::vector<Filed> expected;
  } cases[] = {
      {"http=h1:81;https=h2:82;socks=h3:83",
       {{"h1", 81, Type::PROXY_HTTP}, {"h2", 82, Type::PROXY_HTTPS}, {"h3", 83, Type::PROXY_SOCKS4}}},
      {"socks5=s5:1;socks=s4:2", {{"s4", 2, Type::PROXY_SOCKS4}}},
      {"socks5=s5:1", {{"s5", 1, Type::PROXY_SOCKS5}}},
      {"http=a:1;http=b:2", {{"a", 1, Type::PROXY_HTTP}}},
      {"HTTP=a:1;HTTPS=b:2", {}},
      {"http=http://p:3128", {{"p", 3128, Type::PROXY_HTTP}}},
      {"ftp=f:21;gopher=g:70;http=h", {{"h", 80, Type::PROXY_HTTP}, {"f", 21, Type::PROXY_FTP},
                                       {"g", 70, Type::PROXY_GOPHER}}},
      {"http=;https=s:1", {{"s", 1, Type::PROXY_HTTPS}}},
      {"http=:8080;https= ", {}},  // empty hosts are not entered
      {"https=s:70000", {{"s", 4464, Type::PROXY_HTTPS}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new destination per row, because the manager outlives the source made for each row and
    // could otherwise still show candidates of an earlier one.
    const std::string host = "dest" + std::to_string(n++);
    EXPECT_EQ(Ask(c.servers, "", 1, host), c.expected) << c.servers;
  }
}

TEST_F(ManualSourceTest, BypassedDestinationGetsOneDirectCandidateThenNone) {
  CCmComAutoPtr<CCmHttpProxyInfoGetterManual> source(new CCmHttpProxyInfoGetterManual(manager.get()));
  source->SetByPass("*.local", 1);
  ASSERT_EQ(source->StartUp("http=p:1"), 0);
  source->Reset("a.local", 80);
  CCmHttpProxyInfo* out = nullptr;
  ASSERT_EQ(source->GetNextProxyInfo("a.local", 80, out), ICmHttpProxyInfoGetter::NEXT_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetHostName(), "DIRECT");
  EXPECT_EQ(out->GetProxyType(), Type::PROXY_DIRECT);
  out->ReleaseReference();
  // Cleared so that the null check after the next call cannot be met or spoiled by the pointer
  // already released.
  out = nullptr;
  EXPECT_EQ(source->GetNextProxyInfo("a.local", 80, out), ICmHttpProxyInfoGetter::NEXT_NONE);
  EXPECT_EQ(out, nullptr);
  std::vector<CCmString> list;
  uint32_t cursor = 9;
  ASSERT_TRUE(manager->GetCacheEntry("a.local", list, cursor));
  EXPECT_EQ(list, std::vector<CCmString>{"DIRECT"});
  // Filled beforehand, so the empty check proves that the call cleared the string. The manual
  // source answers NEXT_OK even though it has no script.
  CCmString script = "x";
  EXPECT_EQ(source->GetProxyScript(script), ICmHttpProxyInfoGetter::NEXT_OK);
  EXPECT_TRUE(script.empty());
  // An empty server list is refused, unlike an empty bypass text, which the list walk test passes
  // in every row.
  EXPECT_EQ(source->StartUp(""), CM_ERROR_INVALID_ARG);
}

// This matcher compares with case and knows nothing of ports or networks: "10.*" is plain text. In
// "a*bxc" against "abxbxc" the first "b" leads to "bxb", which fails at "c"; the star then grows
// to cover "bx" and the remaining "bxc" matches.
TEST(ByPassRules, GlobTable) {
  struct Case {
    const char* pattern;
    const char* host;
    bool match;
  } cases[] = {
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "WWW.EXAMPLE.COM", false},
      {"*.example.com", "example.com", false},
      {"a*b*c", "axxbyyc", true},
      {"a*bxc", "abxbxc", true},  // needs the backtrack to the second "b"
      {"a*bc", "abcbc", false},   // the pattern ended with host left: no further backtracking
      {"a*bc", "abcbd", false},
      {"*ab", "aab", true},
      {"abc*", "abc", false},  // a trailing star does not match nothing
      {"abc*", "abcd", true},
      {"*", "anything", true},
      {"", "", true},
      {"x", "", false},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"**a", "ba", true},
      {"10.*", "10.1.2.3", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CCmHttpProxyInfoGetterManual::GlobMatch(c.pattern, c.host), c.match) << c.pattern << " ~ " << c.host;
  }
}

TEST(ByPassRules, SuffixAndNetworkTable) {
  struct Case {
    const char* pattern;
    uint16_t entryPort;
    const char* host;
    uint16_t port;
    bool match;
  } cases[] = {
      {"*.example.com", 0, "WWW.Example.com", 80, true},
      {".example.com", 0, "www.example.com", 80, true},
      {".example.com", 0, "example.com", 80, false},
      {"*.example.com", 0, "example.com", 80, false},
      {"intranet", 0, "INTRANET", 80, true},
      {"intranet", 0, "intranet2", 80, false},
      {"intranet", 8080, "intranet", 80, false},
      {"intranet", 8080, "intranet", 8080, true},
      {"10.0.0.0/8", 0, "10.1.2.3", 80, true},
      {"10.0.0.0/8", 0, "11.1.2.3", 80, false},
      {"10.0.0.0/0", 0, "10.1.2.3", 80, false},
      {"10.0.0.0/8", 0, "ten.example", 80, false},
      {" 192.168.1.0 / 24 ", 0, "192.168.1.77", 80, true},
      {"192.168.1.0/99", 0, "192.168.1.0", 80, true},  // bits capped at 32
      {"192.168.1.0/99", 0, "192.168.1.1", 80, false},
      {"x", 0, "", 80, false},
  };
  for (const Case& c : cases) {
    // Filled by hand instead of through SetByPass, so the port comes from the row and not from the
    // pattern text.
    CCmHttpProxyInfoGetterManual::CByPassEntry e;
    e.m_strPattern = c.pattern;
    e.m_wPort = c.entryPort;
    EXPECT_EQ(CCmHttpProxyInfoGetterManual::SuffixOrNetworkMatch(e, c.host, c.port), c.match)
        << c.pattern << " ~ " << c.host;
  }
}

// Comma, semicolon, space and tab all separate tokens, and the empty ones between or after
// separators are dropped, which leaves four. A port is copied to m_wPort but also stays in the
// pattern text.
TEST_F(ManualSourceTest, BypassTextParsingAndModes) {
  CCmHttpProxyInfoGetterManual source(manager.get());
  source.SetByPass("a.com, b.com;c.com:8080\t<local> ;;", 3);
  const auto& entries = source.GetByPassEntries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].m_strPattern, "c.com:8080");
  EXPECT_EQ(entries[2].m_wPort, 8080);
  EXPECT_EQ(entries[3].m_strPattern, "<local>");
  // Mode 1 compares with case, the others without.
  EXPECT_EQ(Ask("http=p:1", "*.corp", 1, "HOST.CORP"), (std::vector<Filed>{{"p", 1, Type::PROXY_HTTP}}));
  // Uses HOST2 because the manager already holds the proxy filed for HOST.CORP by the call before.
  EXPECT_EQ(Ask("http=p:1", "*.corp", 3, "HOST2.CORP"), (std::vector<Filed>{{"DIRECT", 0, Type::PROXY_DIRECT}}));
}

TEST_F(ManualSourceTest, ThousandsOfBypassTokensStayUsable) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "*h" + std::to_string(i) + ".example*,";
  // A single token of 10000 stars and an "a", the costly shape for a matcher that retries earlier
  // stars. With the 5000 generated tokens it makes 5001 entries.
  text.append(10000, '*');
  text.push_back('a');
  CCmHttpProxyInfoGetterManual source(manager.get());
  source.SetByPass(text, 1);
  EXPECT_EQ(source.GetByPassEntries().size(), 5001u);
  // The host holds neither an "h" nor an "a", so no token matches and all of them have to be tried
  // before the proxy is chosen.
  EXPECT_EQ(Ask("http=p:1", text, 1, std::string(3000, 'b')), (std::vector<Filed>{{"p", 1, Type::PROXY_HTTP}}));
  // Matched only by the last generated token, "*h4999.example*": the first star takes "x" and the
  // last one ".org".
  EXPECT_EQ(Ask("http=p:1", text, 1, "xh4999.example.org"), (std::vector<Filed>{{"DIRECT", 0, Type::PROXY_DIRECT}}));
}

// Keywords are read without case, and a direct entry is reported as "DIRECT" however it was
// written. The host keeps its port, as in "p1:8080". Entries with another keyword, no host or
// stray text are skipped and reading goes on, so "PROXY ok:1" is still found after three unusable
// ones.
TEST(PacResult, AnswerTable) {
  struct Entry {
    std::string host;
    Type type;
    bool operator==(const Entry& o) const { return host == o.host && type == o.type; }
  };
  struct Case {
    const char* answer;
    std::vector<Entry> expected;
  } cases[] = {
      {"PROXY p1:8080; SOCKS s1:1080 ;  DIRECT",
       {{"p1:8080", Type::PROXY_HTTP}, {"s1:1080", Type::PROXY_SOCKS4}, {"DIRECT", Type::PROXY_DIRECT}}},
      {"proxy p1:1; socks s:2; direct", {{"p1:1", Type::PROXY_HTTP}, {"s:2", Type::PROXY_SOCKS4}, {"DIRECT", Type::PROXY_DIRECT}}},
      {"PROXY    DIRECT", {{"DIRECT", Type::PROXY_DIRECT}}},
      {"PROXY ; HTTPS h:443; SOCKS5 s:1; PROXY ok:1", {{"ok:1", Type::PROXY_HTTP}}},
      {"DIRECT x; PROXYp:1; ;;; ", {}},
      {"", {}},
      {"  PROXY  spaced:3128  ", {{"spaced:3128", Type::PROXY_HTTP}}},
  };
  for (const Case& c : cases) {
    // The reader gets a writable heap copy, since the row itself points to a string literal, which
    // must not be modified.
    char* text = strdup(c.answer);
    CPacResultAnaly reader(text, 1);
    std::vector<Entry> got;
    CCmString host;
    Type type = Type::PROXY_HTTP;
    while (reader.GetNextProxy(host, type)) got.push_back({host, type});
    EXPECT_EQ(got, c.expected) << c.answer;
    // The end is lasting: asking again after the last entry must not start over.
    EXPECT_FALSE(reader.GetNextProxy(host, type));
  }
  // A null answer is accepted and reads as an empty one.
  CPacResultAnaly none(nullptr, 0);
  CCmString host;
  Type type = Type::PROXY_HTTP;
  EXPECT_FALSE(none.GetNextProxy(host, type));
}

}  // namespace http_proxy_getter_test
}  // namespace
