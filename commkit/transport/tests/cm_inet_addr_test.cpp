// Addresses: comparison (equality and an order whose < and > agree), text
// forms, setters, the synchronous look-up and the start of asynchronous
// resolution. Host names go only to a scripted resolver; no outside DNS.
#include "commkit/transport/cm_inet_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/transport/tests/transport_test_support.h"
#include "commkit/transport/cm_dns6_manager.h"
#include "commkit/transport/cm_dns_manager.h"
#include "commkit/transport/cm_dns_resolver.h"
#include "commkit/transport/cm_net_priority.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "testkit/wait/wait.h"

namespace {
namespace inet_addr_test {

using dvologger::testing::Capture;

// Fills a socket structure rather than giving text to the class: short forms such as "::1" would
// go to the resolver, and this way the scope id can be set as well. The port is given in host
// order.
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
    // Catches a pair that is equal and less at once, or that has no relation, either of which
    // would break sorted containers.
    EXPECT_EQ(int(c.a < c.b) + int(c.b < c.a) + int(c.a == c.b), 1) << c.name;
  }
}

// Answers host names from a table and records every call.
struct FakeResolver {
  // One call as the resolver got it. hasService is kept apart from service because a null service
  // and an empty one would both read as "".
  struct Call {
    std::string host;
    bool hasService;
    std::string service;
    int flags;
    int family;
  };
  static inline std::mutex mu;
  static inline std::map<std::string, std::vector<std::string>> table;
  static inline std::vector<Call> calls;

  static int GetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    std::lock_guard<std::mutex> lock(mu);
    // Recorded before the table is searched, so names that fail are counted too. The flags are
    // those that reached the resolver, which may differ from the caller's hints.
    calls.push_back({node, service != nullptr, service ? service : "", hints->ai_flags, hints->ai_family});
    auto it = table.find(node);
    if (it == table.end()) return EAI_NONAME;
    // The service text becomes the port of the answers, as getaddrinfo does for a numeric service;
    // a null service gives port 0.
    const uint16_t port = service ? static_cast<uint16_t>(std::atoi(service)) : 0;
    return cmtest::MakeAddrInfoList(it->second, hints->ai_family, port, res);
  }
  static void FreeAddrInfo(addrinfo* list) { cmtest::FreeAddrInfoList(list); }
  // The synchronous calls (getaddrinfo_sync asks for any family; the
  // resolvers' threads ask for one).
  static std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Call> sync;
    for (const Call& c : calls) {
      if (c.family == AF_UNSPEC) sync.push_back(c);
    }
    return sync;
  }
  static int CountFor(const std::string& host, int family = -1) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const Call& c : calls) n += c.host == host && (family == -1 || c.family == family);
    return n;
  }
};

const CmResolverFunctions kFake = {&FakeResolver::GetAddrInfo, &FakeResolver::FreeAddrInfo, &::getnameinfo};

// The resolver replaced; the library (and so the resolvers' threads) is
// started by the first look-up that needs it and stopped at the end.
class InetAddrTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(FakeResolver::mu);
      // "::1" is listed as a host because the library sends that short form to the resolver. Names
      // missing here, such as nowhere.test, fail with EAI_NONAME.
      FakeResolver::table = {
          {"v4.test", {"10.20.30.40"}},
          {"v6.test", {"fd00::5"}},
          {"both.test", {"10.0.0.9", "fd00::9"}},
          {"::1", {"::1"}},
      };
      FakeResolver::calls.clear();
    }
    CmSetResolverFunctionsForTesting(&kFake);
  }
  void TearDown() override {
    // The priority belongs to the process, not to a test; a value left behind would upset tests
    // that expect the starting one.
    SetNetPriority(CM_NET_PRIORITY_IPV6_FIRST);
    // The fake is taken out after the threads have stopped, since look-ups begun by TryResolve may
    // still be running when a test ends.
    CleanupTP();
    CmSetResolverFunctionsForTesting(nullptr);
  }
};

