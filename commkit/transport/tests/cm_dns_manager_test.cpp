// The name resolvers over a scripted resolver: no outside DNS.
#include "commkit/transport/cm_dns_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commkit/core/tests/test_support.h"
#include "commkit/transport/tests/transport_test_support.h"
#include "commkit/transport/cm_dns6_manager.h"
#include "testkit/wait/wait.h"

namespace {


// Answers from a table; a host named in `held` waits until released.
struct FakeResolver {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline std::map<std::string, std::vector<std::string>> table;  // host -> addresses (v4 or v6 text)
  // A host without an entry counts as not held: operator[] adds it as false.
  static inline std::map<std::string, bool> held;
  static inline std::map<std::string, int> calls;

  static int GetAddrInfo(const char* node, const char*, const addrinfo* hints, addrinfo** res) {
    std::unique_lock<std::mutex> lock(mu);
    // The call is counted before the wait, so a count of 1 tells a test that the look-up has
    // started, even while it is still blocked. A test that needs the answer to be stored has to
    // wait for something more.
    ++calls[node];
    // The wait gives up mu, so look-ups of other hosts, Release and Calls go on meanwhile. The
    // predicate covers a host released before the wait began and wake-ups meant for another host.
    cv.wait(lock, [&] { return !held[node]; });
    auto it = table.find(node);
    if (it == table.end()) return EAI_NONAME;
    return cmtest::MakeAddrInfoList(it->second, hints->ai_family, 0, res);
  }
  static void FreeAddrInfo(addrinfo* list) { cmtest::FreeAddrInfoList(list); }
  static void Release(const std::string& host) {
    std::lock_guard<std::mutex> lock(mu);
    held[host] = false;
    // Threads waiting for different hosts share cv; waking just one could pick a thread whose host
    // is still held.
    cv.notify_all();
  }
  static int Calls(const std::string& host) {
    std::lock_guard<std::mutex> lock(mu);
    return calls[host];
  }
};

const CmResolverFunctions kFake = {&FakeResolver::GetAddrInfo, &FakeResolver::FreeAddrInfo, &::getnameinfo};

// Records what it is told. The calls come on a library thread while the test polls, so mu guards
// both vectors; entry i of topics and entry i of results belong to the same call.
struct Observer : ICmObserver {
  void OnObserve(const char* topic, void* data) override {
    std::lock_guard<std::mutex> lock(mu);
    topics.push_back(topic);
    results.push_back(*static_cast<int*>(data));
    // Stored before mu is let go, so a test that has seen Count() grow also finds the thread set.
    thread = CmGetThreadSelfId();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return results.size();
  }
  int Result(size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    return results.at(i);
  }
  std::mutex mu;
  std::vector<std::string> topics;
  std::vector<int> results;
  std::atomic<uint32_t> thread{0};
};

class DnsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(FakeResolver::mu);
      FakeResolver::table = {
          {"one.test", {"10.0.0.1", "10.0.0.2"}},
          {"both.test", {"10.0.0.9", "fd00::1", "fd00::2"}},
          {"many.test", {}},
          {"blocker.test", {"10.9.9.9"}},
      };
      for (int i = 1; i <= 12; ++i) FakeResolver::table["many.test"].push_back("10.1.0." + std::to_string(i));
      FakeResolver::held.clear();
      FakeResolver::calls.clear();
    }
    // Installed before the thread manager is asked for, so that look-ups made by the library's
    // threads meet the table.
    CmSetResolverFunctionsForTesting(&kFake);
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    net = CCmThreadManager::Instance()->GetThread(CCmThreadManager::TT_NETWORK);
    dns = CCmDnsManager::Instance();
    ASSERT_NE(dns, nullptr);
  }
  void TearDown() override {
    // A thread blocked in GetAddrInfo could not end, so held hosts are let go before the clean-up.
    // The fake functions stay in place until the threads have stopped; a late look-up would
    // otherwise go past the table.
    for (auto& [host, h] : FakeResolver::held) FakeResolver::Release(host);
    CleanupTP();
    CmSetResolverFunctionsForTesting(nullptr);
  }
  void Hold(const std::string& host) {
    std::lock_guard<std::mutex> lock(FakeResolver::mu);
    FakeResolver::held[host] = true;
  }

  ACmThread* net = nullptr;
  CCmDnsManager* dns = nullptr;
  // A test that drives time: a member, so that it outlives the library's
  // threads (stopped in TearDown), which read it.
  std::optional<cmtest::FakeClock> fakeClock;
};

