// Library start-up and shut-down, the thread registry and the thread kinds.
#include "commkit/core/cm_thread_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commkit/core/cm_reactor_win32_message.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/tests/test_support.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "platform/window.h"
#include "testkit/wait/wait.h"

namespace {

using cmtest::FnEvent;
using dvologger::testing::Capture;

class ThreadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr = CCmThreadManager::Instance();
    ASSERT_NE(mgr, nullptr);
  }
  void TearDown() override { CleanupTP(); }
  CCmThreadManager* mgr = nullptr;
};

// A user task thread told to stop while its one event waits for `release`,
// so that it ends once released; `finished`, when given, is set as the event
// ends. Null when the thread cannot be made.
ACmThread* StoppedWhileHeld(CCmThreadManager* aMgr, std::atomic<bool>& aRelease, std::atomic<bool>* aFinished = nullptr) {
  ACmThread* t = nullptr;
  if (aMgr->CreateUserTaskThread(t, 1, 0, -1) != CM_OK) return nullptr;
  t->GetEventQueue()->PostEvent(new FnEvent([&aRelease, aFinished] {
    aRelease.wait(false);
    if (aFinished) *aFinished = true;
    return CM_OK;
  }));
  t->Stop();
  return t;
}

TEST_F(ThreadManagerTest, FirstInstanceMakesTheCallerMainAndStartsTheNetworkThread) {
  EXPECT_EQ(mgr->GetThreadCount(), 2u);
  ACmThread* main = mgr->GetThread(CCmThreadManager::TT_MAIN);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(mgr->GetThread(CCmThreadManager::TT_CURRENT), main);
  EXPECT_EQ(main->GetThreadId(), CmGetThreadSelfId());
  EXPECT_EQ(main->GetThreadFlag(), 1);
  ACmThread* net = mgr->GetThread(CCmThreadManager::TT_NETWORK);
  ASSERT_NE(net, nullptr);
  EXPECT_NE(net->GetThreadId(), CmGetThreadSelfId());
  EXPECT_EQ(mgr->GetThreadReactor(CCmThreadManager::TT_NETWORK)->GetProperty(), 1);
  EXPECT_EQ(mgr->GetThreadReactor(CCmThreadManager::TT_MAIN)->GetProperty(), 0);
  EXPECT_EQ(CCmThreadManager::IsEqualCurrentThread(CCmThreadManager::TT_MAIN), 1);
  EXPECT_EQ(CCmThreadManager::s_bSocketInited, 1);
  // An event sent to the network thread runs there.
  std::atomic<uint32_t> ranOn{0};
  EXPECT_EQ(mgr->GetThreadEventQueue(CCmThreadManager::TT_NETWORK)->SendEvent(new FnEvent([&] {
    ranOn = CmGetThreadSelfId();
    return 9;
  })), 9);
  EXPECT_EQ(ranOn.load(), net->GetThreadId());
}

TEST_F(ThreadManagerTest, MainThreadRunsPostedEventsWhenPumped) {
  std::atomic<int> fired{0};
  ICmEventQueue* mainQueue = mgr->GetThreadEventQueue(CCmThreadManager::TT_MAIN);
  mgr->GetThreadEventQueue(CCmThreadManager::TT_NETWORK)->SendEvent(new FnEvent([&] {
    return mainQueue->PostEvent(new FnEvent([&] {
      ++fired;
      return CM_OK;
    }));
  }));
  const auto end = platform::Clock::real().steady_now() + std::chrono::seconds(60);  // catches hangs only
  while (!fired && platform::Clock::real().steady_now() < end) platform::window::pump(5);
  EXPECT_EQ(fired, 1);
}

TEST_F(ThreadManagerTest, UserTypesAndRegistryRules) {
  Capture capture;
  ACmThread* a = nullptr;
  ACmThread* b = nullptr;
  ASSERT_EQ(mgr->CreateUserTaskThread(a, 1, 0, -1), CM_OK);
  ASSERT_EQ(mgr->CreateUserTaskThread(b, 1, 0, -1), CM_OK);
  EXPECT_EQ(a->GetThreadType(), 1001);
  EXPECT_EQ(b->GetThreadType(), 1002);
  EXPECT_EQ(mgr->GetAndIncreamUserType(), 1003);

  CCmThreadDummy* dummy = new CCmThreadDummy;
  EXPECT_EQ(dummy->Init(a, 1002), CM_ERROR_FOUND);  // type taken
  EXPECT_TRUE(capture.contains("CCmThreadManager::RegisterThread, have registered."));
  EXPECT_EQ(mgr->GetThreadCount(), 4u);
  EXPECT_FALSE(dummy->IsRegistered());
  dummy->Destory(0);
  CCmThreadDummy* stranger = new CCmThreadDummy;  // never registered, type -1
  EXPECT_EQ(mgr->UnregisterThread(stranger), CM_ERROR_NOT_FOUND);
  stranger->Destory(0);
  EXPECT_EQ(mgr->InitMainThread(0, nullptr), CM_ERROR_ALREADY_INITIALIZED);
  EXPECT_TRUE(capture.contains("You should InitMainThread before creating other thread!"));
  EXPECT_EQ(mgr->RegisterThread(nullptr), CM_ERROR_INVALID_ARG);
}