TEST(InetAddrTest, ADefaultAddressIsTheUnresolvedIpv4AnyAddress) {
  const CCmInetAddr a;
  EXPECT_EQ(a.GetPort(), 0);
  EXPECT_EQ(a.GetType(), CM_AF_INET);
  EXPECT_EQ(a.GetSize(), 16u);
  // Unresolved, although the structure is already a valid IPv4 one with address 0. The display
  // name therefore falls back to the host name, which is empty here.
  EXPECT_FALSE(a.IsResolved());
  EXPECT_EQ(a.GetIpDisplayName(), "");
  EXPECT_EQ(a.GetIpAddrIn4Bytes(), 0u);
  EXPECT_EQ(a.GetURLType(), CCmInetAddr::URL_TYPE_NONE);
  EXPECT_EQ(a.IsLock(), 0);
  EXPECT_EQ(a.GetPtr()->sa_family, AF_INET);
  const CCmInetAddr any = CCmInetAddr::get_InetAddrAny();
  EXPECT_TRUE(any == a);
  EXPECT_FALSE(any.IsResolved());
  EXPECT_EQ(any.GetHostName(), "");
  EXPECT_EQ(CCmInetAddr::s_InetAddrAny.GetType(), CM_AF_INET);
}

TEST_F(InetAddrTextTest, TextFormsTable) {
  struct Case {
    const char* name;
    const char* text;
    CmResult result;
    int family;
    uint16_t port;
    bool resolved;
    const char* host;     // the host-name field afterwards
    const char* display;  // GetIpDisplayName
    const char* asked;    // the host the resolver was asked for, or null
  } cases[] = {
      {"dotted with port", "10.1.2.3:8080", CM_OK, CM_AF_INET, 8080, true, "", "10.1.2.3", nullptr},
      {"port cut to 16 bits", "10.1.2.3:70000", CM_OK, CM_AF_INET, 4464, true, "", "10.1.2.3", nullptr},
      {"leading digits only", "10.1.2.3:81x", CM_OK, CM_AF_INET, 81, true, "", "10.1.2.3", nullptr},
      {"no digits", "10.1.2.3:", CM_OK, CM_AF_INET, 0, true, "", "10.1.2.3", nullptr},
      {"a name", "v4.test:443", CM_OK, CM_AF_INET, 443, true, "", "10.20.30.40", "v4.test"},
      {"a v6 name", "v6.test:5060", CM_OK, CM_AF_INET6, 5060, true, "", "fd00::5", "v6.test"},
      {"no colon", "v4.test", CM_OK, CM_AF_INET, 0, true, "", "10.20.30.40", "v4.test"},
      {"v6 literal cut at its colon", "fe80::1", CM_ERROR_WOULD_BLOCK, CM_AF_INET, 0, false, "fe80", "fe80", "fe80"},
      {"unknown name", "nowhere.test:80", CM_ERROR_WOULD_BLOCK, CM_AF_INET, 80, false, "nowhere.test",
       "nowhere.test", "nowhere.test"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(FakeResolver::mu);
      FakeResolver::calls.clear();
    }
    Capture capture;
    CCmInetAddr a;
    EXPECT_EQ(a.Set(c.text), c.result) << c.name;
    EXPECT_EQ(a.GetType(), c.family) << c.name;
    EXPECT_EQ(a.GetPort(), c.port) << c.name;
    EXPECT_EQ(a.IsResolved(), c.resolved) << c.name;
    // The name is stored for an address left unresolved; after a good look-up the field stays
    // empty, and the display name comes from the address.
    EXPECT_EQ(a.GetHostName(), c.host) << c.name;
    EXPECT_EQ(a.GetIpDisplayName(), c.display) << c.name;
    if (c.resolved) {
      // The port lies at the same offset in sockaddr_in and sockaddr_in6, so this cast also serves
      // the IPv6 rows.
      EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(a.GetPtr())->sin_port), c.port) << c.name;
    }
    const auto calls = FakeResolver::Calls();
    if (c.asked) {
      ASSERT_FALSE(calls.empty()) << c.name;
      EXPECT_EQ(calls[0].host, c.asked) << c.name;
      // With AI_NUMERICHOST set, getaddrinfo would refuse a name instead of looking it up.
      EXPECT_EQ(calls[0].flags & AI_NUMERICHOST, 0) << c.name;
      // Port 0 is passed on as a null service, and AI_NUMERICSERV is set just when there is a
      // service.
      EXPECT_EQ(calls[0].hasService, c.port != 0) << c.name;
      EXPECT_EQ((calls[0].flags & AI_NUMERICSERV) != 0, c.port != 0) << c.name;
    } else {
      EXPECT_TRUE(calls.empty()) << c.name << ": a literal is never looked up";
    }
    // A missing colon is traced but not refused: the whole text is taken as the host, with port 0.
    EXPECT_EQ(capture.contains("CCmInetAddr::Set, unknow aIpAddrAndPort="), std::strchr(c.text, ':') == nullptr)
        << c.name;
  }
}