TEST_F(DnsManagerTest, TwoObserversShareOneLookupThenTheCacheAnswers) {
  // Holding the host keeps the look-up pending while both observers register. Without it the
  // answer could already be cached, and the second call would return CM_OK.
  Hold("one.test");
  Observer a, b;
  CCmDnsRecord* rec = nullptr;
  EXPECT_EQ(dns->AsyncResolve(rec, "one.test", &a, 0, net), CM_ERROR_WOULD_BLOCK);
  EXPECT_EQ(dns->AsyncResolve(rec, "one.test", &b, 0, net), CM_ERROR_WOULD_BLOCK);
  EXPECT_EQ(rec, nullptr);
  FakeResolver::Release("one.test");
  ASSERT_TRUE(testkit::wait_until([&] { return a.Count() == 1 && b.Count() == 1; }));
  EXPECT_EQ(FakeResolver::Calls("one.test"), 1);
  EXPECT_EQ(a.Result(0), 0);
  EXPECT_EQ(a.topics[0], "DnsManager");
  EXPECT_EQ(a.thread.load(), net->GetThreadId());

  // From the cache: no observer, no look-up.
  Observer c;
  ASSERT_EQ(dns->AsyncResolve(rec, "one.test", &c, 0, net), CM_OK);
  ASSERT_NE(rec, nullptr);
  std::vector<std::string> addrs;
  for (uint32_t a4 : *rec) {
    char text[INET_ADDRSTRLEN];
    in_addr in{a4};
    addrs.push_back(inet_ntop(AF_INET, &in, text, sizeof text));
  }
  EXPECT_EQ(addrs, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  int len = 0;
  const auto* sa = reinterpret_cast<const sockaddr_in*>(rec->GetSockAddr(2, &len));
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(rec->GetSockAddr(2, nullptr), nullptr);
  // CM_OK hands the caller a reference to the record, which it must give back.
  rec->ReleaseReference();
  EXPECT_EQ(FakeResolver::Calls("one.test"), 1);
  EXPECT_EQ(c.Count(), 0u);
  EXPECT_EQ(dns->CancelResolve(&c), CM_ERROR_NOT_FOUND);

  // Bypassing the cache looks up again.
  EXPECT_EQ(dns->AsyncResolve(rec, "one.test", &c, 1, net), CM_ERROR_WOULD_BLOCK);
  ASSERT_TRUE(testkit::wait_until([&] { return c.Count() == 1; }));
  EXPECT_EQ(FakeResolver::Calls("one.test"), 2);
}

TEST_F(DnsManagerTest, RefusedRegistrationIsReportedAndNamesAreExact) {
  Hold("one.test");
  Observer a;
  CCmDnsRecord* rec = nullptr;
  EXPECT_EQ(dns->AsyncResolve(rec, "one.test", &a, 0, net), CM_ERROR_WOULD_BLOCK);
  // The same observer for another host while it waits: refused, and said so.
  EXPECT_EQ(dns->AsyncResolve(rec, "One.test", &a, 0, net), CM_ERROR_FOUND);
  // No observer asked for: the look-up still runs.
  EXPECT_EQ(dns->AsyncResolve(rec, "nothing.test", nullptr, 0, net), CM_ERROR_WOULD_BLOCK);
  FakeResolver::Release("one.test");
  ASSERT_TRUE(testkit::wait_until([&] { return FakeResolver::Calls("nothing.test") == 1 && a.Count() == 1; }));
  // The case of the letters makes it another host, and the refused registration did not stop its
  // look-up. It was queued before nothing.test, whose count is already 1, so no wait is needed.
  EXPECT_EQ(FakeResolver::Calls("One.test"), 1);  // a separate look-up
  EXPECT_EQ(a.Result(0), 0);

  // A failed look-up tells 10049, is not served from the cache and is
  // looked up again at once.
  Observer f;
  EXPECT_EQ(dns->AsyncResolve(rec, "nothing.test", &f, 0, net), CM_ERROR_WOULD_BLOCK);
  ASSERT_TRUE(testkit::wait_until([&] { return f.Count() == 1; }));
  EXPECT_EQ(f.Result(0), 10049);
  // Taken rather than fixed: f may have joined the look-up begun without an observer or, if that
  // had ended, started a second.
  const int before = FakeResolver::Calls("nothing.test");
  Observer g;
  EXPECT_EQ(dns->AsyncResolve(rec, "nothing.test", &g, 0, net), CM_ERROR_WOULD_BLOCK);
  ASSERT_TRUE(testkit::wait_until([&] { return g.Count() == 1; }));
  EXPECT_EQ(FakeResolver::Calls("nothing.test"), before + 1);
  EXPECT_EQ(dns->SyncResolve(rec, "nothing.test"), 20007);
  // Anything the synchronous look-up told would be queued on the network
  // thread by now: one round trip there and it would have arrived.
  EXPECT_EQ(net->GetEventQueue()->SendEvent(new cmtest::FnEvent([] { return CM_OK; })), CM_OK);
  EXPECT_EQ(a.Count(), 1u);
}

TEST_F(DnsManagerTest, SyncResolveOfAPendingHostTellsItsObservers) {
  // The DNS thread is busy with another host, so the target stays queued.
  Hold("blocker.test");
  Observer blockerObs, waiting;
  CCmDnsRecord* rec = nullptr;
  EXPECT_EQ(dns->AsyncResolve(rec, "blocker.test", &blockerObs, 0, net), CM_ERROR_WOULD_BLOCK);
  ASSERT_TRUE(testkit::wait_until([&] { return FakeResolver::Calls("blocker.test") == 1; }));
  EXPECT_EQ(dns->AsyncResolve(rec, "many.test", &waiting, 0, net), CM_ERROR_WOULD_BLOCK);
  // This runs on the calling thread, as the DNS thread is still blocked in GetAddrInfo. Its answer
  // also has to reach the observer that waits for the queued look-up.
  ASSERT_EQ(dns->SyncResolve(rec, "many.test"), CM_OK);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->AddressCount(), 10u);  // the first ten of twelve
  ASSERT_TRUE(testkit::wait_until([&] { return waiting.Count() == 1; }));
  EXPECT_EQ(waiting.Result(0), 0);
  FakeResolver::Release("blocker.test");
  ASSERT_TRUE(testkit::wait_until([&] { return blockerObs.Count() == 1; }));
  // The queued look-up was taken over, not run twice.
  EXPECT_EQ(FakeResolver::Calls("many.test"), 1);
  rec->ReleaseReference();
}

