/*
 * These tests cover the monitor, cookie and authentication scenarios over the scripted runtime.
 * Navigation callbacks run while an event is being fired, cookie results arrive when the runtime
 * is pumped, and credentials are given from a task that RunTasks runs. A test therefore often
 * checks once before that step and once after it. Each scenario is also tried with missing pieces:
 * an absent interface, an empty or null callback, or an owner already destroyed.
 */
#include <gtest/gtest.h>

#include "browserhost/wrapper/components/scenario_authentication.h"
#include "browserhost/wrapper/components/scenario_cookie_management.h"
#include "browserhost/wrapper/components/scenario_monitor_events.h"
#include "browserhost/wrapper/components/tests/components_test_support.h"
#include "hostlibs/com/com_ptr.h"
#include "platform/text.h"

namespace {

using components_test::ComponentTest;
using ScenarioTest = ComponentTest;
using webview2::testing::ScriptedCookie;

// Keeps a null text, shown as (null), apart from an empty one, which the cookie and navigation
// checks would otherwise confuse.
std::string U8(const wv2::SharedWString& text) { return text ? platform::text::wide_to_utf8_replacing(*text) : "(null)"; }

TEST(ScenarioMonitorEventsStatus, FollowsSuccessThenWebErrorThenHttpStatus) {
  struct Case {
    bool success;
    std::int32_t web_error;
    std::int32_t http;
    std::int32_t expected;
  };
  // The last row has success together with error 9 and must still give 204, so success is looked
  // at before the error. The fourth has both an error and an HTTP status, and the error wins.
  const Case cases[] = {{true, 0, 200, 200}, {false, 0, 404, 404}, {false, 12, 0, 12}, {false, 12, 404, 12},
                        {true, 9, 204, 204}};
  for (const Case& c : cases)
    EXPECT_EQ(ScenarioMonitorEvents::CompletionStatus(c.success, c.web_error, c.http), c.expected)
        << c.success << " " << c.web_error << " " << c.http;
}

TEST_F(ScenarioTest, NavigationEventsReachTheCallbacksWithOneId) {
  // Declared before the monitor and so destroyed after it, since the callbacks hold a reference to
  // it.
  std::vector<std::string> log;
  ScenarioMonitorEvents monitor(controller_);
  monitor.AddNavigationStarting(
      [&](std::uint64_t id, const wv2::SharedWString& uri) { log.push_back("start " + std::to_string(id) + " " + U8(uri)); });
  monitor.AddDOMContentLoaded(
      [&](std::uint64_t id, const wv2::SharedWString& uri) { log.push_back("dom " + std::to_string(id) + " " + U8(uri)); });
  monitor.AddNavigationCompleted([&](std::uint64_t id, std::int32_t status, const wv2::SharedWString& uri) {
    log.push_back("done " + std::to_string(id) + " " + std::to_string(status) + " " + U8(uri));
  });
  runtime_.FireNavigationStarting(7, u"http://127.0.0.1:1/p\U0001F600");
  // The starting event carries its own URI, while the two later ones report the view's source, so
  // the source has to be set before they fire.
  runtime_.SetSource(u"http://127.0.0.1:1/p\U0001F600");
  runtime_.FireDOMContentLoaded(7);
  // Not a success but error 0, so the reported status falls through to HTTP 404.
  runtime_.FireNavigationCompleted(7, false, 0, 404);
  EXPECT_EQ(log, (std::vector<std::string>{"start 7 http://127.0.0.1:1/p\U0001F600", "dom 7 http://127.0.0.1:1/p\U0001F600",
                                           "done 7 404 http://127.0.0.1:1/p\U0001F600"}));
}

TEST_F(ScenarioTest, WithoutTheSecondCompletionFormTheHttpStatusIsZero) {
  runtime_.RemoveInterface(ICoreWebView2NavigationCompletedEventArgs2::kIid);
  // Starts at -1 so that a final 0 proves the callback ran.
  std::int32_t seen = -1;
  ScenarioMonitorEvents monitor(controller_);
  monitor.AddNavigationCompleted([&](std::uint64_t, std::int32_t status, const wv2::SharedWString&) { seen = status; });
  runtime_.FireNavigationCompleted(1, true, 0, 200);
  EXPECT_EQ(seen, 0);
}

// A second add used to end the subscription (or leave one that could not be
// removed), and teardown removed nothing, so callbacks fired afterwards.
TEST_F(ScenarioTest, SecondAddReplacesAndTeardownEndsEverySubscription) {
  std::vector<std::string> log;
  {
    ScenarioMonitorEvents monitor(controller_);
    for (const char* who : {"first", "second"}) {
      // The lambdas copy this string, because the loop variable is gone by the time an event
      // fires.
      std::string name = who;
      monitor.AddNavigationStarting([&log, name](std::uint64_t, const wv2::SharedWString&) { log.push_back(name + " start"); });
      monitor.AddDOMContentLoaded([&log, name](std::uint64_t, const wv2::SharedWString&) { log.push_back(name + " dom"); });
      monitor.AddNavigationCompleted(
          [&log, name](std::uint64_t, std::int32_t, const wv2::SharedWString&) { log.push_back(name + " done"); });
    }
    for (const char* event : {"NavigationStarting", "DOMContentLoaded", "NavigationCompleted"})
      EXPECT_EQ(runtime_.Subscribers(event), 1) << event;
    runtime_.FireNavigationStarting(1, u"https://a.test/");
    runtime_.FireDOMContentLoaded(1);
    runtime_.FireNavigationCompleted(1, true, 0, 200);
    EXPECT_EQ(log, (std::vector<std::string>{"second start", "second dom", "second done"}));

    // Id 6 is no event id, and SourceChanged is one but was never added here. Neither has a token,
    // so both calls must leave the live subscriptions as they are.
    monitor.RemoveHandler(6);
    monitor.RemoveHandler(ScenarioMonitorEvents::kSourceChanged);
    EXPECT_EQ(runtime_.Subscribers("NavigationStarting"), 1);
    monitor.RemoveHandler(ScenarioMonitorEvents::kDOMContentLoaded);
    EXPECT_EQ(runtime_.Subscribers("DOMContentLoaded"), 0);
  }
  for (const char* event : {"NavigationStarting", "DOMContentLoaded", "NavigationCompleted"})
    EXPECT_EQ(runtime_.Subscribers(event), 0) << event;
  log.clear();
  // With the monitor destroyed, a handler left behind would still write to the log here.
  runtime_.FireNavigationStarting(2, u"https://a.test/");
  runtime_.FireNavigationCompleted(2, true, 0, 200);
  EXPECT_TRUE(log.empty());
}

TEST_F(ScenarioTest, CookiesOfAUriInTheRuntimeOrderWithEveryAttribute) {
  const std::u16string kUri = u"https://c.test/";
  runtime_.AddCookie({kUri, u"a", u"1", u".c.test", u"/", 1700000000.5, true, 2, true, false});
  // A cookie of another URI placed between the wanted ones shows that filtering keeps the order of
  // the rest. It is also the one that must survive the clearing by URI below.
  runtime_.AddCookie({u"https://other.test/", u"x", u"9", u"other.test", u"/", -1, false, 0, false, true});
  runtime_.AddCookie({kUri, u"b", u"\xD800", u"c.test", u"/p", -1, false, 1, false, true});
  // The same-site values 2, 1 and 7 cover Strict, Lax and a number outside the known ones, which
  // is reported as an empty text.
  runtime_.AddCookie({kUri, u"c", u"3", u"c.test", u"/", -1, false, 7, false, true});
  std::vector<std::string> seen;
  auto record = std::make_shared<evts::CookieObtain>();
  record->OnCookie = [&](wv2::SharedWString name, wv2::SharedWString value, wv2::SharedWString domain,
                         wv2::SharedWString path, double expires, bool http_only, wv2::SharedWString same_site,
                         bool secure, bool session) {
    // std::to_string prints a double with six decimals, hence 1700000000.500000 and -1.000000 in
    // the expected lines.
    seen.push_back(U8(name) + "=" + U8(value) + ";" + U8(domain) + ";" + U8(path) + ";" + std::to_string(expires) +
                   ";" + std::to_string(http_only) + ";" + U8(same_site) + ";" + std::to_string(secure) + ";" +
                   std::to_string(session));
  };
  ScenarioCookieManagement cookies(controller_);
  cookies.get_Cookies(L"https://c.test/", record);
  EXPECT_TRUE(seen.empty()) << "results come with the runtime's completion";
  runtime_.Pump();
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1;.c.test;/;1700000000.500000;1;Strict;1;0",
                                            "b=;c.test;/p;-1.000000;0;Lax;0;1",  // invalid UTF-16 reads as empty
                                            "c=3;c.test;/;-1.000000;0;;0;1"}));

  // An observer with no OnCookie set and a null observer are both accepted. Nothing is compared;
  // the pump only has to get through both completions.
  auto empty = std::make_shared<evts::CookieObtain>();
  cookies.get_Cookies(L"https://c.test/", empty);
  cookies.get_Cookies(L"https://c.test/", nullptr);
  runtime_.Pump();

  // Clearing by URI is checked after a pump, whereas the empty URI further down must have emptied
  // the store by the time the call returns.
  cookies.clear_Cookies(L"https://c.test/");
  runtime_.Pump();
  ASSERT_EQ(runtime_.Cookies().size(), 1u);
  EXPECT_EQ(runtime_.Cookies()[0].name, u"x");
  cookies.clear_Cookies(L"");
  EXPECT_TRUE(runtime_.Cookies().empty());
}