TEST_F(InetAddrTextTest, TextPreconditions) {
  Capture capture;
  CCmInetAddr a;
  EXPECT_EQ(a.Set(static_cast<const char*>(nullptr)), CM_ERROR_INVALID_ARG);
  EXPECT_TRUE(capture.contains("Assert failed: aIpAddrAndPort"));
  // The check asks for a length below the buffer's size. With 256 bytes the longest host is 255
  // characters, which leaves one place for the ending zero.
  const std::string host255(255, 'h'), host256(256, 'h');
  EXPECT_EQ(a.Set((host256 + ":80").c_str()), CM_ERROR_NOT_AVAILABLE);
  EXPECT_TRUE(capture.contains("Assert failed: (size_t)nAddrLen < sizeof(szBuf)"));
  EXPECT_EQ(FakeResolver::CountFor(host256), 0);
  {
    std::lock_guard<std::mutex> lock(FakeResolver::mu);
    FakeResolver::table[host255] = {"10.9.8.7"};
  }
  EXPECT_EQ(a.Set((host255 + ":80").c_str()), CM_OK);
  EXPECT_EQ(a.GetIpDisplayName(), "10.9.8.7");
  EXPECT_EQ(a.GetPort(), 80);
}

// The port is a separate argument here, so the host may hold colons. Text that is not a strict
// literal goes to the resolver as it stands: "[::1]" keeps its brackets, is not in the table and
// leaves the address an unresolved IPv4 one.
TEST_F(InetAddrTextTest, HostAndPortTable) {
  struct Case {
    const char* name;
    const char* host;
    uint16_t port;
    CmResult result;
    int family;
    bool resolved;
    const char* display;
    bool asked;  // whether the resolver saw the text
  } cases[] = {
      {"full v6 literal", "fe80:0:0:0:0:0:0:1", 443, CM_OK, CM_AF_INET6, true, "fe80::1", false},
      {"groups, ::, one group", "fd00:1::2", 9, CM_OK, CM_AF_INET6, true, "fd00:1::2", false},
      {"short v6 forms go to the resolver", "::1", 7, CM_OK, CM_AF_INET6, true, "::1", true},
      {"leading zeros are a name", "010.0.0.1", 1, CM_ERROR_WOULD_BLOCK, CM_AF_INET, false, "010.0.0.1", true},
      {"brackets stay", "[::1]", 80, CM_ERROR_WOULD_BLOCK, CM_AF_INET, false, "[::1]", true},
      {"empty host: the any-address", "", 8080, CM_OK, CM_AF_INET, true, "0.0.0.0", false},
      {"null host", nullptr, 21, CM_OK, CM_AF_INET, true, "0.0.0.0", false},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(FakeResolver::mu);
      FakeResolver::calls.clear();
    }
    CCmInetAddr a;
    EXPECT_EQ(a.Set(c.host, c.port), c.result) << c.name;
    EXPECT_EQ(a.GetType(), c.family) << c.name;
    EXPECT_EQ(a.GetPort(), c.port) << c.name;
    EXPECT_EQ(a.GetSize(), c.family == CM_AF_INET ? 16u : 28u) << c.name;
    EXPECT_EQ(a.IsResolved(), c.resolved) << c.name;
    EXPECT_EQ(a.GetIpDisplayName(), c.display) << c.name;
    const auto calls = FakeResolver::Calls();
    // A null host is compared as "", since a std::string must not be made from a null pointer.
    const bool seen = !calls.empty() && calls[0].host == (c.host ? c.host : "");
    EXPECT_EQ(seen, c.asked) << c.name;
  }
}

