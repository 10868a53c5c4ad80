// The reactor base through the select reactor, and the notify pipe.
#include "commkit/core/cm_reactor_select.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "commkit/core/tests/test_support.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "platform/clock.h"
#include "testkit/wait/wait.h"

namespace {

using cmtest::FnEvent;
using dvologger::testing::Capture;

// Counts the two registration hooks. OnHandleRegister still forwards to the select reactor, so the
// tests get its real result together with the count.
class CountingReactor : public CCmReactorSelect {
 public:
  int OnHandleRegister(CM_HANDLE aFd, ACmEventHandler::MASK aMask, ACmEventHandler* aEh) override {
    ++registered;
    lastRegisterMask = aMask;
    return CCmReactorSelect::OnHandleRegister(aFd, aMask, aEh);
  }
  void OnHandleRemoved(CM_HANDLE) override { ++removed; }
  int registered = 0;
  int removed = 0;
  ACmEventHandler::MASK lastRegisterMask = 0;
};

// A handler over one end of a socket pair, with scripted callback results.
class Handler : public ACmEventHandler {
 public:
  // Both ends are non-blocking, so the callbacks that read until recv fails come back instead of
  // hanging the loop. A gtest ASSERT returns from its function, which a constructor does not
  // allow, hence EXPECT.
  Handler() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    fd = sv[0];
    peer = sv[1];
  }
  // Closes whatever fd and peer hold at the end. A test that hands a descriptor to another handler
  // sets its old field to -1, so that no number is closed twice.
  ~Handler() override {
    ::close(fd);
    ::close(peer);
  }
  CM_HANDLE GetHandle() const override { return CmHandleOfFd(fd); }
  int OnInput(CM_HANDLE) override {
    ++inputs;
    // Without a script the callback returns 0, which keeps the handler bound.
    return onInput ? onInput() : 0;
  }
  int OnOutput(CM_HANDLE) override {
    ++outputs;
    return onOutput ? onOutput() : 0;
  }
  int OnClose(CM_HANDLE, MASK mask) override {
    ++closes;
    closeMask = mask;
    return 0;
  }
  int fd = -1, peer = -1;
  int inputs = 0, outputs = 0, closes = 0;
  MASK closeMask = 0;
  std::function<int()> onInput, onOutput;
};

class ReactorBaseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(reactor.Open(), CM_OK); }
  void TearDown() override { reactor.Close(); }
  CountingReactor reactor;
};

TEST_F(ReactorBaseTest, RegistrationRules) {
  Capture capture;
  Handler h;
  EXPECT_EQ(reactor.RegisterHandler(&h, ACmEventHandler::NULL_MASK), CM_ERROR_INVALID_ARG);
  // UDP_LINK_MASK names no event by itself, so alone it is refused with the same error as
  // NULL_MASK. Together with READ_MASK it is accepted below and reaches OnHandleRegister
  // unchanged.
  EXPECT_EQ(reactor.RegisterHandler(&h, ACmEventHandler::UDP_LINK_MASK), CM_ERROR_INVALID_ARG);
  EXPECT_TRUE(capture.contains("CCmReactorBase::RegisterHandler, NULL_MASK. aMask=512"));
  EXPECT_EQ(reactor.RegisterHandler(nullptr, ACmEventHandler::READ_MASK), CM_ERROR_INVALID_ARG);
  // A baseline, so that any registration made while the reactor opened does not matter.
  const int before = reactor.registered;
  EXPECT_EQ(reactor.RegisterHandler(&h, ACmEventHandler::READ_MASK | ACmEventHandler::UDP_LINK_MASK), CM_OK);
  EXPECT_EQ(reactor.lastRegisterMask, ACmEventHandler::READ_MASK | ACmEventHandler::UDP_LINK_MASK);
  // The UDP_LINK_MASK flag does not count in the comparison: the handler was bound with READ and
  // the flag, and plain READ still passes for the same registration.
  EXPECT_EQ(reactor.RegisterHandler(&h, ACmEventHandler::READ_MASK), CM_OK);  // same: nothing changes
  EXPECT_EQ(reactor.registered, before + 1);
  // CM_ERROR_FOUND here reports a handle that was already bound, not a refusal: the mask does gain
  // WRITE_MASK, which the removal below takes off again. OnHandleRegister is not called for such a
  // change.
  EXPECT_EQ(reactor.RegisterHandler(&h, ACmEventHandler::READ_MASK | ACmEventHandler::WRITE_MASK), CM_ERROR_FOUND);
  EXPECT_EQ(reactor.registered, before + 1);

  EXPECT_EQ(reactor.RemoveHandler(&h, ACmEventHandler::WRITE_MASK), CM_ERROR_FOUND);  // READ stays bound
  CCmEventHandlerRepository::CElement ele;
  ASSERT_EQ(reactor.GetRepository().Find(h.GetHandle(), ele), CM_OK);
  EXPECT_EQ(ele.m_Mask, ACmEventHandler::READ_MASK);
  EXPECT_EQ(reactor.RemoveHandler(&h, ACmEventHandler::READ_MASK), CM_OK);
  // The partial removal and the full one together count once: OnHandleRemoved belongs to the end
  // of the binding, not to the loss of one mask bit.
  EXPECT_EQ(reactor.removed, 1);
  EXPECT_EQ(h.closes, 0);  // a removal by the caller does not call OnClose
  EXPECT_EQ(reactor.RemoveHandler(&h, ACmEventHandler::READ_MASK), CM_ERROR_NOT_FOUND);
  EXPECT_EQ(reactor.RemoveHandler(&h, ACmEventHandler::NULL_MASK), CM_ERROR_INVALID_ARG);
}