TEST_F(ThreadManagerTest, CreateRules) {
  Capture capture;
  ACmThread* t = new CCmThreadTask;
  EXPECT_EQ(t->Create(-1, 1), CM_ERROR_INVALID_ARG);
  EXPECT_TRUE(capture.contains("Assert failed: aType != CCmThreadManager::TT_UNKNOWN"));
  ASSERT_EQ(t->Create(2500, 0), CM_OK);
  EXPECT_EQ(t->GetThreadFlag(), 1);
  EXPECT_EQ(t->Create(2501, 1), CM_ERROR_ALREADY_INITIALIZED);
  t->Stop();
  EXPECT_EQ(t->Join(), CM_OK);
  t->Destory(0);
}

TEST_F(ThreadManagerTest, StopAllThreadsOnlyOnTheMainThread) {
  Capture capture;
  const CmResult rv = mgr->GetThreadEventQueue(CCmThreadManager::TT_NETWORK)->SendEvent(new FnEvent([&] {
    return mgr->StopAllThreads(nullptr);
  }));
  EXPECT_EQ(rv, CM_ERROR_FAILURE);
  EXPECT_TRUE(capture.contains("Assert failed: IsThreadEqual(pMain->GetThreadId(), GetThreadSelfId())"));
  // The network thread still works.
  EXPECT_EQ(mgr->GetThreadEventQueue(CCmThreadManager::TT_NETWORK)->SendEvent(new FnEvent([] { return 4; })), 4);
}

TEST_F(ThreadManagerTest, TaskThreadStopRefusesLaterPostsAndReleasesLeftovers) {
  ACmThread* t = nullptr;
  ASSERT_EQ(mgr->CreateUserTaskThread(t, 1, 1, -1), CM_OK);
  ICmEventQueue* q = t->GetEventQueue();
  std::atomic<bool> go{false};
  std::atomic<int> released{0};
  std::atomic<int> fired{0};
  // Block the thread, queue more work behind the stop, then let it go.
  q->PostEvent(new FnEvent([&] {
    go.wait(false);
    return CM_OK;
  }));
  ASSERT_TRUE(testkit::wait_until([&] { return q->GetPendingEventsCount() == 0; }));
  q->PostEvent(new FnEvent([&] {
    ++fired;
    return CM_OK;
  }, &released));
  t->Stop();
  EXPECT_EQ(q->PostEvent(new FnEvent(nullptr, &released)), CM_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(released, 1);
  go = true;
  go.notify_all();
  EXPECT_EQ(t->Join(), CM_OK);
  EXPECT_EQ(released, 2);  // ran (or was dropped) and released either way
  t->Destory(0);
}

TEST_F(ThreadManagerTest, TaskThreadTimerWakesTheWait) {
  ACmThread* t = nullptr;
  ASSERT_EQ(mgr->CreateUserTaskThread(t, 1, 1, -1), CM_OK);
  struct Once : ICmTimerHandler {
    std::atomic<int> fired{0};
    std::atomic<uint32_t> tid{0};
    void OnTimeout(const CCmTimeValue&, void*) override {
      tid = CmGetThreadSelfId();
      ++fired;
    }
  } once;
  const auto start = platform::Clock::real().steady_now();
  ASSERT_EQ(t->GetEventQueue()->SendEvent(new FnEvent([&] {
    return t->GetTimerQueue()->ScheduleTimer(&once, nullptr, CCmTimeValue(0, 30000), 1);
  })), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return once.fired == 1; }));
  EXPECT_GE(platform::Clock::real().steady_now() - start, std::chrono::milliseconds(25));
  EXPECT_EQ(once.tid.load(), t->GetThreadId());
}

TEST_F(ThreadManagerTest, JoinNeverKillsAThread) {
  Capture capture;
  ACmThread::SetJoinLimitForTesting(50);
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  ACmThread* t = StoppedWhileHeld(mgr, release, &finished);
  ASSERT_NE(t, nullptr);
  // The join limit on a clock of the test's: the join goes on waiting up to
  // just before it, and gives up at it.
  platform::testing::FakeClock clock;
  std::atomic<CmResult> joined{1};
  std::thread joiner([&] { joined = t->Join(clock); });
  ASSERT_TRUE(clock.await_blocked(1));
  clock.advance(std::chrono::milliseconds(49));
  ASSERT_TRUE(clock.await_blocked(1));
  EXPECT_EQ(joined.load(), 1);
  clock.advance(std::chrono::milliseconds(1));
  joiner.join();
  EXPECT_EQ(joined.load(), CM_ERROR_TIMEOUT);
  EXPECT_TRUE(capture.contains("ACmThread::Join, WaitForSingleObject() timeout!"));
  EXPECT_FALSE(finished.load());
  t->Destory(0);  // still running: the thread frees its object when it ends
  release = true;
  release.notify_all();
  ASSERT_TRUE(testkit::wait_until([&] { return finished.load(); }));
  ACmThread::SetJoinLimitForTesting(5000);
}