TEST_F(InetAddrTextTest, AnEmptyHostKeepsTheCurrentFamily) {
  CCmInetAddr a("v6.test", 1);
  ASSERT_EQ(a.GetType(), CM_AF_INET6);
  // An empty host replaces the address with the all-zero one of the current family, and the result
  // counts as resolved.
  EXPECT_EQ(a.Set("", 8080), CM_OK);
  EXPECT_EQ(a.GetType(), CM_AF_INET6);
  EXPECT_EQ(a.GetPort(), 8080);
  EXPECT_TRUE(a.IsResolved());
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a.GetPtr());
  EXPECT_EQ(sin6->sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(sin6->sin6_port), 8080);
  EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr));
  EXPECT_EQ(a.GetIpDisplayName(), "::");
}

TEST_F(InetAddrTextTest, AResolvedSetLeavesTheHostNameAlone) {
  CCmInetAddr a;
  // A name from earlier use stays in its field, so a reused address can carry a name that does not
  // belong to it. Once resolved, the display name comes from the address and hides this.
  a.SetHostName("kept.example");
  EXPECT_EQ(a.Set("10.0.0.1", 80), CM_OK);
  EXPECT_EQ(a.GetHostName(), "kept.example");
  EXPECT_EQ(a.GetIpDisplayName(), "10.0.0.1");
}

TEST_F(InetAddrTextTest, TheSynchronousLookUp) {
  addrinfo hints = {};
  // Both flags are set to show that they do not reach the resolver as given: the function works
  // them out anew from the host and the port.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  sockaddr_storage out = {};
  Capture capture;
  // An empty host, null hints and a null result are each refused before the resolver is called,
  // and this first refusal writes no result line. The opening line puts the host between colons,
  // so an empty one leaves "start::80".
  EXPECT_EQ(getaddrinfo_sync("", 80, &hints, &out), CM_WSANO_RECOVERY);
  EXPECT_TRUE(capture.contains("start::80"));
  EXPECT_FALSE(capture.contains("getaddrinfo_sync error code: "));
  EXPECT_EQ(getaddrinfo_sync("v4.test", 80, nullptr, &out), CM_WSANO_RECOVERY);
  EXPECT_EQ(getaddrinfo_sync("v4.test", 80, &hints, nullptr), CM_WSANO_RECOVERY);
  EXPECT_TRUE(FakeResolver::Calls().empty());

  EXPECT_EQ(getaddrinfo_sync("v4.test", 0, &hints, &out), 0);
  EXPECT_TRUE(capture.contains("getaddrinfo_sync error code: 0"));
  auto calls = FakeResolver::Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].hasService);
  EXPECT_EQ(calls[0].flags & (AI_NUMERICHOST | AI_NUMERICSERV), 0);
  EXPECT_EQ(calls[0].family, AF_UNSPEC);
  EXPECT_EQ(out.ss_family, AF_INET);

  // Calls are not cleared in between, so this is the second. Having a port, it carries the service
  // text and AI_NUMERICSERV, while AI_NUMERICHOST is still removed. Of the host's two families the
  // one listed first is returned.
  EXPECT_EQ(getaddrinfo_sync("both.test", 8443, &hints, &out), 0);
  calls = FakeResolver::Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].service, "8443");
  EXPECT_EQ(calls[1].flags & (AI_NUMERICHOST | AI_NUMERICSERV), AI_NUMERICSERV);
  // The first answer.
  ASSERT_EQ(out.ss_family, AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&out)->sin_port), 8443);

  // EAI_NONAME comes back as CM_WSAHOST_NOT_FOUND, whose number, 11001, is the one traced.
  EXPECT_EQ(getaddrinfo_sync("nowhere.test", 1, &hints, &out), CM_WSAHOST_NOT_FOUND);
  EXPECT_TRUE(capture.contains("getaddrinfo_sync error code: 11001"));

  // Literals never reach the resolver; the flag does not depend on the
  // caller's hints.
  addrinfo plain = {};
  plain.ai_family = AF_UNSPEC;
  EXPECT_EQ(getaddrinfo_sync("192.168.1.1", 0, &plain, &out), 0);
  EXPECT_EQ(getaddrinfo_sync("1:2:3:4:5:6:7:8", 0, &plain, &out), 0);
  EXPECT_EQ(out.ss_family, AF_INET6);
  EXPECT_EQ(FakeResolver::Calls().size(), 3u);
}