// One call of ProcessHandleEvent: the mask the handler is bound with, the mask dispatched, what
// the callbacks return, and then the expected result, callback counts and whether the binding
// survives.
struct DispatchCase {
  const char* name;
  ACmEventHandler::MASK registered;
  ACmEventHandler::MASK dispatched;
  int input_result, output_result;
  CmResult want_rv;
  int want_inputs, want_outputs, want_closes;
  bool want_bound;
};

class ReactorDispatch : public ::testing::TestWithParam<DispatchCase> {};
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

// Calls ProcessHandleEvent directly without running the loop, so the outcome depends on the masks
// and the scripted results and not on the state of the socket.
TEST_P(ReactorDispatch, CallbackResultsSteerTheReactor) {
  const DispatchCase& c = GetParam();
  CountingReactor reactor;
  ASSERT_EQ(reactor.Open(), CM_OK);
  Handler h;
  h.onInput = [&] { return c.input_result; };
  h.onOutput = [&] { return c.output_result; };
  ASSERT_EQ(reactor.RegisterHandler(&h, c.registered), CM_OK);
  EXPECT_EQ(reactor.ProcessHandleEvent(h.GetHandle(), c.dispatched, 0, 0, 0), c.want_rv);
  EXPECT_EQ(h.inputs, c.want_inputs);
  EXPECT_EQ(h.outputs, c.want_outputs);
  EXPECT_EQ(h.closes, c.want_closes);
  // OnClose receives the mask the handler was bound with, not the one dispatched: in close_mask CL
  // is dispatched, but the handler sees R | W.
  if (c.want_closes) {
    EXPECT_EQ(h.closeMask, c.registered);
  }
  CCmEventHandlerRepository::CElement ele;
  EXPECT_EQ(CM_SUCCEEDED(reactor.GetRepository().Find(h.GetHandle(), ele)), c.want_bound);
  // The handler is declared after the reactor and so is destroyed first. Cases with want_bound
  // leave it registered, so the reactor is closed while the handler still exists.
  reactor.Close();
}

constexpr ACmEventHandler::MASK R = ACmEventHandler::READ_MASK;
constexpr ACmEventHandler::MASK W = ACmEventHandler::WRITE_MASK;
constexpr ACmEventHandler::MASK C = ACmEventHandler::CONNECT_MASK;
// RD and WR are sets of bits rather than single masks, so one readiness can reach handlers bound
// for different events: RD reaches one bound with R and also one bound with C.
constexpr ACmEventHandler::MASK RD = 0x7, WR = 0xa, CL = ACmEventHandler::CLOSE_MASK;

