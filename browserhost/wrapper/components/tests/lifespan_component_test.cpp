/*
 * These tests follow a LifespanComponent from construction to destruction by what its observers
 * write into a log. Construction queues a created step, a new-window request queues a task, and
 * RunTasks runs what is queued, so each test decides when deferred work happens. Destruction tells
 * the observers directly, without a task. Several tests drop the component or the controller early
 * to check what queued work does then.
 */
#include "browserhost/wrapper/components/lifespan_component.h"

#include <gtest/gtest.h>

#include "browserhost/wrapper/basic/event_listener.h"
#include "browserhost/wrapper/components/tests/components_test_support.h"
#include "platform/text.h"

namespace {

using components_test::ComponentTest;
using LifespanTest = ComponentTest;

// An observer that writes "<id>:<event>" lines into a shared log.
std::shared_ptr<evts::ObserverLifecycle> LifecycleRecorder(
    int id, std::vector<std::string>* log, const webview2::testing::ScriptedRuntime* runtime = nullptr) {
  auto observer = std::make_shared<evts::ObserverLifecycle>();
  observer->id = id;
  std::string p = std::to_string(id) + ":";
  // Evaluated when an event arrives, not when the observer is built: it searches the calls
  // recorded so far for one beginning with Controller.Close. Without a runtime the suffix is
  // empty, which keeps the log lines of the other tests short.
  auto closed = [runtime] {
    if (runtime == nullptr) return std::string();
    auto calls = runtime->Calls();
    for (auto& call : calls)
      if (call.rfind("Controller.Close", 0) == 0) return std::string(" after close");
    return std::string(" before close");
  };
  observer->OnCreated = [log, p] { log->push_back(p + "created"); };
  observer->OnClosing = [log, p, closed] { log->push_back(p + "closing" + closed()); };
  observer->OnClosed = [log, p, closed] { log->push_back(p + "closed" + closed()); };
  observer->OnNewWindow = [log, p](wv2::SharedWString uri) {
    // A null URI is written as (null), so it cannot be mistaken for an empty one.
    log->push_back(p + "window " + (uri ? platform::text::wide_to_utf8_replacing(*uri) : "(null)"));
  };
  return observer;
}

TEST_F(LifespanTest, ObserversAreToldInIdOrderThroughTheWholeLife) {
  std::vector<std::string> log;
  auto lifespan = std::make_unique<LifespanComponent>(controller_);
  // Registered as 5 then 2, so that id order and registration order differ and the log can show
  // which is used.
  lifespan->SetLifecycleObserver(5, LifecycleRecorder(5, &log, &runtime_));
  lifespan->SetLifecycleObserver(2, LifecycleRecorder(2, &log, &runtime_));
  EXPECT_EQ(log, (std::vector<std::string>{"5:created", "2:created"})) << "at registration";
  log.clear();
  // Each observer hears created twice: alone when it registers, and again in id order from this
  // queued step.
  EXPECT_EQ(RunTasks(), 1);  // the created step
  EXPECT_EQ(log, (std::vector<std::string>{"2:created", "5:created"}));
  EXPECT_EQ(runtime_.Subscribers("NewWindowRequested"), 1);

  log.clear();
  auto request = runtime_.FireNewWindowRequested(u"https://example.test/popup?\u00e9");
  // The request is marked handled inside the event itself, but completed only after the task has
  // told the observers.
  EXPECT_TRUE(request->handled);
  EXPECT_TRUE(log.empty()) << "observers are told from a task";
  EXPECT_FALSE(request->completed);
  RunTasks();
  EXPECT_EQ(log, (std::vector<std::string>{"2:window https://example.test/popup?\u00e9",
                                           "5:window https://example.test/popup?\u00e9"}));
  EXPECT_TRUE(request->completed);

  log.clear();
  std::weak_ptr<WebViewController> weak = controller_;
  // Dropping the fixture's reference leaves the component as the last owner. Its destruction then
  // closes the controller between the closing and closed notices, which the suffixes prove.
  controller_.reset();
  lifespan.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"2:closing before close", "5:closing before close",
                                           "2:closed after close", "5:closed after close"}));
  EXPECT_TRUE(weak.expired()) << "the lifespan held the last reference";
  EXPECT_EQ(runtime_.Subscribers("NewWindowRequested"), 0);
}

