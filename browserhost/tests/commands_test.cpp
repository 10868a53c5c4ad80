/*
 * Tests what each kind of command does to a browser's web view, window and observers. A command
 * normally goes through Execute on a ready browser and is then settled; where a component has to
 * be absent, it is dispatched straight to a pane that the test assembled. Results are read in
 * three places: the callbacks in the command's payload, the calls recorded by the scripted
 * runtime, and the lines in the debugger output, where an empty list means the command was
 * accepted or ignored without a report.
 */
#include "browserhost/tests/browser_test_support.h"
#include "browserhost/wrapper/basic/webview_pane.h"
#include "browserhost/wrapper/components/view_component.h"
#include "browserhost/wv2/action_handlers.h"

namespace browser_test {
namespace {

using wv2::MakeSharedWString;

// A command of any id and no payload.
class BareAction : public wv2::Wv2Action {
 public:
  explicit BareAction(std::int32_t id) : id_(id) {}
  std::int32_t GetId() override { return id_; }

 private:
  std::int32_t id_;
};

// A command of one type that names another id.
template <typename Base, int Id>
class Renumbered : public Base {
 public:
  using Base::Base;
  // Overrides the id while the object stays a Base, so a test can make the id and the type
  // disagree and see which of the two decides.
  std::int32_t GetId() override { return Id; }
};

// An observer type that no handler is written for, used to reach the failure path of registering
// and unregistering.
struct UnknownObserver {};

// A pane that holds only the components a test gives it.
class BarePane : public WebViewPane {
 public:
  // Takes ownership; the component goes into the list inherited from WebViewPane.
  void Add(std::unique_ptr<Component> component) { components_.push_back(std::move(component)); }
  // The remaining overrides are stubs that make the class concrete. The tests hand over components
  // directly and create no web view through this pane.
  int CreateWebView(std::shared_ptr<WebViewEnv>, std::shared_ptr<WebViewCreateOptions>) override { return -1; }
  void SetBounds(RECT) override {}
  int ClearComponents() override {
    DestroyComponents();
    return 0;
  }
  RECT GetBounds() const override { return RECT{0, 0, 0, 0}; }
};

// Starts each test with a ready browser, with the lines and calls of its creation already cleared.
class CommandTest : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    browser_ = MakeReady();
    // Leaves browser_ as the only reference on the test side, so resetting it in TearDown really
    // releases the browser.
    ready_->browsers.clear();
  }
  void TearDown() override {
    // Must come before the base TearDown, which pumps the release to its end and destroys the
    // parent. Otherwise the member would hold the browser until the fixture is destroyed.
    browser_.reset();
    BrowserTest::TearDown();
  }
  // Passing true executes the command during the call; Settle then delivers the completions it
  // started. Callbacks have therefore run when this returns, and may capture locals of the test by
  // reference.
  void Run(std::shared_ptr<wv2::Wv2Action> action) {
    browser_->Execute(std::move(action), true);
    Settle();
  }
  HWND Hwnd() { return browser_->GetBrowserWindow()->GetHwnd(); }

  std::shared_ptr<wv2::Browser> browser_;
};

// Walks through the mismatches between id and type. Ids 0 and 16 without a payload pass silently,
// whereas a null command is reported.
TEST_F(CommandTest, DispatchTable) {
  Run(std::make_shared<BareAction>(0));
  Run(std::make_shared<BareAction>(16));
  EXPECT_EQ(debug_.Take(), Lines{});
  Run(nullptr);
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: task\n"});
  // Id 7 on a load-URL object: the script handler does not know the type.
  Run(std::make_shared<Renumbered<wv2::LoadUrlAction, 7>>());
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: action\n"});
  // The script handler was chosen by id 7 but stopped at the type check, before it reached the
  // runtime.
  EXPECT_FALSE(Called("ExecuteScript()"));
  Run(std::make_shared<wv2::RegisterObserverAction<UnknownObserver>>());
  Run(std::make_shared<wv2::UnregisterObserverAction<UnknownObserver>>());
  EXPECT_EQ(debug_.Take(), (Lines{"cannot find action handler for register, CHECK failure: false\n",
                                  "cannot find action handler for unregister, CHECK failure: false\n"}));
  // The type decides: a zoom command that says 12 is still read as a zoom.
  int seen = -1;
  auto update = std::make_shared<evts::ZoomScaleUpdate>();
  update->callback = [&](int& percent, bool*) { seen = percent; };
  Run(std::make_shared<Renumbered<wv2::ZoomAction, 12>>(update));
  EXPECT_EQ(seen, 100);
  // An unknown id on a typed command does nothing and says nothing.
  Run(std::make_shared<Renumbered<wv2::ZoomAction, 99>>(update));
  EXPECT_EQ(debug_.Take(), Lines{});
}