// A look-up that succeeds is no error: its lines are info; a failed one
// reports its code at error level.
TEST_F(InetAddrTextTest, TheSynchronousLookUpTracesOnlyAFailureAsAnError) {
  struct Case {
    const char* host;
    int result;
    int level;  // of the result line
  };
  const Case cases[] = {
      {"v4.test", 0, DVOLOG_INFO},
      {"192.168.1.1", 0, DVOLOG_INFO},
      {"nowhere.test", CM_WSAHOST_NOT_FOUND, DVOLOG_ERROR},
  };
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Capture capture;
    sockaddr_storage out = {};
    EXPECT_EQ(getaddrinfo_sync(c.host, 80, &hints, &out), c.result);
    const std::string resultLine = "getaddrinfo_sync error code: " + std::to_string(c.result);
    int lines = 0;
    for (const dvologger::testing::Record& r : capture.records()) {
      if (r.text.find("start:") != std::string::npos) {
        EXPECT_EQ(r.level, DVOLOG_INFO) << r.text;
      } else if (r.text.find(resultLine) != std::string::npos) {
        EXPECT_EQ(r.level, c.level) << r.text;
        ++lines;
      }
    }
    // Without this count the test would pass when no result line was written at all.
    EXPECT_EQ(lines, 1);
  }
}

// A dotted literal has four numbers up to 255, with no leading zero and nothing after them. An
// IPv6 one has eight groups of at most four hex digits, or several groups, "::" and one last
// group: "1:2:3:4:5:6::8" passes, but with seven groups before the "::" it goes to the resolver.
// "::1" and "fe80::" lack a group on one side.
TEST_F(InetAddrTextTest, OnlyStrictLiteralsSkipTheResolver) {
  struct Case {
    const char* text;
    bool literal;
  } cases[] = {
      {"0.0.0.0", true},          {"255.255.255.255", true},   {"10.200.3.99", true},
      {"256.1.1.1", false},       {"1.2.3", false},            {"01.2.3.4", false},
      {"1.2.3.4.", false},        {"1.2.3.4:80", false},       {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6::8", true},   {"ABCD:ef01::1", true},      {"1:2:3:4:5:6:7::8", false},
      {"12345::1", false},        {"::1", false},              {"fe80::", false},
      {"::ffff:1.2.3.4", false},  {"fe80::1%eth0", false},     {"1:2:3:4:5:6:7:8:9", false},
      {"g::1", false},            {"1:::2", false},
  };
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(FakeResolver::mu);
      FakeResolver::calls.clear();
    }
    sockaddr_storage out = {};
    const int rv = getaddrinfo_sync(c.text, 0, &hints, &out);
    EXPECT_EQ(FakeResolver::Calls().empty(), c.literal) << c.text;
    // The other texts have no common result: "::1" is in the table and succeeds, while the rest
    // are unknown to it.
    if (c.literal) {
      EXPECT_EQ(rv, 0) << c.text;
    }
  }
}

TEST_F(InetAddrTextTest, AFailedLookUpIsTracedWithTheSystemText) {
  Capture capture;
  CCmInetAddr a;
  // Unlike Set, this call ends with the failure: it returns CM_ERROR_FAILURE rather than
  // CM_ERROR_WOULD_BLOCK and keeps no name for a later try.
  EXPECT_EQ(a.SetIpAddrByString("nowhere.test", 5), CM_ERROR_FAILURE);
  EXPECT_TRUE(capture.contains("getaddrinfo_sync failed, errno: No such host is known."));
  EXPECT_FALSE(a.IsResolved());
  EXPECT_EQ(a.GetHostName(), "");  // SetIpAddrByString never stores the name
  EXPECT_EQ(a.SetIpAddrByString("", 5), CM_OK);
  EXPECT_TRUE(a.IsResolved());
  EXPECT_EQ(a.GetPort(), 5);
}