TEST_F(DnsManagerTest, HandedOutRecordsNeverChangeAndAnswersExpire) {
  // Set before the first look-up, so that the record times come from this clock.
  cmtest::FakeClock& clock = fakeClock.emplace();
  CCmDnsRecord* held = nullptr;
  ASSERT_EQ(dns->SyncResolve(held, "one.test"), CM_OK);
  const CCmTimeValue resolvedAt = held->GetTime();
  Hold("one.test");
  Observer o;
  CCmDnsRecord* rec = nullptr;
  EXPECT_EQ(dns->AsyncResolve(rec, "one.test", &o, 0, net), CM_OK);  // cached
  rec->ReleaseReference();
  // A new look-up starts although the cached answer has not expired. The host is held, so the
  // checks below run while it is pending.
  EXPECT_EQ(dns->RefreshHost("one.test"), CM_ERROR_WOULD_BLOCK);
  // The caller's record keeps its answer while the new look-up runs.
  EXPECT_EQ(held->GetState(), CCmDnsRecord::RSV_SUCCESS);
  EXPECT_NE(held->begin(), held->end());
  EXPECT_EQ(held->GetTime(), resolvedAt);
  FakeResolver::Release("one.test");
  // The count goes up on entry, before the new answer is stored. That is why a second wait
  // follows, which polls the cache until it gives a different record.
  ASSERT_TRUE(testkit::wait_until([&] { return FakeResolver::Calls("one.test") == 2; }));
  ASSERT_TRUE(testkit::wait_until([&] {
    CCmDnsRecord* r = nullptr;
    if (dns->AsyncResolve(r, "one.test", nullptr, 0, net) != CM_OK) return false;
    // Comparing pointers is enough because the reference kept in held stops that record's memory
    // from being used for the new one. For the same reason held is released after this loop.
    bool fresh = r != held;
    r->ReleaseReference();
    return fresh;
  }));
  held->ReleaseReference();

  // Exactly three seconds keeps the answer; a microsecond more drops it.
  clock.AdvanceMs(3000);
  // Called directly, so expiry does not depend on when a timer fires. The clock stands 3,000,000
  // microseconds after the answer here and 3,000,001 after it at the second call.
  dns->OnTimer(nullptr);
  EXPECT_EQ(dns->AsyncResolve(rec, "one.test", nullptr, 0, net), CM_OK);
  rec->ReleaseReference();
  clock.Advance(1);
  dns->OnTimer(nullptr);
  Observer late;
  EXPECT_EQ(dns->AsyncResolve(rec, "one.test", &late, 0, net), CM_ERROR_WOULD_BLOCK);
  ASSERT_TRUE(testkit::wait_until([&] { return late.Count() == 1; }));
}

