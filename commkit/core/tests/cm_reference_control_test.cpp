/*
 * Checks the intrusive reference count, the smart pointer built on it and the defaults of the
 * event and handler interfaces. Test objects add to one global counter when destroyed, which shows
 * how many have died without touching a pointer that may already be dead. That counter is shared
 * by the whole process, so a test that reads it sets it to 0 first. The single-thread count tests
 * run once for each mutex policy, while the two-thread race uses CCmMutexThread alone.
 */
#include "commkit/core/cm_reference_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "commkit/core/cm_interfaces.h"

namespace {

// Atomic because in the two-thread test the destructor runs on whichever thread drops the last
// reference, while the main thread reads the value.
std::atomic<int> g_destroyed{0};

template <class Mutex>
class Counted : public CCmReferenceControlT<Mutex> {
 public:
  ~Counted() override { ++g_destroyed; }
};

// A transport-like object: the interface's reference face forwarded to the base.
class FakeTransport : public ICmTransport, public CCmReferenceControlT<CCmMutexThread> {
 public:
  // Both bases offer these two methods. Forwarding them makes a call through an ICmTransport
  // pointer change the same count that GetReference() reads.
  uint32_t AddReference() override { return CCmReferenceControlT<CCmMutexThread>::AddReference(); }
  uint32_t ReleaseReference() override { return CCmReferenceControlT<CCmMutexThread>::ReleaseReference(); }
  CmResult OpenWithSink(ICmTransportSink*) override { return CM_OK; }
  ICmTransportSink* GetSink() override { return nullptr; }
  CmResult SendData(CCmMessageBlock&, CCmTransportParameter*) override { return CM_OK; }
  CmResult SetOption(uint32_t, void*) override { return CM_ERROR_NOT_IMPLEMENTED; }
  CmResult GetOption(uint32_t, void*) override { return CM_ERROR_NOT_IMPLEMENTED; }
  CmResult Disconnect(CmResult) override { return CM_OK; }
  ~FakeTransport() override { ++g_destroyed; }
};

template <class Mutex>
class ReferenceControlTest : public ::testing::Test {};
using Policies = ::testing::Types<CCmMutexThread, CCmMutexNullSingleThread>;
TYPED_TEST_SUITE(ReferenceControlTest, Policies);

TYPED_TEST(ReferenceControlTest, CountsFromZeroAndDestroysAtZero) {
  g_destroyed = 0;
  auto* object = new Counted<TypeParam>;
  EXPECT_EQ(object->GetReference(), 0u);
  EXPECT_EQ(object->AddReference(), 1u);
  EXPECT_EQ(object->AddReference(), 2u);
  EXPECT_EQ(object->ReleaseReference(), 1u);
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(object->ReleaseReference(), 0u);
  EXPECT_EQ(g_destroyed, 1);
}

TYPED_TEST(ReferenceControlTest, ReleaseAtZeroWrapsAndDestroysNothing) {
  g_destroyed = 0;
  auto* object = new Counted<TypeParam>;
  // The count is an unsigned 32-bit value: 0 - 1 gives 4294967295, which is not 0, so the object
  // is not destroyed.
  EXPECT_EQ(object->ReleaseReference(), 4294967295u);
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(object->AddReference(), 0u);  // back to 0, no destroy on the way up
  EXPECT_EQ(g_destroyed, 0);
  // Nobody holds a reference at this point, so the test frees the object itself.
  delete object;
}

TEST(ReferenceControlThreadsTest, TwoThreadsReleasingTheLastTwoReferencesDestroyOnce) {
  for (int round = 0; round < 50; ++round) {
    g_destroyed = 0;
    auto* object = new Counted<CCmMutexThread>;
    // One reference for each thread to release: the count goes 2, 1, 0, and just one of the two
    // calls may return 0.
    object->AddReference();
    object->AddReference();
    std::atomic<bool> go{false};
    std::atomic<int> sawZero{0};
    auto release = [&] {
      // Both threads spin here until go is set, which brings the two releases as close together as
      // possible.
      while (!go) {
      }
      if (object->ReleaseReference() == 0) ++sawZero;
    };
    std::thread a(release), b(release);
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(g_destroyed, 1) << "round " << round;
    ASSERT_EQ(sawZero, 1);
  }
}

TEST(ComAutoPtrTest, HoldsOneReference) {
  g_destroyed = 0;
  auto* t = new FakeTransport;
  {
    CCmComAutoPtr<ICmTransport> p(t);
    EXPECT_EQ(t->GetReference(), 1u);
    CCmComAutoPtr<ICmTransport> q(p);
    EXPECT_EQ(t->GetReference(), 2u);
    q = t;  // the pointer it holds already: no change
    EXPECT_EQ(t->GetReference(), 2u);
    q = p;
    EXPECT_EQ(t->GetReference(), 2u);
    // Drops the reference of q and leaves that of p, whose destructor at the end of the block
    // takes the count from 1 to 0 and destroys the object.
    q = nullptr;
    EXPECT_EQ(t->GetReference(), 1u);
    EXPECT_EQ(p.Get(), t);
    EXPECT_EQ(p->SetOption(1, nullptr), CM_ERROR_NOT_IMPLEMENTED);
  }
  EXPECT_EQ(g_destroyed, 1);
}

TEST(ComAutoPtrTest, ReassignReleasesTheOldObject) {
  g_destroyed = 0;
  CCmComAutoPtr<ICmTransport> p(new FakeTransport);
  p = new FakeTransport;
  EXPECT_EQ(g_destroyed, 1);
  p = nullptr;
  EXPECT_EQ(g_destroyed, 2);
}

// Events are destroyed through OnDestorySelf and record their maker.
class FireCounter : public ICmEvent {
 public:
  explicit FireCounter(int* fired) : ICmEvent(5), fired_(fired) {}
  CmResult OnEventFire() override {
    ++*fired_;
    return CM_OK;
  }

 private:
  // Private, so code outside the class cannot delete a FireCounter directly or put one on the
  // stack; the test ends it with OnDestorySelf().
  ~FireCounter() override { ++g_destroyed; }
  int* fired_;
};

TEST(InterfacesTest, EventDefaultsAndHandlerDefaults) {
  g_destroyed = 0;
  int fired = 0;
  ICmEvent* event = new FireCounter(&fired);
  EXPECT_EQ(event->GetEventValue(), 5);
  EXPECT_EQ(event->GetCreatedThreadId(), CmGetThreadSelfId());
  EXPECT_EQ(event->OnEventFire(), CM_OK);
  event->OnDestorySelf();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(g_destroyed, 1);

  ACmEventHandler handler;
  EXPECT_EQ(handler.GetHandle(), CM_INVALID_HANDLE);
  EXPECT_EQ(handler.OnInput(nullptr), -1);
  EXPECT_EQ(handler.OnOutput(nullptr), -1);
  EXPECT_EQ(handler.OnException(nullptr), -1);
  EXPECT_EQ(handler.OnClose(nullptr, ACmEventHandler::ALL_EVENTS_MASK), -1);
  EXPECT_EQ(ACmEventHandler::ALL_EVENTS_MASK, 0x3f);
  // 0x200 lies outside the bits of 0x3f, so ALL_EVENTS_MASK does not cover UDP_LINK_MASK.
  EXPECT_EQ(ACmEventHandler::UDP_LINK_MASK, 0x200);
}

}  // namespace