// The join is woken by the thread's end itself: on a clock that never moves
// it still returns once the thread has ended.
TEST_F(ThreadManagerTest, JoinReturnsAsTheThreadEndsNotAtItsNextLook) {
  std::atomic<bool> release{false};
  ACmThread* t = StoppedWhileHeld(mgr, release);
  ASSERT_NE(t, nullptr);
  platform::testing::FakeClock clock;
  std::atomic<CmResult> joined{1};
  std::thread joiner([&] { joined = t->Join(clock); });
  ASSERT_TRUE(clock.await_blocked(1));
  EXPECT_EQ(joined.load(), 1);
  release = true;
  release.notify_all();
  joiner.join();
  EXPECT_EQ(joined.load(), CM_OK);
  t->Destory(0);
}

// A thread whose object was destroyed while it ran is joined once it ends,
// not left to run on detached: after the join nothing of it still runs, not
// even the clean-up of its thread-local objects.
TEST_F(ThreadManagerTest, ALeftThreadIsJoinedOnceItEnds) {
  ACmThread::SetJoinLimitForTesting(0);  // the join gives up at once
  ACmThread* t = nullptr;
  ASSERT_EQ(mgr->CreateUserTaskThread(t, 1, 0, -1), CM_OK);
  struct ExitMark {
    std::atomic<bool>* exited = nullptr;
    ~ExitMark() {
      // A slow end of the thread, after its run function: a join that did not
      // wait for the thread's end would see exited still false.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (exited) exited->store(true);
    }
  };
  static std::atomic<bool> exited{false};
  exited = false;
  std::atomic<bool> release{false};
  t->GetEventQueue()->PostEvent(new FnEvent([&] {
    thread_local ExitMark mark;
    mark.exited = &exited;
    release.wait(false);
    return CM_OK;
  }));
  t->Stop();
  EXPECT_EQ(t->Join(), CM_ERROR_TIMEOUT);
  t->Destory(0);  // still running: the thread frees its object when it ends
  ACmThread::SetJoinLimitForTesting(5000);
  EXPECT_GE(ACmThread::JoinEndedThreads(), 1u);
  EXPECT_FALSE(exited);
  release = true;
  release.notify_all();
  ASSERT_TRUE(testkit::wait_until([&] { return ACmThread::JoinEndedThreads() == 0; }));
  EXPECT_TRUE(exited);
}

TEST_F(ThreadManagerTest, JoinFromTheThreadItselfIsRefused) {
  ACmThread* t = nullptr;
  ASSERT_EQ(mgr->CreateUserTaskThread(t, 1, 0, -1), CM_OK);
  EXPECT_EQ(t->GetEventQueue()->SendEvent(new FnEvent([&] { return t->Join(); })), CM_ERROR_FAILURE);
}

TEST(LibraryLifecycleTest, CleanupTPWithoutLibraryStartsAndStopsIt) {
  Capture capture;
  EXPECT_EQ(CCmThreadManager::InstanceIfExists(), nullptr);
  CleanupTP();
  EXPECT_EQ(CCmThreadManager::InstanceIfExists(), nullptr);
  EXPECT_TRUE(capture.contains("CCmThreadManager::Instance, new CCmThreadManager."));
  EXPECT_TRUE(capture.contains("CCmThreadManager::~CCmThreadManager"));
  EXPECT_EQ(CCmThreadManager::s_bSocketInited, 0);
  // A new start-up after clean-up makes a new main and network thread.
  CCmThreadManager* mgr = CCmThreadManager::Instance();
  ASSERT_NE(mgr, nullptr);
  EXPECT_EQ(mgr->GetThreadCount(), 2u);
  CleanupTP();
  EXPECT_TRUE(CCmReactorWin32Message::GetRegisteredClassName().empty());  // the window class went too
}

TEST(LibraryLifecycleTest, CleanupOnlyOneWithoutManagerOnlyTraces) {
  Capture capture;
  CCmThreadManager::CleanupOnlyOne();
  EXPECT_TRUE(capture.contains("CCmThreadManager::CleanupOnlyOne() already cleanup, s_bThreadManagerOnlyOneByNew = "));
  EXPECT_EQ(CCmThreadManager::SocketCleanup(), CM_OK);
  EXPECT_EQ(CCmThreadManager::SocketStartup(), CM_OK);
  EXPECT_EQ(CCmThreadManager::SocketStartup(), CM_OK);
  EXPECT_EQ(CCmThreadManager::s_bSocketInited, 1);
  EXPECT_EQ(CCmThreadManager::SocketCleanup(), CM_OK);
}

}  // namespace