TEST_F(ScenarioTest, AuthenticationAnswersOnlyTheTopLevelOrigins) {
  ScenarioAuthentication auth(controller_);
  int asked = 0;
  auto observer = std::make_shared<evts::ObserverCredential>();
  // The observer fills in both texts by reference. The counter shows whether it was consulted at
  // all, which the answer alone would not.
  observer->OnCredentialRequested = [&](wv2::SharedWString& user, wv2::SharedWString& password) {
    ++asked;
    user = wv2::MakeSharedWString(L"ann\U0001F600");
    password = wv2::MakeSharedWString(L"s3cret");
  };
  auth.SetCredentialObserver(observer);
  runtime_.SetSource(u"https://a.test/page");
  runtime_.FireNavigationStarting(3, u"https://B.test:443/start");  // under way
  // Same navigation id as the line above, but the redirect's target does not become an origin that
  // is answered.
  runtime_.FireNavigationStarting(3, u"https://c.test/elsewhere", true);  // its redirect

  struct Case {
    const char16_t* uri;
    bool answered;
  };
  // Answered are the origin of the current page, whatever its path, and the origin of the
  // navigation under way. The refused ones include the redirect target, a.test appearing only in a
  // query or as the front of a longer host name, the right host under another scheme, a URI with a
  // user part, and text that does not parse.
  const Case cases[] = {{u"https://a.test/other", true},       {u"https://b.test/", true},
                        {u"https://c.test/elsewhere", false},  {u"https://evil.test/?q=a.test", false},
                        {u"https://a.test.evil.test/", false}, {u"http://a.test/", false},
                        {u"https://user@evil.test/", false},   {u"not a uri", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::text::utf16_to_utf8(c.uri).value_or("?"));
    asked = 0;
    auto request = runtime_.FireBasicAuthenticationRequested(c.uri);
    RunTasks();
    if (c.answered) {
      EXPECT_EQ(asked, 1);
      EXPECT_TRUE(request->completed);
      EXPECT_EQ(request->user_name, u"ann\U0001F600");
      EXPECT_EQ(request->password, u"s3cret");
    } else {
      EXPECT_EQ(asked, 0);
      EXPECT_TRUE(request->cancelled);
      // A refusal must cancel without setting either credential, not even to an empty text.
      EXPECT_FALSE(request->user_name_set || request->password_set);
    }
  }
  // Completion of navigation 3 removes b.test from the accepted origins, so the request answered
  // in the table above is now cancelled.
  runtime_.FireNavigationCompleted(3, true, 0, 200);
  auto after = runtime_.FireBasicAuthenticationRequested(u"https://b.test/");
  RunTasks();
  EXPECT_TRUE(after->cancelled) << "the navigation is no longer under way";
}