// Each update command reads a value, offers it to the callback, and writes it back if the callback
// sets the flag. Four commands with two switches give 16 runs, which show that the flag decides
// and not whether the value differs.
TEST_F(CommandTest, UpdateProtocolWritesBackOnlyWhenFlagged) {
  struct Case {
    const char* name;
    // The two switches are independent: change alters the value, flag tells the command to write
    // it. Changed but unflagged must therefore write nothing.
    std::function<std::shared_ptr<wv2::Wv2Action>(bool flag, bool change)> make;
    std::string write_prefix;
  };
  const Case cases[] = {
      {"user agent",
       [](bool flag, bool change) {
         auto u = std::make_shared<evts::UserAgentUpdate>();
         // Captures by value, because the callback runs after this factory function has returned.
         u->callback = [=](wv2::SharedWString ua, bool* changed) {
           if (change) *ua += L" Probe/1";
           *changed = flag;
         };
         return std::make_shared<wv2::UserAgentAction>(u);
       },
       "put_UserAgent("},
      {"zoom",
       [](bool flag, bool change) {
         auto u = std::make_shared<evts::ZoomScaleUpdate>();
         u->callback = [=](int& percent, bool* changed) {
           if (change) percent = 150;
           *changed = flag;
         };
         return std::make_shared<wv2::ZoomAction>(u);
       },
       "put_ZoomFactor("},
      {"focus",
       [](bool flag, bool change) {
         auto u = std::make_shared<evts::FocusStateUpdate>();
         u->callback = [=](bool& focused, bool* changed) {
           if (change) focused = !focused;
           *changed = flag;
         };
         return std::make_shared<wv2::FocusAction>(u);
       },
       "MoveFocus("},
      {"context menus",
       [](bool flag, bool change) {
         auto u = std::make_shared<evts::WebViewSettingUpdate>();
         u->callback = [=](bool& enabled, bool* changed) {
           if (change) enabled = !enabled;
           *changed = flag;
         };
         return std::make_shared<wv2::SettingsAction>(u);
       },
       "put_AreDefaultContextMenusEnabled("},
  };
  // The flagged and changed run comes last for each command, so the runs before it start from a
  // value that has not been written.
  for (const auto& c : cases) {
    for (bool flag : {false, true}) {
      for (bool change : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (flag ? " flagged" : " unflagged") + (change ? " changed" : " kept"));
        runtime_.ClearCalls();
        Run(c.make(flag, change));
        int writes = 0;
        // Counts calls by prefix, since the written value differs from case to case.
        for (const auto& call : runtime_.Calls()) writes += call.rfind(c.write_prefix, 0) == 0 ? 1 : 0;
        // The focus write-back moves the focus only when it asks for it.
        const bool focus_off = std::string(c.name) == "focus" && !change;
        // For zoom, flagged and kept still writes once, with the same value. For focus the value
        // read is false, so flagged and kept asks for no focus and expects 0, while flagged and
        // changed expects 1.
        EXPECT_EQ(writes, flag && !focus_off ? 1 : 0);
        EXPECT_EQ(debug_.Take(), Lines{});
      }
    }
  }
}

// The runtime holds a factor and the callback sees a percentage: 1.25 arrives as 125, and the 150
// written back is stored as 1.5.
TEST_F(CommandTest, ZoomIsAWholePercentage) {
  // The newest controller is the one made for the browser in SetUp.
  auto& controller = *runtime_.Controllers().back().Get();
  controller.put_ZoomFactor(1.25);
  int seen = 0;
  auto update = std::make_shared<evts::ZoomScaleUpdate>();
  update->callback = [&](int& percent, bool* changed) {
    seen = percent;
    percent = 150;
    *changed = true;
  };
  Run(std::make_shared<wv2::ZoomAction>(update));
  EXPECT_EQ(seen, 125);
  double factor = 0;
  controller.get_ZoomFactor(&factor);
  EXPECT_DOUBLE_EQ(factor, 1.5);
  // Without a web view the view component gives 1.0.
  auto pane = std::make_shared<BarePane>();
  pane->Add(std::make_unique<ViewComponent>(nullptr));
  // Cleared so that the 125 of the first half cannot be taken for a new reading.
  seen = 0;
  wv2::DispatchAction(std::make_shared<wv2::ZoomAction>(update), pane, 0);
  EXPECT_EQ(seen, 100);
}