TEST(InetAddrTest, SocketStructureSetters) {
  sockaddr_storage ss = {};
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(80);
  inet_pton(AF_INET, "192.0.2.7", &sin->sin_addr);
  // An empty host with a port gives the any-address; 443 tells its port from the 80 in the
  // structure.
  CCmInetAddr keepsPort("", 443);
  EXPECT_EQ(keepsPort.SetIpAddrBySock(&ss, sizeof(sockaddr_in)), CM_OK);
  EXPECT_EQ(keepsPort.GetPort(), 443);
  // The address's own port is also written into the stored structure; otherwise GetPort and GetPtr
  // would disagree.
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(keepsPort.GetPtr())->sin_port), 443);
  EXPECT_EQ(keepsPort.GetIpDisplayName(), "192.0.2.7");
  CCmInetAddr takesPort("", 443);
  takesPort.SetResolve(0);
  EXPECT_EQ(takesPort.SetIpAddrPortBySock(&ss, sizeof(sockaddr_in)), CM_OK);
  EXPECT_EQ(takesPort.GetPort(), 80);
  EXPECT_TRUE(takesPort.IsResolved());
  EXPECT_EQ(keepsPort.SetIpAddrBySock(nullptr, 16), CM_ERROR_FAILURE);
  EXPECT_EQ(keepsPort.SetIpAddrPortBySock(nullptr, 16), CM_ERROR_FAILURE);
  sockaddr_storage unix_ = {};
  unix_.ss_family = AF_UNIX;
  EXPECT_EQ(keepsPort.SetIpAddrBySock(&unix_, 16), CM_ERROR_INVALID_ARG);

  sockaddr_storage ss6 = {};
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss6);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(9);
  // Comparison ignores the scope id, so a lost one would go unnoticed there. It is therefore read
  // from the structure below, both in the address and in its copy.
  sin6->sin6_scope_id = 3;
  inet_pton(AF_INET6, "fe80::1", &sin6->sin6_addr);
  CCmInetAddr v6;
  EXPECT_EQ(v6.SetIpAddrPortBySock(&ss6, sizeof(sockaddr_in6)), CM_OK);
  EXPECT_EQ(v6.GetType(), CM_AF_INET6);
  EXPECT_EQ(v6.GetPort(), 9);
  EXPECT_EQ(v6.GetSize(), 28u);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(v6.GetPtr())->sin6_scope_id, 3u);
  // A copy takes the family's address and clears the other one.
  CCmInetAddr copy(v6);
  EXPECT_TRUE(copy == v6);
  EXPECT_EQ(copy.GetIpAddrIn4Bytes(), 0u);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(copy.GetPtr())->sin6_scope_id, 3u);
}

TEST(InetAddrTest, FourByteSettersAndPlainStores) {
  CCmInetAddr a;
  // The second argument tells the byte order of the first: 1 for network order, 0 for host order.
  EXPECT_EQ(a.SetIpAddrBy4Bytes(0, 1), CM_OK);
  EXPECT_FALSE(a.IsResolved());  // 0 leaves the flag as it was
  EXPECT_EQ(a.SetIpAddrBy4Bytes(0x0a000001, 0), CM_OK);  // host order
  EXPECT_TRUE(a.IsResolved());
  EXPECT_EQ(a.GetIpAddrIn4Bytes(), htonl(0x0a000001));
  EXPECT_EQ(a.GetIpDisplayName(), "10.0.0.1");
  EXPECT_EQ(a.SetIpAddrBy4Bytes(htonl(0xc0a80001), 1), CM_OK);
  EXPECT_EQ(a.GetIpDisplayName(), "192.168.0.1");
  EXPECT_EQ(a.SetIpAddrBy4Bytes(0, 1), CM_OK);
  EXPECT_TRUE(a.IsResolved());  // still

  a.SetUserData("user words");
  a.SetUrlType(CCmInetAddr::URL_TYPE_HTTPS);
  a.Lock();
  a.SetHostName("named");
  CCmInetAddr b;
  b = a;
  EXPECT_EQ(b.GetUserData(), "user words");
  EXPECT_EQ(b.GetURLType(), CCmInetAddr::URL_TYPE_HTTPS);
  EXPECT_EQ(b.IsLock(), 1);
  EXPECT_EQ(b.GetHostName(), "named");
  b.UnLock();
  EXPECT_EQ(b.IsLock(), 0);
  b.SetResolve(0);
  EXPECT_EQ(b.GetIpDisplayName(), "named");
  b.SetType(CM_AF_INET6);
  EXPECT_EQ(b.GetType(), CM_AF_INET6);
  EXPECT_EQ(b.GetSize(), 28u);
  const CCmInetAddr& same = b;
  b = same;  // self-assignment changes nothing
  EXPECT_EQ(b.GetUserData(), "user words");
}