// A callback result of 0 gives CM_OK and -2 gives CM_ERROR_WOULD_BLOCK, both leaving the handler
// bound; 1 and -1 give CM_ERROR_FAILURE, remove it and call OnClose. Input goes before output: in
// read_fail_skips_output the -1 ends the dispatch before OnOutput, while in both_run the 0 lets
// OnOutput run and its -2 becomes the result. Dispatching a mask the handler is not bound for
// calls nothing and is still CM_OK.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReactorDispatch,
    ::testing::Values(DispatchCase{"read_keeps", R, RD, 0, 0, CM_OK, 1, 0, 0, true},
                      DispatchCase{"read_would_block", R, RD, -2, 0, CM_ERROR_WOULD_BLOCK, 1, 0, 0, true},
                      DispatchCase{"read_removes", R, RD, 1, 0, CM_ERROR_FAILURE, 1, 0, 1, false},
                      DispatchCase{"read_fail_skips_output", R | W, RD | WR, -1, 0, CM_ERROR_FAILURE, 1, 0, 1, false},
                      DispatchCase{"both_run", R | W, RD | WR, 0, -2, CM_ERROR_WOULD_BLOCK, 1, 1, 0, true},
                      DispatchCase{"write", W, WR, 0, 0, CM_OK, 0, 1, 0, true},
                      DispatchCase{"connect_readable_gets_output", C, RD, 0, 0, CM_OK, 0, 1, 0, true},
                      DispatchCase{"close_mask", R | W, CL, 0, 0, CM_ERROR_FAILURE, 0, 0, 1, false},
                      DispatchCase{"unregistered_mask", R, WR, 0, 0, CM_OK, 0, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReactorBaseTest, HandlerThatRemovedItselfIsNotClosedAgain) {
  Handler h;
  // The handler unbinds itself and then also returns a removing result. The reactor has to notice
  // that the binding is gone, or OnClose would be called for a handler that has already left.
  h.onInput = [&] {
    reactor.RemoveHandler(&h, ACmEventHandler::ALL_EVENTS_MASK);
    return 1;
  };
  reactor.RegisterHandler(&h, ACmEventHandler::READ_MASK);
  EXPECT_EQ(reactor.ProcessHandleEvent(h.GetHandle(), RD, 0, 0, 0), CM_ERROR_FAILURE);
  EXPECT_EQ(h.closes, 0);
  Capture capture;
  EXPECT_EQ(reactor.ProcessHandleEvent(h.GetHandle(), RD, 0, 0, 0), CM_ERROR_NOT_FOUND);
  EXPECT_TRUE(capture.contains("CCmReactorBase::ProcessHandleEvent, handle not registed."));
  capture.clear();
  // The handle is just as unknown as in the call before and the result is the same; with
  // dropConnect set, the miss is merely not logged.
  EXPECT_EQ(reactor.ProcessHandleEvent(h.GetHandle(), RD, 0, 0, /*dropConnect=*/1), CM_ERROR_NOT_FOUND);
  EXPECT_EQ(capture.size(), 0u);
}

TEST_F(ReactorBaseTest, NotificationOfAnUnregisteredMaskIsSilent) {
  Capture capture;
  Handler h;
  reactor.RegisterHandler(&h, ACmEventHandler::READ_MASK);
  // The fourth argument tells a notification from a reported readiness. A notification can arrive
  // after the mask was dropped, so with 1 the mismatch goes unlogged, while the same call with 0
  // logs it. Both return CM_OK.
  EXPECT_EQ(reactor.ProcessHandleEvent(h.GetHandle(), W, 0, 1, 0), CM_OK);
  EXPECT_FALSE(capture.contains("mask not registed"));
  EXPECT_EQ(reactor.ProcessHandleEvent(h.GetHandle(), W, 0, 0, 0), CM_OK);
  EXPECT_TRUE(capture.contains("CCmReactorBase::ProcessHandleEvent, mask not registed."));
  // The fixture closes the reactor only in TearDown, after this handler is destroyed, so the
  // handler has to be unbound here.
  reactor.RemoveHandler(&h, ACmEventHandler::ALL_EVENTS_MASK);
}

TEST_F(ReactorBaseTest, EventsAreTakenFiveAtATime) {
  std::atomic<int> fired{0};
  // All 12 events are queued before the first turn. No loop runs in this test, so nothing takes
  // them until ProcessHandleEvent is called below.
  for (int i = 0; i < 12; ++i) reactor.PostEvent(new FnEvent([&] {
    ++fired;
    return CM_OK;
  }));
  std::vector<int> turns;
  while (reactor.GetPendingEventsCount() > 0) {
    const int before = fired;
    // EVENTQUEUE_MASK with CM_INVALID_HANDLE addresses the event queue instead of a registered
    // handle. One call takes at most five events, so 12 need three turns of 5, 5 and 2, and a long
    // queue cannot hold up the sockets and timers for its whole length.
    reactor.ProcessHandleEvent(CM_INVALID_HANDLE, ACmEventHandler::EVENTQUEUE_MASK, 0, 1, 0);
    turns.push_back(fired - before);
  }
  EXPECT_EQ(turns, (std::vector<int>{5, 5, 2}));
  // An empty queue is reported as CM_ERROR_NOT_FOUND, not as CM_OK.
  EXPECT_EQ(reactor.ProcessHandleEvent(CM_INVALID_HANDLE, ACmEventHandler::EVENTQUEUE_MASK, 0, 1, 0),
            CM_ERROR_NOT_FOUND);
}

TEST(ReactorLifecycleTest, ClosedOrUnopenedReactorRefuses) {
  Capture capture;
  CCmReactorSelect reactor;
  std::atomic<int> released{0};
  // PostEvent takes over the event even when it refuses it: released goes to 1 at once, and the
  // caller must not delete the event.
  EXPECT_EQ(reactor.PostEvent(new FnEvent(nullptr, &released)), CM_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(released, 1);
  struct Noop : ICmTimerHandler {
    void OnTimeout(const CCmTimeValue&, void*) override {}
  } noop;
  EXPECT_EQ(reactor.ScheduleTimer(&noop, nullptr, CCmTimeValue(1), 1), CM_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(reactor.Open(), CM_OK);
  EXPECT_EQ(reactor.ScheduleTimer(&noop, nullptr, CCmTimeValue(1), 1), CM_OK);
  // No loop runs here, so this event is still queued, and the timer still pending, when Close is
  // called.
  reactor.PostEvent(new FnEvent(nullptr, &released));
  reactor.Close();
  EXPECT_EQ(released, 2);  // pending events are released when the reactor closes
  EXPECT_EQ(reactor.ScheduleTimer(&noop, nullptr, CCmTimeValue(1), 1), CM_ERROR_NOT_INITIALIZED);
  EXPECT_TRUE(capture.contains("CCmReactorBase::ScheduleTimer, m_pTimerQueue not inited or closed."));
  // A timer's owner that outlives the reactor cancels after the close, as
  // every owner does at shutdown: reported, but not as a warning.
  EXPECT_EQ(reactor.CancelTimer(&noop), CM_ERROR_NOT_INITIALIZED);
  // Without this flag the level check would also pass when no CancelTimer record was logged at
  // all.
  bool cancelSeen = false;
  for (const dvologger::testing::Record& r : capture.records()) {
    if (r.text.find("CCmReactorBase::CancelTimer") == std::string::npos) continue;
    cancelSeen = true;
    EXPECT_GE(r.level, 4) << r.text;
  }
  EXPECT_TRUE(cancelSeen);
}

// The loop on a thread of its own.
class RunningReactor {
 public:
  // The thread starts in the constructor body, when every member already exists. opened_ turns 1
  // or -1 once Open has returned, so a failed Open ends the wait too, and after a successful one a
  // test can post at once.
  RunningReactor() {
    thread_ = std::thread([this] {
      opened_ = reactor.Open() == CM_OK ? 1 : -1;
      if (opened_ == 1) result_ = reactor.RunEventLoop();
      reactor.Close();
      // Set last: whoever sees done_ can rely on result_ being stored and the reactor being
      // closed.
      done_ = true;
    });
    EXPECT_TRUE(testkit::wait_until([&] { return opened_ != 0; }));
  }
  // Stops the loop and joins its thread before the reactor member is destroyed. Locals declared
  // after a RunningReactor go before this runs, so a test has to unbind such handlers itself while
  // the loop is still turning.
  ~RunningReactor() {
    reactor.StopEventLoop();
    thread_.join();
  }
  // Runs fn on the reactor's thread and waits for its result.
  CmResult Run(std::function<CmResult()> fn) { return reactor.SendEvent(new FnEvent(std::move(fn))); }
  CCmReactorSelect reactor;
  // Atomic because the loop's thread writes them while the test's thread polls.
  std::atomic<int> opened_{0};
  std::atomic<CmResult> result_{-1};
  std::atomic<bool> done_{false};

 private:
  std::thread thread_;
};

TEST(SelectReactorTest, StopEventLoopFromAnotherThreadEndsTheLoop) {
  auto r = std::make_unique<RunningReactor>();
  // The destructor calls StopEventLoop once more, so the call also has to be harmless on a loop
  // that has already ended.
  r->reactor.StopEventLoop();
  ASSERT_TRUE(testkit::wait_until([&] { return r->done_.load(); }));
  EXPECT_EQ(r->result_, CM_OK);
  EXPECT_EQ(r->reactor.PostEvent(new FnEvent(nullptr)), CM_ERROR_NOT_INITIALIZED);
}

TEST(SelectReactorTest, PostedEventWakesABlockedLoop) {
  RunningReactor r;
  // Zero stands for "not run yet"; the event replaces it with the id of the thread it runs on.
  std::atomic<uint32_t> ranOn{0};
  r.reactor.PostEvent(new FnEvent([&] {
    ranOn = CmGetThreadSelfId();
    return CM_OK;
  }));
  ASSERT_TRUE(testkit::wait_until([&] { return ranOn != 0; }));
  EXPECT_NE(ranOn.load(), CmGetThreadSelfId());
  // SendEvent hands back the callback's own value, not just a status. Later tests use this to
  // fetch counters from the loop's thread.
  EXPECT_EQ(r.Run([] { return 33; }), 33);
}

TEST(SelectReactorTest, SocketReadinessIsDispatched) {
  RunningReactor r;
  Handler h;
  std::atomic<int> inputs{0};
  // Reads until recv finds nothing more, since a byte left behind would keep the socket readable.
  h.onInput = [&] {
    char buf[16];
    while (::recv(h.fd, buf, sizeof(buf), 0) > 0) {
    }
    ++inputs;
    return 0;
  };
  // Registered from inside an event, so the change is made on the thread that also dispatches the
  // callbacks.
  ASSERT_EQ(r.Run([&] { return r.reactor.RegisterHandler(&h, ACmEventHandler::READ_MASK); }), CM_OK);
  ASSERT_EQ(::send(h.peer, "x", 1, 0), 1);
  ASSERT_TRUE(testkit::wait_until([&] { return inputs > 0; }));
  r.Run([&] { return r.reactor.RemoveHandler(&h, ACmEventHandler::ALL_EVENTS_MASK); });
}

// The kernel's watch set follows every change of a registration: a mask
// that gains WRITE_MASK is reported writable, one that loses it is not, and
// a handle reopened under its number while bound is watched again.
TEST(SelectReactorTest, TheWatchFollowsEachChangeOfARegistration) {
  RunningReactor r;
  Handler h;
  // The counter is a plain int changed on the loop's thread, so it is read there as well, through
  // Run, and travels back as the event's result.
  auto outputs = [&] { return r.Run([&] { return static_cast<CmResult>(h.outputs); }); };
  ASSERT_EQ(r.Run([&] { return r.reactor.RegisterHandler(&h, R); }), CM_OK);
  EXPECT_EQ(r.Run([&] { return r.reactor.RegisterHandler(&h, R | W); }), CM_ERROR_FOUND);
  // A fresh socket pair has room in its send buffer, so the socket is writable at once and nothing
  // needs to be sent.
  ASSERT_TRUE(testkit::wait_until([&] { return outputs() > 0; }));
  EXPECT_EQ(r.Run([&] { return r.reactor.RemoveHandler(&h, W); }), CM_ERROR_FOUND);
  // Every outputs() call needs the loop to handle an event. The socket is still writable, so if
  // WRITE_MASK were still watched, the count would move during the three calls.
  const CmResult after = outputs();
  for (int turn = 0; turn < 3; ++turn) EXPECT_EQ(outputs(), after);

  // A new socket under the same number; told again with the same mask.
  Handler other;
  // dup2 closes the old socket and puts the new one under the same number, which drops the
  // kernel's watch although the repository still holds the entry. Registering with the unchanged
  // mask must therefore renew the watch and not stop at "nothing changed".
  ASSERT_EQ(r.Run([&] {
    ::close(h.peer);
    ::dup2(other.fd, h.fd);
    // The peer moves along with its socket, and the -1 leaves one handler to close it.
    h.peer = other.peer;
    other.peer = -1;
    return r.reactor.RegisterHandler(&h, R);
  }), CM_OK);
  h.onInput = [&] {
    char buf[16];
    while (::recv(h.fd, buf, sizeof(buf), 0) > 0) {
    }
    return 0;
  };
  const int inputsBefore = r.Run([&] { return static_cast<CmResult>(h.inputs); });
  ASSERT_EQ(::send(h.peer, "x", 1, 0), 1);
  EXPECT_TRUE(
      testkit::wait_until([&] { return r.Run([&] { return static_cast<CmResult>(h.inputs); }) > inputsBefore; }));
  r.Run([&] { return r.reactor.RemoveHandler(&h, ACmEventHandler::ALL_EVENTS_MASK); });
}

// Two handles ready in one turn; the first dispatched puts a new socket under
// the other's number and binds it: to a new handler after removing the other,
// to a new handler over the other's entry, or to the other handler again.
// The readiness taken for the old socket is not the new one's: nothing is
// called for it while the new socket is idle.
TEST(SelectReactorTest, ReadinessOfARemovedHandleDoesNotReachItsSuccessor) {
  // The three ways in which the number can be bound again after its socket was replaced.
  enum class Rebind { kRemovedFirst, kOverTheEntry, kSameHandler };
  const std::pair<Rebind, const char*> cases[] = {{Rebind::kRemovedFirst, "removed first"},
                                                  {Rebind::kOverTheEntry, "bound over the entry"},
                                                  {Rebind::kSameHandler, "same handler again"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    const Rebind rebind = c.first;  // a plain variable: lambdas below capture it
    RunningReactor r;
    Handler a, b, successor;
    // Plain ints: once the handlers are bound, both are touched on the loop's thread alone, and
    // the test reads them through Run.
    int swaps = 0;
    int taken = 0;  // inputs that found data
    // Builds the same callback for either handler, because the order of dispatch is not fixed:
    // whichever runs first swaps out the other, and swaps keeps a second call from doing it again.
    auto takeOver = [&](Handler& self, Handler& other) {
      return [&] {
        char buf[16];
        while (::recv(self.fd, buf, sizeof(buf), 0) > 0) ++taken;
        if (swaps++ == 0) {
          // Must come before other.fd becomes -1, since the handler is found through its handle.
          if (rebind == Rebind::kRemovedFirst) r.reactor.RemoveHandler(&other, ACmEventHandler::ALL_EVENTS_MASK);
          ::dup2(successor.fd, other.fd);
          ::close(successor.fd);
          if (rebind == Rebind::kSameHandler) {
            // The new socket now belongs to the other handler under its old number, so the
            // successor must not close anything.
            successor.fd = -1;
            r.reactor.RegisterHandler(&other, R);
          } else {
            // The number changes owner. The other handler gets -1, or its destructor would close
            // the successor's socket.
            successor.fd = other.fd;
            other.fd = -1;
            r.reactor.RegisterHandler(&successor, R);
          }
        }
        return 0;
      };
    };
    a.onInput = takeOver(a, b);
    b.onInput = takeOver(b, a);
    // Both bytes are sent before anything is bound, so both sockets are readable from the first
    // moment they are watched.
    ASSERT_EQ(::send(a.peer, "x", 1, 0), 1);
    ASSERT_EQ(::send(b.peer, "x", 1, 0), 1);
    // Both are bound within one event, so the loop cannot take a turn between them and find just
    // one handle ready.
    ASSERT_EQ(r.Run([&] {
      const CmResult ra = r.reactor.RegisterHandler(&a, R);
      return ra != CM_OK ? ra : r.reactor.RegisterHandler(&b, R);
    }), CM_OK);
    ASSERT_TRUE(testkit::wait_until([&] { return r.Run([&] { return static_cast<CmResult>(swaps); }) > 0; }));
    // One more trip through the loop before counting, so that calls still due from the turn with
    // the swap have been made.
    r.Run([] { return CM_OK; });
    EXPECT_EQ(r.Run([&] { return static_cast<CmResult>(successor.inputs); }), 0);
    // Two handles were ready, yet one input is expected: the first handler's. The byte for the
    // other was lost with its old socket, so taken is 1 as well, although two bytes were sent.
    EXPECT_EQ(r.Run([&] { return static_cast<CmResult>(a.inputs + b.inputs); }), 1);
    EXPECT_EQ(r.Run([&] { return static_cast<CmResult>(taken); }), 1);
    r.Run([&] {
      // Whatever is still bound has to go before the handlers are destroyed. A handler that gave
      // up its number has fd -1 and is skipped; with kSameHandler the successor was not bound at
      // all.
      if (rebind != Rebind::kSameHandler) r.reactor.RemoveHandler(&successor, ACmEventHandler::ALL_EVENTS_MASK);
      if (a.fd >= 0) r.reactor.RemoveHandler(&a, ACmEventHandler::ALL_EVENTS_MASK);
      if (b.fd >= 0) r.reactor.RemoveHandler(&b, ACmEventHandler::ALL_EVENTS_MASK);
      return CM_OK;
    });
  }
}

TEST(SelectReactorTest, NotifyOfAnUnregisteredMaskDoesNothing) {
  Capture capture;
  RunningReactor r;
  Handler h;
  ASSERT_EQ(r.Run([&] { return r.reactor.RegisterHandler(&h, ACmEventHandler::READ_MASK); }), CM_OK);
  // CM_OK says only that the notification was sent. The two empty events below give the loop time
  // to handle it before the counts are checked.
  EXPECT_EQ(r.reactor.NotifyHandler(&h, ACmEventHandler::WRITE_MASK), CM_OK);
  r.Run([] { return CM_OK; });
  r.Run([] { return CM_OK; });
  EXPECT_EQ(h.outputs, 0);
  EXPECT_FALSE(capture.contains("mask not registed"));
  r.Run([&] { return r.reactor.RemoveHandler(&h, ACmEventHandler::ALL_EVENTS_MASK); });
}

TEST(SelectReactorTest, RefusedConnectTakesTheClosePath) {
  // A port nobody listens on: bind, learn the port, close.
  sockaddr_in closed{};
  // The port stays zero, so bind picks a free one and getsockname writes it back into this address
  // for the connect below.
  closed.sin_family = AF_INET;
  closed.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    socklen_t len = sizeof(closed);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&closed), sizeof(closed)), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&closed), &len), 0);
    ::close(probe);
  }

  // Counts OnOutput and OnClose separately, because a CONNECT_MASK handler learns of success
  // through the first and of refusal through the second. The counters are atomic as they change on
  // the loop's thread.
  struct Connector : ACmEventHandler {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    std::atomic<int> closes{0}, outputs{0};
    ~Connector() override { ::close(fd); }
    CM_HANDLE GetHandle() const override { return CmHandleOfFd(fd); }
    int OnOutput(CM_HANDLE) override {
      ++outputs;
      return 0;
    }
    int OnClose(CM_HANDLE, MASK) override {
      ++closes;
      return 0;
    }
  } conn;
  ASSERT_GE(conn.fd, 0);
  const int rc = ::connect(conn.fd, reinterpret_cast<sockaddr*>(&closed), sizeof(closed));
  // A non-blocking connect may report the refusal at once or leave it pending; either way the
  // reactor finds the error on the socket afterwards.
  ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
  // Declared after conn, so the loop is stopped and joined before the connector and its descriptor
  // go away.
  RunningReactor r;
  ASSERT_EQ(r.Run([&] { return r.reactor.RegisterHandler(&conn, ACmEventHandler::CONNECT_MASK); }), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return conn.closes == 1; }));
  EXPECT_EQ(conn.outputs, 0);
}