// Only the sign counts: 3 gives one GoForward and not three, -1 one GoBack, and 0 a reload. The
// complete call list is compared, so an extra call would fail as well.
TEST_F(CommandTest, HistoryStepsOnceWhateverTheSize) {
  const std::pair<int, const char*> cases[] = {{3, "GoForward()"}, {-1, "GoBack()"}, {0, "Reload()"}};
  for (const auto& [steps, call] : cases) {
    runtime_.ClearCalls();
    Run(std::make_shared<wv2::HistoryAction>(steps));
    EXPECT_EQ(runtime_.Calls(), std::vector<std::string>{call}) << steps;
  }
}

// Showing and hiding act on two things, the native window and the web view inside it, and both are
// checked.
TEST_F(CommandTest, ShowAndHide) {
  Run(std::make_shared<wv2::ShowAction>(true));
  EXPECT_TRUE(window::is_window_visible(Hwnd()));
  EXPECT_TRUE(Called("put_IsVisible(1)"));
  Run(std::make_shared<wv2::ShowAction>(false));
  EXPECT_FALSE(window::is_window_visible(Hwnd()));
  EXPECT_TRUE(Called("put_IsVisible(0)"));
  // A dead window: nothing changes at all.
  auto pane = std::make_shared<BarePane>();
  runtime_.ClearCalls();
  // This pane has no view component either, yet the only report is about the window: that check
  // comes first and ends the command.
  wv2::DispatchAction(std::make_shared<wv2::ShowAction>(true), pane, 0x7ffff0);
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: ::IsWindow(hwnd)\n"});
  // Hide without a view component: hidden first, then reported.
  window::show_window(Hwnd(), window::SW_SHOW);
  wv2::DispatchAction(std::make_shared<wv2::ShowAction>(false), pane, Hwnd());
  EXPECT_FALSE(window::is_window_visible(Hwnd()));
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: component\n"});
  // Neither dispatch reached the runtime, because the bare pane has no component to pass the
  // command on to.
  EXPECT_EQ(runtime_.Calls(), std::vector<std::string>{});
}

TEST_F(CommandTest, FocusReadsTheChildThatHoldsIt) {
  // Starts as true, so the false below proves that the callback ran.
  bool seen = true;
  auto update = std::make_shared<evts::FocusStateUpdate>();
  update->callback = [&](bool& focused, bool*) { seen = focused; };
  Run(std::make_shared<wv2::FocusAction>(update));
  EXPECT_FALSE(seen);
  // What the runtime gives a web view: a child of the window it was made in.
  window::Handle view = window::create_window_ex(0, "BrowserTestParent", window::WS_CHILD, 0, 0, 5, 5, Hwnd());
  window::set_focus(view);
  Run(std::make_shared<wv2::FocusAction>(update));
  EXPECT_TRUE(seen);
  // Moves the focus outside the browser window, after which the command must read false again.
  window::set_focus(parent_);
  Run(std::make_shared<wv2::FocusAction>(update));
  EXPECT_FALSE(seen);
  window::destroy_window(view);
}

TEST_F(CommandTest, ActiveUriAndItsMissingComponent) {
  runtime_.SetSource(u"http://127.0.0.1:9/page");
  std::wstring seen;
  auto request = std::make_shared<evts::ActiveViewUri>();
  // Turns a null text into a marker, so null, empty and not called at all can be told apart.
  request->callback = [&](wv2::SharedWString uri) { seen = uri ? *uri : L"<null>"; };
  Run(std::make_shared<wv2::ActiveUriAction>(request));
  EXPECT_EQ(seen, L"http://127.0.0.1:9/page");
  seen.clear();
  wv2::DispatchAction(std::make_shared<wv2::ActiveUriAction>(request), std::make_shared<BarePane>(), 0);
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: component\n"});
  // Still empty, so the callback was not even run with null.
  EXPECT_EQ(seen, L"");
}