TEST(InetAddrTest, DottedTextConversionsTable) {
  struct Case {
    const char* text;
    int result;
    uint32_t address;  // network order
  } cases[] = {
      {nullptr, 1, 0},
      {"", 1, 0},
      {"1.2.3.4", 1, htonl(0x01020304)},
      {"255.255.255.255", 1, 0xffffffffu},
      {"not an address", 0, 0xffffffffu},
      {"1.2.3.256", 0, 0xffffffffu},
  };
  for (const Case& c : cases) {
    // 77 is the address of no row, so a conversion that left out untouched would fail the check.
    uint32_t out = 77;
    EXPECT_EQ(CCmInetAddr::IpAddrStringTo4Bytes(c.text, out), c.result) << (c.text ? c.text : "(null)");
    EXPECT_EQ(out, c.address) << (c.text ? c.text : "(null)");
  }
  EXPECT_EQ(CCmInetAddr::IpAddr4BytesToString(htonl(0x7f000001)), "127.0.0.1");
  EXPECT_EQ(CCmInetAddr::IpAddr4BytesToString(0), "0.0.0.0");
}

// Relies on tests that change the priority putting it back, as the fixture's TearDown does and as
// this test does at its end.
TEST(InetAddrTest, NetworkPriorityStartsAtIpv6First) {
  EXPECT_EQ(GetNetPriority(), CM_NET_PRIORITY_IPV6_FIRST);
  Capture capture;
  EXPECT_EQ(SetNetPriority(CM_NET_PRIORITY_IPV4_ONLY), CM_NET_PRIORITY_IPV4_ONLY);
  EXPECT_TRUE(capture.contains("SetNetPriority: 2"));
  EXPECT_EQ(GetNetPriority(), CM_NET_PRIORITY_IPV4_ONLY);
  EXPECT_EQ(SetNetPriority(CM_NET_PRIORITY_IPV6_FIRST), CM_NET_PRIORITY_IPV6_FIRST);
}

