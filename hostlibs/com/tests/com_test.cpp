/*
 * Exercises the COM helpers with a small interface chain implemented by Thing: interface lookup,
 * reference counting, apartment entry and task memory. Object lifetime is observed through a
 * destructor counter shared by the tests.
 */
#include "hostlibs/com/com.h"

#include <gtest/gtest.h>

#include <thread>

#include "hostlibs/com/com_ptr.h"
#include "hostlibs/com/object.h"

namespace {

struct IFirst : IUnknown {
  using Parent = IUnknown;
  static constexpr IID kIid{0x1d5a0001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
  virtual int Value() = 0;
};
struct IFirst2 : IFirst {
  using Parent = IFirst;
  static constexpr IID kIid{0x1d5a0001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};
};
// Thing does not derive from this interface, so asking a Thing for it must fail.
struct IOther : IUnknown {
  using Parent = IUnknown;
  static constexpr IID kIid{0x1d5a0001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 3}};
};

// Tests that read this counter set it to zero first, because it keeps its value from one test to
// the next.
int g_destroyed = 0;

class Thing : public com::Object<IFirst2> {
 public:
  int Value() override { return 7; }
  ~Thing() override { ++g_destroyed; }
};

TEST(ComObject, AnswersEveryIdOfItsChainAndCountsReferences) {
  g_destroyed = 0;
  {
    com::ComPtr<IFirst2> thing = com::Make<Thing>();
    com::ComPtr<IFirst> first;
    EXPECT_EQ(thing.As(&first), S_OK);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Value(), 7);
    com::ComPtr<IUnknown> unknown;
    EXPECT_EQ(thing.As(&unknown), S_OK);
    com::ComPtr<IOther> other;
    EXPECT_EQ(thing.As(&other), E_NOINTERFACE);
    EXPECT_FALSE(other);
    EXPECT_EQ(g_destroyed, 0);
  }
  // The block has released the references held by thing, first and unknown, yet the destructor
  // must have run just once.
  EXPECT_EQ(g_destroyed, 1);
}

TEST(ComObject, CopyToHandsOutOneReference) {
  g_destroyed = 0;
  com::ComPtr<IFirst2> thing = com::Make<Thing>();
  IFirst2* raw = nullptr;
  EXPECT_EQ(thing.CopyTo(&raw), S_OK);
  thing.Reset();
  EXPECT_EQ(g_destroyed, 0);
  // raw is a plain pointer holding its own reference, so nothing releases it unless the test does.
  raw->Release();
  EXPECT_EQ(g_destroyed, 1);
}

TEST(ComApartment, FirstCallEntersLaterCallsCountOtherModelIsRefused) {
  // A new thread starts outside any apartment, whatever the test runner's thread has entered.
  std::thread([] {
    EXPECT_EQ(com::ApartmentDepth(), 0);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    // S_OK and S_FALSE each count as an entry but the refused call does not, so two CoUninitialize
    // calls balance them.
    EXPECT_EQ(com::ApartmentDepth(), 2);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(com::ApartmentDepth(), 0);
  }).join();
}

TEST(ComTaskMemory, StringCopyIsTerminated) {
  LPWSTR copy = com::TaskMemString(u"abc", 3);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::u16string(copy), u"abc");
  CoTaskMemFree(copy);
}

}  // namespace