TEST_F(LifespanTest, ReplacingAndRemovingObservers) {
  std::vector<std::string> first, second;
  LifespanComponent lifespan(controller_);
  // Running the created step before anyone registers means each observer logs created once only.
  RunTasks();
  lifespan.SetLifecycleObserver(1, LifecycleRecorder(1, &first));
  lifespan.SetLifecycleObserver(1, LifecycleRecorder(1, &second));
  lifespan.SetLifecycleObserver(3, LifecycleRecorder(3, &second));
  lifespan.RemoveLifecycleObserver(3);
  runtime_.FireNewWindowRequested(u"about:blank");
  RunTasks();
  // The replaced observer hears nothing after its registration, and observer 3, removed before the
  // request, gets no window line.
  EXPECT_EQ(first, std::vector<std::string>{"1:created"});
  EXPECT_EQ(second, (std::vector<std::string>{"1:created", "3:created", "1:window about:blank"}));
}

TEST_F(LifespanTest, AHundredNewWindowsOpenNoWindowAndReachEachObserver) {
  std::vector<std::string> log;
  LifespanComponent lifespan(controller_);
  RunTasks();
  lifespan.SetLifecycleObserver(7, LifecycleRecorder(7, &log));
  // Drops the created line from registration, so that 100 requests to one observer give exactly
  // 100 lines.
  log.clear();
  std::vector<std::shared_ptr<webview2::testing::NewWindowRequest>> requests;
  // The requests are kept so that their flags can be read after the tasks have run.
  for (int i = 0; i < 100; ++i) requests.push_back(runtime_.FireNewWindowRequested(u"https://a.test/" + std::u16string(1, u'a' + i % 26)));
  RunTasks();
  EXPECT_EQ(log.size(), 100u);
  for (auto& r : requests) EXPECT_TRUE(r->handled && r->completed);
}

TEST_F(LifespanTest, TasksOutlivingTheComponentDoNothing) {
  std::vector<std::string> log;
  auto lifespan = std::make_unique<LifespanComponent>(controller_);
  lifespan->SetLifecycleObserver(1, LifecycleRecorder(1, &log));
  RunTasks();
  auto request = runtime_.FireNewWindowRequested(u"https://late.test/");
  // The created step has already run, so the one queued task belongs to the new-window request.
  ASSERT_EQ(tasks_.size(), 1u);
  lifespan.reset();
  // A created step queued by a second component, also left behind.
  auto second = std::make_unique<LifespanComponent>(controller_);
  second->SetLifecycleObserver(9, LifecycleRecorder(9, &log));
  second.reset();
  // Clears the lines written directly by registration and destruction; whatever appears after this
  // could only come from a leftover task.
  log.clear();
  RunTasks();
  EXPECT_TRUE(log.empty());
  // The task gives up without completing the request, yet the deferral must still be released.
  EXPECT_FALSE(request->completed);
  EXPECT_TRUE(request->deferral_released);
}

TEST_F(LifespanTest, WithoutCoreViewTheCreatedStepTellsObserversAndFails) {
  std::vector<std::string> log;
  com::ComPtr<ICoreWebView2Controller> runtime;
  controller_->Inspect(ICoreWebView2Controller::kIid, reinterpret_cast<void**>(runtime.GetAddressOf()));
  // Closing the runtime controller beneath the wrapper takes the core view away while controller_
  // itself stays valid.
  runtime->Close();
  LifespanComponent lifespan(controller_);
  lifespan.SetLifecycleObserver(1, LifecycleRecorder(1, &log));
  ASSERT_EQ(tasks_.size(), 1u);
  // The task is called by hand because its return value, -1, is what is being checked. The
  // observer is told of creation even so.
  EXPECT_EQ(tasks_.front()(), -1);
  EXPECT_EQ(log, (std::vector<std::string>{"1:created", "1:created"}));
}

TEST_F(LifespanTest, OwnsTheListenerRegistryUntilItEnds) {
  auto lifespan = std::make_unique<LifespanComponent>(controller_);
  // Only a weak reference is kept, and the lock below is a temporary, so the test does not prolong
  // the registry's life.
  std::weak_ptr<EventListenerMgr> registry = lifespan->GetListenerMgr();
  auto listener = std::make_shared<EventListener>(nullptr);
  registry.lock()->Register(listener);
  std::weak_ptr<EventListener> weak_listener = listener;
  listener.reset();
  EXPECT_FALSE(weak_listener.expired());
  lifespan.reset();
  EXPECT_TRUE(weak_listener.expired());
  EXPECT_TRUE(registry.expired());
}

}  // namespace
