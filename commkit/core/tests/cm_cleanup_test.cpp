// The clean-up list and singletons, thread-bound flags, socket probes and
// memory wiping.
#include "commkit/core/cm_cleanup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "commkit/core/cm_secure.h"
#include "commkit/core/cm_socket_probe.h"
#include "commkit/core/cm_string.h"
#include "commkit/core/cm_thread_flags.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {

// Ids land here in destruction order, since the Entry destructor is what appends them.
std::vector<int> g_order;

// The tests drop the pointer that new returns, so building the base part is what puts an entry on
// the clean-up list, and CleanupAll is what deletes it.
class Entry : public CCmCleanUpBase {
 public:
  explicit Entry(int id) : id_(id) {}
  ~Entry() override { g_order.push_back(id_); }

 private:
  int id_;
};

TEST(CleanupTest, CleanupAllDeletesNewestFirst) {
  // Flushes whatever earlier code left on the shared list. The order vector is cleared after this,
  // so ids pushed by the flush do not count.
  CCmCleanUpBase::CleanupAll();
  g_order.clear();
  new Entry(1);
  new Entry(2);
  new Entry(3);
  CCmCleanUpBase::CleanupAll();
  EXPECT_EQ(g_order, (std::vector<int>{3, 2, 1}));
  CCmCleanUpBase::CleanupAll();  // the list is empty now
  EXPECT_EQ(g_order.size(), 3u);
}

// Counts its constructions and destructions. The counters are atomic because four threads may race
// to build the singleton.
struct Widget {
  Widget() { ++made; }
  ~Widget() { ++gone; }
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> gone{0};
};

TEST(CleanupTest, SingletonIsMadeOnceAndTracedWhenCleanedUp) {
  CCmCleanUpBase::CleanupAll();
  Widget::made = 0;
  Widget::gone = 0;
  std::vector<std::thread> threads;
  std::atomic<Widget*> seen[4] = {};
  // The index is captured by value because the loop changes it while the threads run. Four racing
  // first calls must still give one construction and one address.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = CCmSingletonT<Widget>::Instance(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Widget::made, 1);
  for (auto& s : seen) EXPECT_EQ(s.load(), seen[0].load());

  // Capturing starts after the singleton was made, so the single record expected below can come
  // only from the clean-up.
  dvologger::testing::Capture capture;
  CCmCleanUpBase::CleanupAll();
  EXPECT_EQ(Widget::gone, 1);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 4);
  // rfind with position 0 tests for a prefix. The addresses differ from run to run, so only the
  // fixed text around them is compared.
  EXPECT_EQ(records[0].text.rfind("@QIRN: CCmSingletonT::~CCmSingletonT() instance = 0x", 0), 0u);
  EXPECT_NE(records[0].text.find(" this=0x"), std::string::npos);
  // Made again on the next use.
  EXPECT_NE(CCmSingletonT<Widget>::Instance(), nullptr);
  EXPECT_EQ(Widget::made, 2);
  CCmCleanUpBase::CleanupAll();
}

TEST(ThreadFlagsTest, EnsureSingleThreadAndStopFlag) {
  CCmEnsureSingleThread est;
  EXPECT_EQ(est.GetThreadId(), CmGetThreadSelfId());
  uint32_t other = 0;
  std::thread([&] { other = CmGetThreadSelfId(); }).join();
  EXPECT_NE(other, CmGetThreadSelfId());
  est.Reset2ThreadId(other);
  EXPECT_EQ(est.GetThreadId(), other);
  est.Reset2CurrentThreadId();
  EXPECT_EQ(est.GetThreadId(), CmGetThreadSelfId());

  CCmStopFlag flag;
  // A new flag counts as stopped until SetStartFlag is called.
  EXPECT_EQ(flag.IsFlagStopped(), 1);
  flag.SetStartFlag();
  EXPECT_EQ(flag.IsFlagStopped(), 0);
  flag.SetStopFlag();
  EXPECT_EQ(flag.IsFlagStopped(), 1);
}

TEST(SocketProbeTest, AnswersAreStable) {
  const int v4 = ipv4_enabled();
  EXPECT_EQ(v4, 1);  // loopback IPv4 always exists here
  EXPECT_EQ(ipv4_enabled(), v4);
  const int v6 = ipv6_enabled();
  EXPECT_TRUE(v6 == 0 || v6 == 1);
  EXPECT_EQ(ipv6_enabled(), v6);
  dvologger::testing::Capture capture;
  EXPECT_EQ(ipv6_dns_resolve(), 1);
  EXPECT_EQ(ipv6_dns_resolve(), 1);
  // Two calls give two records, so the trace is written again even when the answer is the same.
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"@QIRN: g_support_ipv6_resolve = 1",
                                                       "@QIRN: g_support_ipv6_resolve = 1"}));
}

TEST(SecureTest, ZeroAndClear) {
  char bytes[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  EXPECT_EQ(CM_SecureZero(bytes, 0), bytes);
  EXPECT_EQ(bytes[0], 'a');
  // The return value points just past the wiped range: start 2 plus length 4 gives bytes + 6, and
  // length 0 gives the start itself.
  EXPECT_EQ(CM_SecureZero(bytes + 2, 4), bytes + 6);
  EXPECT_EQ(std::string(bytes, 8), std::string("ab\0\0\0\0gh", 8));

  CCmString text("password");
  // Taken before the clear so that the old bytes can be read back afterwards. This counts on the
  // clear keeping the buffer.
  const char* storage = text.data();
  CM_SecureClearString(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.c_str()[0], '\0');
  EXPECT_EQ(std::string(storage, 8), std::string(8, '\0'));  // same storage, wiped
}

}  // namespace