// The id is the key of a lifecycle observer, not the record's address: a second record with id 7
// takes the place of the first, and a third one removes it.
TEST_F(CommandTest, LifecycleObserversAreKeptByIdAndReplacedSilently) {
  int created_a = 0, created_b = 0, new_window_a = 0, new_window_b = 0;
  // The records count into locals of the test through references, so those locals must outlive the
  // registration.
  auto make = [](int& created, int& new_window) {
    auto o = std::make_shared<evts::ObserverLifecycle>();
    o->id = 7;
    o->OnCreated = [&created] { ++created; };
    o->OnClosing = [] {};
    o->OnClosed = [] {};
    o->OnNewWindow = [&new_window](wv2::SharedWString) { ++new_window; };
    return o;
  };
  Run(std::make_shared<wv2::RegisterObserverAction<evts::ObserverLifecycle>>(make(created_a, new_window_a)));
  Run(std::make_shared<wv2::RegisterObserverAction<evts::ObserverLifecycle>>(make(created_b, new_window_b)));
  // The web view already exists, so each registration is answered with OnCreated, once for either
  // record.
  EXPECT_EQ(created_a, 1);
  EXPECT_EQ(created_b, 1);
  runtime_.FireNewWindowRequested(u"http://127.0.0.1:9/popup");
  Settle();
  // Only the replacement hears of the new window; the first record is no longer kept.
  EXPECT_EQ(new_window_a, 0);
  EXPECT_EQ(new_window_b, 1);
  // Another record with the same id removes it, without a call.
  int unused = 0;
  Run(std::make_shared<wv2::UnregisterObserverAction<evts::ObserverLifecycle>>(make(unused, unused)));
  runtime_.FireNewWindowRequested(u"http://127.0.0.1:9/popup");
  Settle();
  EXPECT_EQ(new_window_b, 1);
  // The record used as a key for removal is not called itself, neither on creation nor for the
  // later event.
  EXPECT_EQ(unused, 0);
  EXPECT_EQ(debug_.Take(), Lines{});
}

// Unlike the lifecycle observers, credential observers are matched by pointer. A copy with the
// same callbacks removes nothing; the registered object itself has to be passed.
TEST_F(CommandTest, CredentialObserverIsUnregisteredByIdentity) {
  int asked = 0;
  auto observer = std::make_shared<evts::ObserverCredential>();
  // The texts come by reference, so the observer answers by replacing the pointer. This one sets
  // only the user name.
  observer->OnCredentialRequested = [&](wv2::SharedWString& user, wv2::SharedWString&) {
    ++asked;
    user = MakeSharedWString(L"ann");
  };
  runtime_.SetSource(u"http://127.0.0.1:9/");
  Run(std::make_shared<wv2::RegisterObserverAction<evts::ObserverCredential>>(observer));
  Run(std::make_shared<wv2::UnregisterObserverAction<evts::ObserverCredential>>(
      std::make_shared<evts::ObserverCredential>(*observer)));  // equal, but not the same record
  auto request = runtime_.FireBasicAuthenticationRequested(u"http://127.0.0.1:9/secret");
  Settle();
  // The observer still answers after the attempt with the copy, and its name reached the request.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(request->user_name, u"ann");
  Run(std::make_shared<wv2::UnregisterObserverAction<evts::ObserverCredential>>(observer));
  runtime_.FireBasicAuthenticationRequested(u"http://127.0.0.1:9/secret");
  Settle();
  // Still 1 after the second request, so the removal by the same pointer worked.
  EXPECT_EQ(asked, 1);
}