TEST(SelectReactorTest, TimersLimitTheWait) {
  RunningReactor r;
  struct Once : ICmTimerHandler {
    std::atomic<int> fired{0};
    void OnTimeout(const CCmTimeValue&, void*) override { ++fired; }
  } once;
  // Taken before the timer is scheduled, so the measured time can only be too long, not too short.
  const auto start = platform::Clock::real().steady_now();
  // 50000 microseconds, that is 50 ms, firing once; the check below leaves 5 ms for rounding. No
  // socket becomes ready here, so the timer has to end the loop's wait.
  ASSERT_EQ(r.Run([&] { return r.reactor.ScheduleTimer(&once, nullptr, CCmTimeValue(0, 50000), 1); }), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return once.fired == 1; }));
  EXPECT_GE(platform::Clock::real().steady_now() - start, std::chrono::milliseconds(45));
}

TEST(PipeTest, BufferSizes) {
  const struct {
    uint32_t asked;
    int want;
  } cases[] = {{100000, 65535}, {4096, 4096}};
  for (const auto& c : cases) {
    CCmPipe pipe;
    ASSERT_EQ(pipe.Open(c.asked), CM_OK);
    int rcv = 0;
    socklen_t len = sizeof(rcv);
    ::getsockopt(CmFdOfHandle(pipe.GetReadHandle()), SOL_SOCKET, SO_RCVBUF, &rcv, &len);
    EXPECT_GE(rcv, c.want);  // the kernel doubles what it is given
    // For 4096 the accepted range is 4096 to 12288, for 65535 it is 65535 to 135166. An uncut
    // request of 100000, doubled to 200000, would fall outside.
    EXPECT_LE(rcv, 2 * c.want + 4096);
    EXPECT_EQ(pipe.Close(), CM_OK);
    EXPECT_EQ(pipe.GetReadHandle(), CM_INVALID_HANDLE);
    EXPECT_EQ(pipe.GetWriteHandle(), CM_INVALID_HANDLE);
  }
}