TEST_F(DnsManagerTest, ObserverOnTheDnsThreadAndCancelledObservers) {
  // The host stays held while observers come and go, so none of them can be told before it has
  // been taken off the list.
  Hold("one.test");
  Observer cancelled;
  CCmDnsRecord* rec = nullptr;
  EXPECT_EQ(dns->AsyncResolve(rec, "one.test", &cancelled, 0, net), CM_ERROR_WOULD_BLOCK);
  EXPECT_EQ(dns->CancelResolve(&cancelled), CM_OK);
  {
    struct Dying : IDnsObserver {
      void OnObserve(const char*, void*) override { ADD_FAILURE() << "called after destruction"; }
    } dying;
    // Nothing cancels this one by hand: it is destroyed at the end of the scope with the look-up
    // still pending, and must be forgotten by then.
    EXPECT_EQ(dns->AsyncResolve(rec, "one.test", &dying, 0, net), CM_ERROR_WOULD_BLOCK);
  }
  Observer after;
  EXPECT_EQ(dns->AsyncResolve(rec, "one.test", &after, 0, net), CM_ERROR_WOULD_BLOCK);
  FakeResolver::Release("one.test");
  ASSERT_TRUE(testkit::wait_until([&] { return after.Count() == 1; }));
  // Checked after another observer of the host was told; before that a zero would prove nothing.
  EXPECT_EQ(cancelled.Count(), 0u);
}

TEST_F(DnsManagerTest, Ipv6KeepsTheFirstIpv6AnswerAndShutdownDropsWaiters) {
  CCmDns6Manager* dns6 = CCmDns6Manager::Instance();
  ASSERT_NE(dns6, nullptr);
  struct Case {
    const char* host;
    int result;
    const char* first;
  } cases[] = {
      {"both.test", 0, "fd00::1"},
      {"one.test", CM_WSANO_DATA, nullptr},
      {"missing.test", CM_WSAHOST_NOT_FOUND, nullptr},
  };
  // one.test exists but has just IPv4 addresses, so it fails with a different code from a name
  // that is unknown. Of the two IPv6 addresses of both.test, the record gives the first.
  for (const Case& c : cases) {
    Observer o;
    CCmDns6Record* rec = nullptr;
    ASSERT_EQ(dns6->AsyncResolve(rec, c.host, &o, 0, net), CM_ERROR_WOULD_BLOCK) << c.host;
    ASSERT_TRUE(testkit::wait_until([&] { return o.Count() == 1; })) << c.host;
    EXPECT_EQ(o.Result(0), c.result) << c.host;
    EXPECT_EQ(o.topics[0], "Dns6Manager");
    if (c.first) {
      ASSERT_EQ(dns6->AsyncResolve(rec, c.host, nullptr, 0, net), CM_OK);
      int len = 0;
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(rec->GetSockAddr(23, &len));
      ASSERT_NE(sin6, nullptr);
      EXPECT_EQ(len, 28);
      char text[INET6_ADDRSTRLEN];
      EXPECT_STREQ(inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text), c.first);
      rec->ReleaseReference();
    }
  }
  Hold("both.test");
  Observer dropped;
  CCmDns6Record* rec = nullptr;
  // The 1 bypasses the cache. The loop above left an answer for both.test there, and with 0 the
  // call could return CM_OK with no observer waiting.
  EXPECT_EQ(dns6->AsyncResolve(rec, "both.test", &dropped, 1, net), CM_ERROR_WOULD_BLOCK);
  EXPECT_EQ(dns6->Shutdown(), CM_OK);
  EXPECT_EQ(dns6->CancelResolve(&dropped), CM_ERROR_NOT_FOUND);
  FakeResolver::Release("both.test");
  // The stopped thread ends after the look-up it was in; a new one is made
  // for the next look-up once the old one has gone.
  ASSERT_TRUE(testkit::wait_until(
      [] { return CCmThreadManager::Instance()->GetThread(CCmThreadManager::TT_DNS6) == nullptr; }));
  Observer again;
  // The cache is allowed again, yet this has to look up: no answer from before the shutdown is
  // served.
  EXPECT_EQ(dns6->AsyncResolve(rec, "both.test", &again, 0, net), CM_ERROR_WOULD_BLOCK);
  ASSERT_TRUE(testkit::wait_until([&] { return again.Count() == 1; }));
  EXPECT_EQ(dropped.Count(), 0u);
}

}  // namespace