TEST_F(InetAddrTextTest, TryResolveAsksTheResolversThePriorityAllows) {
  ASSERT_NE(CCmThreadManager::Instance(), nullptr);
  auto unresolved = [](const char* host) {
    CCmInetAddr a;
    a.SetHostName(host);
    return a;
  };
  // Each resolver works through its look-ups in order, so once the sentinel
  // asked after a host has been looked up, the host would have been too.
  SetNetPriority(CM_NET_PRIORITY_IPV4_ONLY);
  // The priority is read when TryResolve is called, so switching it between calls sends p2 to the
  // IPv4 resolver and p4 to the IPv6 one.
  CCmInetAddr p2 = unresolved("p2.test");
  EXPECT_EQ(p2.TryResolve(), CM_ERROR_WOULD_BLOCK);
  SetNetPriority(CM_NET_PRIORITY_IPV6_ONLY);
  CCmInetAddr p4 = unresolved("p4.test");
  EXPECT_EQ(p4.TryResolve(), CM_ERROR_WOULD_BLOCK);
  SetNetPriority(CM_NET_PRIORITY_IPV4_ONLY);
  CCmInetAddr s4 = unresolved("sentinel4.test");
  EXPECT_EQ(s4.TryResolve(), CM_ERROR_WOULD_BLOCK);
  SetNetPriority(CM_NET_PRIORITY_IPV6_ONLY);
  CCmInetAddr s6 = unresolved("sentinel6.test");
  EXPECT_EQ(s6.TryResolve(), CM_ERROR_WOULD_BLOCK);
  // Both sentinels are needed: the IPv6 one shows that p2 was not asked for there, and the IPv4
  // one shows the same for p4.
  ASSERT_TRUE(testkit::wait_until([] {
    return FakeResolver::CountFor("sentinel4.test", AF_INET) == 1 && FakeResolver::CountFor("sentinel6.test", AF_INET6) == 1;
  }));
  EXPECT_EQ(FakeResolver::CountFor("p2.test", AF_INET), 1);
  EXPECT_EQ(FakeResolver::CountFor("p2.test", AF_INET6), 0);
  EXPECT_EQ(FakeResolver::CountFor("p4.test", AF_INET), 0);
  EXPECT_EQ(FakeResolver::CountFor("p4.test", AF_INET6), 1);
  // The address itself never changes.
  EXPECT_FALSE(p2.IsResolved());
  EXPECT_EQ(p2.GetIpDisplayName(), "p2.test");

  // Both, answering with the IPv6 resolver's result: the IPv6 cache holds
  // v6.test, the IPv4 one does not.
  CCmDns6Record* record = nullptr;
  ASSERT_EQ(CCmDns6Manager::Instance()->AsyncResolve(record, "v6.test"), CM_ERROR_WOULD_BLOCK);
  // The count goes up before the answer is stored, so the next wait polls the cache until it gives
  // a record.
  ASSERT_TRUE(testkit::wait_until([] { return FakeResolver::CountFor("v6.test", AF_INET6) == 1; }));
  ASSERT_TRUE(testkit::wait_until([&] {
    CCmDns6Record* r = nullptr;
    CmResult rv = CCmDns6Manager::Instance()->AsyncResolve(r, "v6.test");
    if (r) r->ReleaseReference();
    return rv == CM_OK;
  }));
  // The polls above joined the pending look-up or hit the cache; none of them started another.
  EXPECT_EQ(FakeResolver::CountFor("v6.test", AF_INET6), 1);
  SetNetPriority(CM_NET_PRIORITY_IPV6_FIRST);
  CCmInetAddr both = unresolved("v6.test");
  // CM_OK is the IPv6 resolver's cached answer. It does not tell whether the IPv4 resolver was
  // asked as well, so the next wait looks for that call.
  EXPECT_EQ(both.TryResolve(), CM_OK);
  EXPECT_TRUE(testkit::wait_until([] { return FakeResolver::CountFor("v6.test", AF_INET) == 1; }));
  SetNetPriority(CM_NET_PRIORITY_IPV4_ONLY);
  CCmInetAddr v4only = unresolved("fresh.test");
  EXPECT_EQ(v4only.TryResolve(), CM_ERROR_WOULD_BLOCK);

  // Set(host, port) hands back what TryResolve says.
  SetNetPriority(CM_NET_PRIORITY_IPV6_FIRST);
  CCmInetAddr named;
  // The synchronous look-up fails first, so the name is stored and handed to TryResolve, which
  // finds nothing cached.
  EXPECT_EQ(named.Set("nowhere.test", 80), CM_ERROR_WOULD_BLOCK);
  EXPECT_FALSE(named.IsResolved());
  EXPECT_EQ(named.GetHostName(), "nowhere.test");
  EXPECT_EQ(named.GetPort(), 80);
}

TEST(InetAddrTest, TryResolveOnAResolvedAddressStartsNothing) {
  Capture capture;
  CCmInetAddr a("10.0.0.1", 80);
  // The failed assertion is traced and does not stop the program; the call still returns CM_OK.
  EXPECT_EQ(a.TryResolve(), CM_OK);
  EXPECT_TRUE(capture.contains("Assert failed: !IsResolved()"));
}

}  // namespace inet_addr_test
}  // namespace