// One record subscribes to three events, and the navigation id ties their calls together. Ending
// them needs no matching record: a fresh, empty one is enough.
TEST_F(CommandTest, NavigationObserversSubscribeAndAllThreeEnd) {
  std::vector<std::string> seen;
  auto observer = std::make_shared<evts::ObserverNavi>();
  observer->OnNavigationStarting = [&](std::uint64_t id, const wv2::SharedWString&) {
    seen.push_back("starting " + std::to_string(id));
  };
  observer->OnDOMContentLoaded = [&](std::uint64_t id, const wv2::SharedWString&) {
    seen.push_back("dom " + std::to_string(id));
  };
  observer->OnNavigationCompleted = [&](std::uint64_t id, std::int32_t status, const wv2::SharedWString&) {
    seen.push_back("completed " + std::to_string(id) + " " + std::to_string(status));
  };
  Run(std::make_shared<wv2::RegisterObserverAction<evts::ObserverNavi>>(observer));
  runtime_.FireNavigationStarting(4, u"http://127.0.0.1:9/");
  runtime_.FireDOMContentLoaded(4);
  // The observer is given the last argument as its status, hence "completed 4 200" and not the 0
  // before it.
  runtime_.FireNavigationCompleted(4, true, 0, 200);
  Settle();
  EXPECT_EQ(seen, (std::vector<std::string>{"starting 4", "dom 4", "completed 4 200"}));
  // Any navigation record ends all three; a script observer changes nothing.
  Run(std::make_shared<wv2::RegisterObserverAction<evts::ObserverJs>>(std::make_shared<evts::ObserverJs>()));
  Run(std::make_shared<wv2::UnregisterObserverAction<evts::ObserverNavi>>(std::make_shared<evts::ObserverNavi>()));
  seen.clear();
  runtime_.FireNavigationStarting(5, u"http://127.0.0.1:9/");
  runtime_.FireDOMContentLoaded(5);
  runtime_.FireNavigationCompleted(5, true, 0, 200);
  Settle();
  // All three events are fired again with id 5, so a single subscription left over would show up
  // here.
  EXPECT_EQ(seen, std::vector<std::string>{});
  EXPECT_EQ(debug_.Take(), Lines{});
}

TEST_F(CommandTest, CookiesReadAndDeleted) {
  webview2::testing::ScriptedCookie a;
  a.uri = u"http://127.0.0.1:9/";
  a.name = u"a";
  a.value = u"1";
  // A copy of the first cookie that differs in address and name, so a read for one address can
  // show that it leaves out the other.
  webview2::testing::ScriptedCookie b = a;
  b.uri = u"http://127.0.0.1:10/";
  b.name = u"b";
  runtime_.AddCookie(a);
  runtime_.AddCookie(b);
  std::vector<std::wstring> names;
  auto obtain = std::make_shared<evts::CookieObtain>();
  obtain->OnCookie = [&](wv2::SharedWString name, wv2::SharedWString, wv2::SharedWString, wv2::SharedWString,
                         double, bool, wv2::SharedWString, bool, bool) { names.push_back(*name); };
  // Reading runs the callback once per matching cookie. The address with port 9 yields a, and b on
  // port 10 is left out.
  Run(std::make_shared<wv2::GetCookiesAction>(MakeSharedWString(L"http://127.0.0.1:9/"), obtain));
  EXPECT_EQ(names, std::vector<std::wstring>{L"a"});
  // Without the scenario: reported, the record never called.
  names.clear();
  wv2::DispatchAction(std::make_shared<wv2::GetCookiesAction>(MakeSharedWString(L"http://127.0.0.1:9/"), obtain),
                      std::make_shared<BarePane>(), 0);
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: component\n"});
  EXPECT_EQ(names, std::vector<std::wstring>{});
  // An empty address deletes every cookie.
  Run(std::make_shared<wv2::DeleteCookiesAction>(MakeSharedWString(L""), std::make_shared<evts::CookieDelete>()));
  // Both cookies are gone, including b, which the read above did not return.
  EXPECT_TRUE(runtime_.Cookies().empty());
  EXPECT_EQ(debug_.Take(), Lines{});
}