// The pair has no address another process could connect to (a loopback
// listener would take whoever connects first as its read end, who could then
// swallow the wake-ups or inject records), its ends are each other's peers,
// and neither leaks into a child program.
TEST(PipeTest, ThePairIsPrivateToTheProcess) {
  CCmPipe pipe;
  ASSERT_EQ(pipe.Open(0xFFFF), CM_OK);
  for (CM_HANDLE h : {pipe.GetReadHandle(), pipe.GetWriteHandle()}) {
    const int fd = CmFdOfHandle(h);
    sockaddr_storage self{}, peer{};
    socklen_t selfLen = sizeof(self), peerLen = sizeof(peer);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen), 0);
    ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen), 0);
    EXPECT_EQ(self.ss_family, AF_UNIX);
    // For an unnamed AF_UNIX socket the kernel returns the family and no path, so a length of just
    // sa_family_t proves that there is no name to connect to.
    EXPECT_EQ(selfLen, sizeof(sa_family_t)) << "the end is bound to a name";
    EXPECT_EQ(peerLen, sizeof(sa_family_t)) << "the peer is bound to a name";
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  const int32_t record[2] = {42, 7};
  // MSG_NOSIGNAL turns a missing reader into an error return; otherwise SIGPIPE would end the
  // whole test program.
  ASSERT_EQ(::send(CmFdOfHandle(pipe.GetWriteHandle()), record, sizeof(record), MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof(record)));
  int32_t got[2] = {};
  ASSERT_EQ(::recv(CmFdOfHandle(pipe.GetReadHandle()), got, sizeof(got), 0), static_cast<ssize_t>(sizeof(got)));
  EXPECT_EQ(got[0], 42);
  EXPECT_EQ(got[1], 7);
}

TEST(NotifyPipeTest, ABrokenPipeIsRebuilt) {
  RunningReactor r;
  const CM_HANDLE before = r.reactor.GetNotifyReadHandle();
  // Break the pair from outside: the read end sees the peer gone.
  ASSERT_EQ(r.Run([&] {
    ::shutdown(CmFdOfHandle(before), SHUT_RD);
    return CM_OK;
  }), CM_OK);
  // A send that meets the broken pair still waits for its answer (it went
  // into the queue), and the reactor answers through a new pair.
  EXPECT_EQ(r.Run([] { return 5; }), 5);
  // Each check posts another event, which gives the loop a fresh reason to touch the broken pair
  // until the failure is counted. The counter is static, so it covers all pipes of the process.
  ASSERT_TRUE(testkit::wait_until([&] {
    r.reactor.PostEvent(new FnEvent(nullptr));
    return CCmReactorNotifyPipe::GetReceiveFailures() > 0;
  }));
  EXPECT_EQ(r.Run([] { return 6; }), 6);
}

}  // namespace
