/*
 * Tests the reactor that is driven by window messages instead of a blocking loop. The fixture
 * opens it on the test's own thread, and posted events and timers run there while that thread
 * pumps messages, which PumpUntil does between its checks. A test that waits without pumping would
 * therefore see nothing happen. The rest covers what the reactor refuses: socket handles, a second
 * Open, and posts after a stop.
 */
#include "commkit/core/cm_reactor_win32_message.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "commkit/core/tests/test_support.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "platform/window.h"
#include "testkit/wait/wait.h"

namespace {

using cmtest::FnEvent;
using dvologger::testing::Capture;

class Win32MessageReactorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(reactor.Open(), CM_OK); }
  void TearDown() override { reactor.Close(); }
  // Waits for pred(), pumping this thread's messages between the checks.
  template <class Pred>
  static bool PumpUntil(Pred pred) {
    // Pumps before each check, so work that is already waiting can satisfy the predicate on the
    // first try.
    return testkit::wait_until([&] {
      platform::window::pump(0);
      return pred();
    });
  }
  CCmReactorWin32Message reactor;
};

TEST_F(Win32MessageReactorTest, RefusesSocketHandles) {
  Capture capture;
  struct H : ACmEventHandler {
    // Zero is just a handle value to be refused; nothing is read from it.
    CM_HANDLE GetHandle() const override { return reinterpret_cast<CM_HANDLE>(static_cast<intptr_t>(0)); }
  } h;
  EXPECT_EQ(reactor.RegisterHandler(&h, ACmEventHandler::READ_MASK), CM_ERROR_UNEXPECTED);
  // The refusal comes from OnHandleRegister, and no entry for the handler may stay behind in the
  // repository.
  EXPECT_TRUE(reactor.GetRepository().GetHandlers().empty());
  EXPECT_TRUE(capture.contains("CCmReactorWin32Message::OnHandleRegister, aFd="));
}

TEST_F(Win32MessageReactorTest, PostedEventRunsOnTheMainThreadWhenPumped) {
  std::atomic<uint32_t> ranOn{0};
  // Joined at once, so the post is complete before the check that nothing has run yet.
  std::thread([&] {
    reactor.PostEvent(new FnEvent([&] {
      ranOn = CmGetThreadSelfId();
      return CM_OK;
    }));
  }).join();
  EXPECT_EQ(ranOn.load(), 0u);  // nothing runs until the thread pumps
  ASSERT_TRUE(PumpUntil([&] { return ranOn != 0; }));
  EXPECT_EQ(ranOn.load(), CmGetThreadSelfId());
}

TEST_F(Win32MessageReactorTest, TimerFiresFromTheWindowTimer) {
  struct Once : ICmTimerHandler {
    int fired = 0;
    void OnTimeout(const CCmTimeValue&, void*) override { ++fired; }
  } once;
  ASSERT_EQ(reactor.ScheduleTimer(&once, nullptr, CCmTimeValue(0, 10000), 1), CM_OK);
  ASSERT_TRUE(PumpUntil([&] { return once.fired == 1; }));
}

TEST_F(Win32MessageReactorTest, LostNotificationsAreRecoveredByTheIdleCheck) {
  Capture capture;
  reactor.SetFailNotifyForTesting(true);
  std::atomic<int> fired{0};
  // The error concerns the wake-up only. The event stays queued and runs later, unlike a post to a
  // stopped reactor, which releases it.
  EXPECT_EQ(reactor.PostEvent(new FnEvent([&] {
    ++fired;
    return CM_OK;
  })), CM_ERROR_UNEXPECTED);
  reactor.SetFailNotifyForTesting(false);
  // The 17th tick (after more than 500 ms) re-notifies.
  ASSERT_TRUE(PumpUntil([&] { return fired == 1; }));
  // 17 ticks of 30 ms make 510, the first multiple above 500; after 16 ticks it is only 480.
  EXPECT_TRUE(capture.contains("CCmReactorWin32Message::CheckEventQueStatus, m_dwEventQueIdleTime=510"));
}

TEST_F(Win32MessageReactorTest, OpenTwiceAndSharedClass) {
  Capture capture;
  EXPECT_EQ(reactor.Open(), CM_ERROR_ALREADY_INITIALIZED);
  EXPECT_TRUE(capture.contains("Assert failed: !m_hwndNotify"));
  const std::string cls = CCmReactorWin32Message::GetRegisteredClassName();
  EXPECT_EQ(cls.rfind("CmWin32SocketNotification_", 0), 0u);
  CCmReactorWin32Message second;
  ASSERT_EQ(second.Open(), CM_OK);
  // The window class is registered once and shared, while each reactor has a window of its own.
  EXPECT_EQ(CCmReactorWin32Message::GetRegisteredClassName(), cls);
  EXPECT_NE(second.GetWindow(), reactor.GetWindow());
  second.Close();
}

TEST_F(Win32MessageReactorTest, StopRefusesLaterPosts) {
  reactor.StopEventLoop();
  std::atomic<int> released{0};
  // The reactor is stopped but not yet closed, and the refused event is still released by
  // PostEvent.
  EXPECT_EQ(reactor.PostEvent(new FnEvent(nullptr, &released)), CM_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(released, 1);
}

}  // namespace
