// The standalone softphone handler as event sequences: listener calls,
// headset writes (as state bytes) and busylight writes in their order.
#include "headset/plugin/CallControlPluginLibrary/softphone_event_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "headset/plugin/tests/library_fakes.h"

// A namespace of its own keeps the using-directive below out of the test
// files compiled in one batch with this one.
namespace softphone_handler_test {
namespace {

using namespace library_test;
using ccpluginlibrary::CallState;
using ccpluginlibrary::CCallContext;
using ccpluginlibrary::CSoftphoneEventHandler;
using H = CSoftphoneEventHandler;

struct Step {
  std::function<void(H&)> event;
};

class SoftphoneHandlerTest : public ::testing::Test {
 protected:
  SoftphoneHandlerTest()
      : context(std::make_shared<CCallContext>()),
        controller(std::make_shared<RecordingHeadsetController>(journal)),
        busylight(std::make_shared<RecordingBusylight>(journal)),
        listener(journal),
        handler(context, &logger, controller, busylight, &listener) {}

  // The constructor's initializers run in this order, not in the order they are written there. The
  // journal comes first because the three recorders refer to it, and the handler last because it
  // is given the others.
  Journal journal;
  RecordingLogger logger;
  std::shared_ptr<CCallContext> context;
  std::shared_ptr<RecordingHeadsetController> controller;
  std::shared_ptr<RecordingBusylight> busylight;
  RecordingListener listener;
  CSoftphoneEventHandler handler;
};

// One row: the before events set up the state, the journal is emptied, and the calls made by event
// must then equal expected exactly, order included.
struct SoftphoneCase {
  const char* name;
  std::vector<std::function<void(H&)>> before;  // not journalled
  std::function<void(H&)> event;
  Journal expected;
};

TEST_F(SoftphoneHandlerTest, EventSequences) {
  // The order within a row is part of the check: the listener is told to hold or end the other
  // call before the headset is written, and the busylight comes last of the three. An incoming
  // call alone gives "abl Red 1 1", but next to an active call "abl Red 1 0". Logging out with a
  // call and mute set gives the same 0x94 as mute with no call, so logout drops the calls and
  // keeps the mute. An empty expected list means the event must cause no call at all, as for a
  // repeated incoming call or a second login.
  const SoftphoneCase cases[] = {
      {"incoming alone", {}, [](H& h) { h.SendIncomingCall("7"); }, {"state 0x89 by handler", "abl Red 1 1"}},
      {"incoming then active", {[](H& h) { h.SendIncomingCall("7"); }}, [](H& h) { h.SendActiveCall("7"); },
       {"state 0x82 by handler", "abl Red 0 0"}},
      {"incoming while active", {[](H& h) { h.SendActiveCall("1"); }}, [](H& h) { h.SendIncomingCall("2"); },
       {"state 0x8B by handler", "abl Red 1 0"}},
      {"outgoing holds the active call", {[](H& h) { h.SendActiveCall("1"); }},
       [](H& h) { h.SendOutgoingCall("3"); }, {"HoldCall 1", "state 0xC2 by handler", "abl Red 0 0"}},
      {"outgoing ends the other outgoing", {[](H& h) { h.SendOutgoingCall("3"); }},
       [](H& h) { h.SendOutgoingCall("4"); }, {"EndCall 3", "state 0x82 by handler", "abl Red 0 0"}},
      {"incoming twice", {[](H& h) { h.SendIncomingCall("5"); }}, [](H& h) { h.SendIncomingCall("5"); }, {}},
      {"logout with calls",
       {[](H& h) { h.SendLoginEvent("n", "b", "v"); }, [](H& h) { h.SendIncomingCall("5"); },
        [](H& h) { h.SendMuteStatus(true); }},
       [](H& h) { h.SendLogoutEvent(); }, {"state 0x94 by handler", "abl Green 0 0", "LoginStatusChanged 0"}},
      {"logout without login", {}, [](H& h) { h.SendLogoutEvent(); }, {}},
      {"login once", {[](H& h) { h.SendLoginEvent("n", "b", "v"); }}, [](H& h) { h.SendLoginEvent("n", "b", "v"); },
       {}},
      {"mute with no call", {}, [](H& h) { h.SendMuteStatus(true); }, {"state 0x94 by handler", "abl Green 0 0"}},
      {"unsupported device", {}, [](H& h) { h.SendActiveDeviceChanged(false, "x"); },
       {"SetActiveDevice UnsupportedDevice"}},
      {"supported device", {[](H& h) { h.SendHoldCall("2"); }}, [](H& h) { h.SendActiveDeviceChanged(true, "hs"); },
       {"SetActiveDevice hs", "state 0xC0 by handler", "abl Red 0 0"}},
      {"supported device without an id", {}, [](H& h) { h.SendActiveDeviceChanged(true, ""); }, {}},
      {"end of an unlisted call still updates", {[](H& h) { h.SendHoldCall("2"); }},
       [](H& h) { h.SendEndCall("9"); }, {"state 0xC0 by handler", "abl Red 0 0"}},
      {"system information", {}, [](H& h) { h.RequestSystemInformation(); },
       {"ProductInfo Ostrel Call Control Library 1.4.1.2340"}},
      {"after reset nothing is written", {[](H& h) { h.ResetSoftphoneHandler(); }},
       [](H& h) { h.SendIncomingCall("1"); h.SendActiveDeviceChanged(false, "x"); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    RecordingLogger log;
    // Each row gets its own context, recorders and handler, so calls, mute or login left by one
    // row cannot reach the next. The fixture's own objects take no part in this test.
    auto ctx = std::make_shared<CCallContext>();
    auto hc = std::make_shared<RecordingHeadsetController>(j);
    auto abl = std::make_shared<RecordingBusylight>(j);
    RecordingListener l(j);
    CSoftphoneEventHandler h(ctx, &log, hc, abl, &l);
    for (const auto& b : c.before) b(h);
    j.clear();
    c.event(h);
    EXPECT_EQ(j, c.expected);
  }
}

TEST_F(SoftphoneHandlerTest, CallListAndLinesFollowTheEvents) {
  handler.SendIncomingCall("7");
  handler.SendActiveCall("7");
  handler.SendIncomingCall("7");
  handler.SendOutgoingCall("8");
  handler.SendHoldCall("8");
  handler.SendActiveCall("9");
  // Ids 7, 8 and 9 make three entries in the order they were first reported. Reporting 7 as
  // incoming again adds no entry and logs at level 3.
  ASSERT_EQ(context->GetCalls().size(), 3u);
  const auto& calls = std::as_const(*context).GetCalls();
  EXPECT_EQ(calls[0].state, CallState::Held);  // held by the new call 9 (and 8, on its own report)
  EXPECT_EQ(calls[1].state, CallState::Held);
  EXPECT_EQ(calls[2].state, CallState::Active);
  // The logger is not emptied between the events, so these checks show that a line was written,
  // not after which event.
  EXPECT_TRUE(logger.Has(1, "Existing call made active 7"));
  EXPECT_TRUE(logger.Has(3, "CallId already exists in the list"));
  EXPECT_TRUE(logger.Has(1, "Hold the Active Call: 7"));
  EXPECT_TRUE(logger.Has(1, "[UpdateHeadsetState]Headset state is updated with OffHook:[1], Hold:[1], Ringer:[0], Mute:[0]"));
  // Makes the headset write report failure. The handler logs it at level 3 and goes on to the
  // busylight, which stays red because calls 7 and 8 are still held after 9 ends.
  controller->writeResult = false;
  handler.SendEndCall("9");
  EXPECT_TRUE(logger.Has(3, "[UpdateHeadsetState]Headset state is not updated"));
  EXPECT_EQ(journal.back(), "abl Red 0 0");  // the busylight is written all the same
}

}  // namespace
}  // namespace softphone_handler_test