TEST_F(ScenarioTest, AuthenticationWithoutOrWithAPartialObserver) {
  ScenarioAuthentication auth(controller_);
  runtime_.SetSource(u"http://127.0.0.1:8080/");
  auto request = runtime_.FireBasicAuthenticationRequested(u"http://127.0.0.1:8080/secret");
  EXPECT_TRUE(request->deferral_taken);
  EXPECT_FALSE(request->completed) << "answered from a task";
  RunTasks();
  EXPECT_TRUE(request->completed);
  // With no observer the request is still completed, with a name and password that are set but
  // empty, rather than cancelled.
  EXPECT_TRUE(request->user_name_set && request->password_set);
  EXPECT_EQ(request->user_name, u"");
  EXPECT_EQ(request->password, u"");

  auto observer = std::make_shared<evts::ObserverCredential>();
  observer->OnCredentialRequested = [](wv2::SharedWString& user, wv2::SharedWString&) {
    // Only the user name is filled in; the untouched password must reach the request as an empty
    // text.
    user = wv2::MakeSharedWString(L"bob");
  };
  auth.SetCredentialObserver(observer);
  // Clearing compares observers by identity, so passing a different object leaves the held one in
  // place and the next request still gets bob.
  auth.ClearCredentialObserver(std::make_shared<evts::ObserverCredential>());  // not the one held
  request = runtime_.FireBasicAuthenticationRequested(u"http://127.0.0.1:8080/secret");
  RunTasks();
  EXPECT_EQ(request->user_name, u"bob");
  EXPECT_EQ(request->password, u"");
  auth.ClearCredentialObserver(observer);
  EXPECT_EQ(auth.credential_observer(), nullptr);
}

TEST_F(ScenarioTest, AuthenticationTaskOutlivingItsScenarioDoesNothing) {
  int asked = 0;
  auto observer = std::make_shared<evts::ObserverCredential>();
  observer->OnCredentialRequested = [&](wv2::SharedWString&, wv2::SharedWString&) { ++asked; };
  auto auth = std::make_unique<ScenarioAuthentication>(controller_);
  auth->SetCredentialObserver(observer);
  runtime_.SetSource(u"https://a.test/");
  auto request = runtime_.FireBasicAuthenticationRequested(u"https://a.test/");
  // Destroyed after the event queued its task but before the task runs. The task must then ask
  // nobody and leave the request uncompleted, while still releasing the deferral.
  auth.reset();
  EXPECT_EQ(runtime_.Subscribers("BasicAuthenticationRequested"), 0);
  RunTasks();
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(request->completed);
  EXPECT_TRUE(request->deferral_released);
}

}  // namespace