// A payload can be missing in two ways: a null record, or a record whose std::function is empty.
// Calling an empty std::function throws, so handlers have to test for both.
TEST_F(CommandTest, NullPayloadsAndEmptyCallbacksDoNothing) {
  Run(std::make_shared<wv2::ZoomAction>(nullptr));
  Run(std::make_shared<wv2::ZoomAction>(std::make_shared<evts::ZoomScaleUpdate>()));
  Run(std::make_shared<wv2::UserAgentAction>(nullptr));
  Run(std::make_shared<wv2::FocusAction>(std::make_shared<evts::FocusStateUpdate>()));
  Run(std::make_shared<wv2::SettingsAction>(nullptr));
  Run(std::make_shared<wv2::ActiveUriAction>(std::make_shared<evts::ActiveViewUri>()));
  Run(std::make_shared<wv2::RegisterObserverAction<evts::ObserverLifecycle>>(nullptr));
  Run(std::make_shared<wv2::UnregisterObserverAction<evts::ObserverCredential>>(nullptr));
  Run(std::make_shared<wv2::GetCookiesAction>(nullptr, nullptr));
  // A null address must not be treated like a request to delete everything; the check for
  // ClearCookies below covers this.
  Run(std::make_shared<wv2::DeleteCookiesAction>(nullptr, nullptr));
  Run(std::make_shared<wv2::RunScriptAction>(nullptr, nullptr));
  Run(std::make_shared<wv2::LoadUrlAction>());
  EXPECT_EQ(debug_.Take(), Lines{});
  // Reading from the runtime is allowed here. What is ruled out is a call that begins with put_,
  // which would write a value nobody supplied.
  for (const auto& call : runtime_.Calls()) {
    EXPECT_EQ(call.rfind("put_", 0), std::string::npos) << call;
    EXPECT_NE(call, "ClearCookies()");
  }
}

// The same text is given to both kinds of load command, so the recorded call shows whether it was
// taken as an address or as a document.
TEST_F(CommandTest, LoadCommandsOneTextAsAddressOrDocument) {
  const auto text = MakeSharedWString(L"http://127.0.0.1:9/a");
  Run(std::make_shared<wv2::LoadUrlAction>(text, wv2::HeaderMap{}, std::make_shared<evts::Navigation>()));
  Run(std::make_shared<wv2::LoadHtmlAction>(text, wv2::HeaderMap{}, std::make_shared<evts::Navigation>()));
  // The type decides: an address command that says 5 still loads an address.
  Run(std::make_shared<Renumbered<wv2::LoadUrlAction, 5>>(text, wv2::HeaderMap{},
                                                         std::make_shared<evts::Navigation>()));
  // The first and the third command navigate, which makes two; only the document command passes
  // the text as content, which makes one.
  EXPECT_EQ(CountCalls("Navigate(http://127.0.0.1:9/a)"), 2);
  EXPECT_EQ(CountCalls("NavigateToString(http://127.0.0.1:9/a)"), 1);
  EXPECT_EQ(debug_.Take(), Lines{});
}

// A load command carries its own record for its navigation, separate from registered observers; no
// observer is registered in this test.
TEST_F(CommandTest, NavigationReportsToTheCommandsOwnRecord) {
  std::vector<std::string> seen;
  auto navigation = std::make_shared<evts::Navigation>();
  navigation->OnStarting = [&](wv2::SharedWString) { seen.push_back("starting"); };
  navigation->OnCompleted = [&](std::int32_t status, wv2::SharedWString) {
    seen.push_back("completed " + std::to_string(status));
  };
  Run(std::make_shared<wv2::LoadUrlAction>(MakeSharedWString(L"http://127.0.0.1:9/b"), wv2::HeaderMap{},
                                           navigation));
  // The events are scripted by hand after the command has run. Both use id 11, so they belong to
  // one navigation.
  runtime_.FireNavigationStarting(11, u"http://127.0.0.1:9/b");
  runtime_.FireNavigationCompleted(11, true, 0, 200);
  Settle();
  EXPECT_EQ(seen, (std::vector<std::string>{"starting", "completed 200"}));
}

TEST_F(CommandTest, ScriptResultReachesItsRecord) {
  // Queued before the command runs, so that the result is there when the script's completion is
  // due.
  runtime_.QueueScriptResult(S_OK, S_OK, std::u16string(u"{\"a\":1}"));
  int calls = 0;
  std::string result;
  auto complete = std::make_shared<evts::ScriptComplete>();
  complete->OnComplete = [&](std::int32_t code, std::shared_ptr<std::string> text) {
    // Counted, because a completion delivered twice would otherwise go unnoticed.
    ++calls;
    EXPECT_EQ(code, 0);
    result = text ? *text : "<null>";
    return 0;
  };
  Run(std::make_shared<wv2::RunScriptAction>(MakeSharedWString(L"1+1"), complete));
  Settle();
  EXPECT_EQ(calls, 1);
  // Looks for the key inside the text instead of comparing the whole, so the test does not fix how
  // the result is wrapped.
  EXPECT_NE(result.find("\"a\""), std::string::npos) << result;
  EXPECT_TRUE(Called("ExecuteScript(1+1)"));
}

}  // namespace
}  // namespace browser_test
