/*
 * Tests the navigation listener against a scripted runtime, which records calls and raises events
 * when told to. A test starts a navigation through a listener, fires starting, content and
 * completed events by navigation id, and compares the lines its Recorder collected. The listener
 * stays alive through the pane's registry until its navigation completes, so the tests also check
 * the registry, the event subscriptions and the request filters afterwards. The first two tests
 * cover the address comparison and the memo of ids and addresses on their own.
 */
#include "browserhost/wrapper/basic/navigation_event_listener.h"

#include <gtest/gtest.h>

#include "browserhost/wrapper/tests/listener_test_support.h"

namespace {

using listener_test::PaneFixture;
using Memo = NavigationEventListenerImpl::NavigationMemo;
using wv2::MakeSharedWString;

// What the client's navigation record received, one line per callback.
struct Recorder {
  std::vector<std::wstring> lines;
  // The callbacks hold a plain pointer to this Recorder, so it must outlive each event that can
  // still reach the record. They dereference the address, so a null one would crash the test.
  std::shared_ptr<evts::Navigation> Record() {
    auto record = std::make_shared<evts::Navigation>();
    record->OnStarting = [this](wv2::SharedWString uri) { lines.push_back(L"starting " + *uri); };
    record->OnDOMContentLoaded = [this](wv2::SharedWString uri) { lines.push_back(L"content " + *uri); };
    record->OnCompleted = [this](std::int32_t status, wv2::SharedWString uri) {
      lines.push_back(L"completed " + std::to_wstring(status) + L" " + *uri);
    };
    return record;
  }
};

// Builds the header map from literals, each name and value in a shared string of its own.
wv2::HeaderMap Headers(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> pairs) {
  wv2::HeaderMap map;
  for (const auto& [name, value] : pairs) map[MakeSharedWString(name)] = MakeSharedWString(value);
  return map;
}

TEST(UriComparison, IgnoresCaseAndAcceptsContainmentEitherWay) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    bool overlap;
  } cases[] = {
      {L"Example.TEST", L"https://example.test/x", true},
      {L"https://example.test/x", L"example.test", true},
      {L"https://a.test/", L"https://b.test/", false},
      {L"", L"https://a.test/", true},  // the empty text is in every text
      {L"ÄB", L"äb", false},             // only A to Z fold
  };
  for (const Case& c : cases)
    EXPECT_EQ(UrisOverlap(MakeSharedWString(c.a), MakeSharedWString(c.b)), c.overlap) << c.a << " / " << c.b;
  EXPECT_FALSE(UrisOverlap(nullptr, MakeSharedWString(L"a")));
  EXPECT_FALSE(UrisOverlap(MakeSharedWString(L"a"), nullptr));
}

TEST(NavigationMemo, RedirectsAddTheirAddressAndTheLastMatchWins) {
  Memo memo;
  memo.Record(7, MakeSharedWString(L"https://a.test/start"));
  memo.Record(7, MakeSharedWString(L"https://login.test/"));
  memo.Record(7, MakeSharedWString(L"https://a.test/start"));  // overlaps one listed: nothing added
  memo.Record(3, MakeSharedWString(L"https://a.test/other"));
  ASSERT_NE(memo.Find(7), nullptr);
  // Three records for id 7 leave two entries, the start page and the login page, because the third
  // repeats the first.
  ASSERT_EQ(memo.Find(7)->size(), 2u);
  EXPECT_EQ(*(*memo.Find(7))[1].uri, L"https://login.test/");
  // Ascending ids: 3 first, then 7, which replaces it.
  auto collected = memo.Collect(MakeSharedWString(L"a.test"));
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(*collected[0].uri, L"https://a.test/start");
  EXPECT_TRUE(memo.Collect(MakeSharedWString(L"nowhere.test")).empty());
  // The origin is the scheme and host without the path, even though the text asked about has no
  // scheme.
  EXPECT_EQ(memo.OwnOrigin(MakeSharedWString(L"a.test")), std::optional<std::wstring>(L"https://a.test"));
}

class NavigationListenerTest : public PaneFixture {};

// Follows one listener through its whole life: registered and subscribed after Navigate, three
// reports in event order, then gone.
TEST_F(NavigationListenerTest, ReportsItsNavigationInOrderThenLeavesTheRegistryAndEveryEvent) {
  Recorder recorder;
  std::weak_ptr<NavigationEventListener> weak;
  {
    // The block ends the test's own ownership. That the weak pointer is still good afterwards
    // shows the registry holds the listener.
    auto listener = NavigationEventListener::Create(pane_);
    weak = listener;
    listener->Navigate(MakeSharedWString(L"https://a.test/page"), false, {}, recorder.Record());
  }
  EXPECT_TRUE(Called("Navigate(https://a.test/page)"));
  EXPECT_EQ(Registered(), 1u);
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(runtime_.Subscribers("NavigationStarting"), 2);  // the monitor scenario's own is the other
  // The completion line names the view's source, not the address of the starting event, so the
  // source has to be set first.
  runtime_.SetSource(u"https://a.test/page");
  runtime_.FireNavigationStarting(4, u"https://a.test/page");
  runtime_.FireDOMContentLoaded(4);
  // The arguments are the navigation id, success, the web error and the HTTP status.
  runtime_.FireNavigationCompleted(4, true, 0, 200);
  EXPECT_EQ(recorder.lines, (std::vector<std::wstring>{L"starting https://a.test/page", L"content https://a.test/page",
                                                         L"completed 200 https://a.test/page"}));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(Registered(), 0u);
  // One subscriber is left, the monitor scenario's; the two events below had the listener as their
  // sole subscriber.
  EXPECT_EQ(runtime_.Subscribers("NavigationStarting"), 1);
  EXPECT_EQ(runtime_.Subscribers("DOMContentLoaded"), 0);
  EXPECT_EQ(runtime_.Subscribers("WebResourceResponseReceived"), 0);
  // A second completion of the same id finds nobody to report to, so the count stays at three.
  runtime_.FireNavigationCompleted(4, true, 0, 200);
  EXPECT_EQ(recorder.lines.size(), 3u);
}

// The web error is reported when the navigation failed and the error is not zero; otherwise the
// HTTP status is. So success with error 12 and HTTP 404 gives 404, failure with error 12 and HTTP
// 0 gives 12, and failure with error 0 and HTTP 404 gives 404.
TEST_F(NavigationListenerTest, CompletionStatusIsTheWebErrorWhenThereIsOneElseTheHttpStatus) {
  struct Case {
    bool success;
    std::int32_t web_error, http;
    std::int32_t status;
  } cases[] = {{true, 0, 200, 200}, {true, 12, 404, 404}, {false, 0, 404, 404}, {false, 12, 0, 12}, {false, 9, 500, 9}};
  // Incremented before use, so the five cases run as navigations 11 to 15 and no id is used twice.
  std::uint64_t id = 10;
  for (const Case& c : cases) {
    Recorder recorder;
    NavigationEventListener::Create(pane_)->Navigate(MakeSharedWString(L"s.test"), false, {}, recorder.Record());
    runtime_.SetSource(u"http://s.test/");
    runtime_.FireNavigationStarting(++id, u"http://s.test/");
    runtime_.FireNavigationCompleted(id, c.success, c.web_error, c.http);
    // No content event is fired here, so there is one starting line and one completed line.
    ASSERT_EQ(recorder.lines.size(), 2u);
    EXPECT_EQ(recorder.lines[1], L"completed " + std::to_wstring(c.status) + L" http://s.test/");
  }
  EXPECT_EQ(Registered(), 0u);
}

TEST_F(NavigationListenerTest, WithoutTheSecondCompletionFormTheHttpStatusReadsZero) {
  // With the interface that carries the HTTP status taken away, the 200 fired below cannot be
  // read.
  runtime_.RemoveInterface(ICoreWebView2NavigationCompletedEventArgs2::kIid);
  Recorder recorder;
  NavigationEventListener::Create(pane_)->Navigate(MakeSharedWString(L"s.test"), false, {}, recorder.Record());
  runtime_.FireNavigationStarting(1, u"http://s.test/");
  runtime_.FireNavigationCompleted(1, true, 0, 200);
  ASSERT_EQ(recorder.lines.size(), 2u);
  // Only the start of the line is compared, as this test sets no source for the rest of it.
  EXPECT_EQ(recorder.lines[1].rfind(L"completed 0 ", 0), 0u);
}

// A URL listener reports navigations whose address overlaps its target, while an HTML listener has
// no address to compare and takes the first navigation that comes. Here the HTML listener, though
// created second, reports navigation 1, and the URL listener waits for navigation 2.
TEST_F(NavigationListenerTest, ReportsOnlyNavigationsOfItsTargetAndAnHtmlListenerEveryLaterOne) {
  Recorder url, html;
  NavigationEventListener::Create(pane_)->Navigate(MakeSharedWString(L"Example.TEST"), false, {}, url.Record());
  NavigationEventListener::Create(pane_)->Navigate(MakeSharedWString(L"<p>hi</p>"), true, {}, html.Record());
  EXPECT_TRUE(Called("NavigateToString(<p>hi</p>)"));
  runtime_.SetSource(u"https://other.test/");
  runtime_.FireNavigationStarting(1, u"https://other.test/");
  runtime_.FireNavigationCompleted(1, true, 0, 200);  // ends the HTML listener, with its first address
  runtime_.SetSource(u"https://example.test/x");
  runtime_.FireNavigationStarting(2, u"https://example.test/x");
  runtime_.FireNavigationCompleted(2, true, 0, 200);
  EXPECT_EQ(html.lines, (std::vector<std::wstring>{L"starting https://other.test/", L"completed 200 https://other.test/"}));
  EXPECT_EQ(url.lines,
            (std::vector<std::wstring>{L"starting https://example.test/x", L"completed 200 https://example.test/x"}));
  EXPECT_EQ(Registered(), 0u);
}

TEST_F(NavigationListenerTest, ARedirectIsReportedAgainAndTheCompletionNamesTheSource) {
  Recorder recorder;
  NavigationEventListener::Create(pane_)->Navigate(MakeSharedWString(L"https://a.test/"), false, {},
                                                   recorder.Record());
  runtime_.FireNavigationStarting(5, u"https://a.test/");
  // The last argument marks the event as a redirect. It has the same id, so it is reported
  // although b.test does not overlap the target a.test.
  runtime_.FireNavigationStarting(5, u"https://b.test/landing", true);
  runtime_.SetSource(u"https://b.test/landing");
  runtime_.FireNavigationCompleted(5, true, 0, 200);
  EXPECT_EQ(recorder.lines, (std::vector<std::wstring>{L"starting https://a.test/", L"starting https://b.test/landing",
                                                         L"completed 200 https://b.test/landing"}));
}

TEST_F(NavigationListenerTest, RetriesWithHttpOnlyForARejectedTextThatLooksLikeAHost) {
  struct Case {
    const wchar_t* text;
    bool as_html;
    HRESULT first;
    const char* retry;  // nullptr: no retry
  } cases[] = {
      {L"example.test", false, E_INVALIDARG, "Navigate(http://example.test)"},
      {L"<b>x.y</b>", true, E_INVALIDARG, "Navigate(http://<b>x.y</b>)"},
      {L"no-dot", false, E_INVALIDARG, nullptr},
      {L"a b.test", false, E_INVALIDARG, nullptr},
      {L"example.test", false, E_FAIL, nullptr},
      {L"example.test", false, S_OK, nullptr},
  };
  for (const Case& c : cases) {
    runtime_.ClearCalls();
    runtime_.QueueNavigateResult(c.first);
    if (c.retry) runtime_.QueueNavigateResult(E_INVALIDARG);  // the retry is not retried
    NavigationEventListener::Create(pane_)->Navigate(MakeSharedWString(c.text), c.as_html, {}, nullptr);
    // The prefix covers NavigateToString as well as Navigate, so the first attempt of the HTML
    // case is counted too.
    auto navigations = CallsStartingWith("Navigate");
    ASSERT_EQ(navigations.size(), c.retry ? 2u : 1u) << testing::PrintToString(navigations);
    if (c.retry) {
      EXPECT_EQ(navigations[1], c.retry);
    }
  }
}

// Navigation 1 overlaps only b's target and navigation 2 only a's, so each is recorded by one
// listener. Completing navigation 2 ends a and leaves b registered.
TEST_F(NavigationListenerTest, TwoListenersKeepTheirOwnMemoAndSubscriptions) {
  Recorder a, b;
  NavigationEventListener::Create(pane_)->Navigate(MakeSharedWString(L"https://a.test/"), false, {}, a.Record());
  NavigationEventListener::Create(pane_)->Navigate(MakeSharedWString(L"https://b.test/"), false, {}, b.Record());
  EXPECT_EQ(Registered(), 2u);
  runtime_.FireNavigationStarting(1, u"https://b.test/");
  runtime_.FireNavigationStarting(2, u"https://a.test/");
  runtime_.SetSource(u"https://a.test/");
  runtime_.FireNavigationCompleted(2, true, 0, 200);
  EXPECT_EQ(a.lines, (std::vector<std::wstring>{L"starting https://a.test/", L"completed 200 https://a.test/"}));
  EXPECT_EQ(b.lines, (std::vector<std::wstring>{L"starting https://b.test/"}));
  EXPECT_EQ(Registered(), 1u);
}

// The command's headers may carry credentials, so they are added by origin and not by a loose text
// match. The origin is learnt from the navigation's own starting event; a request raised before
// that gets none.
TEST_F(NavigationListenerTest, HeadersGoOnlyToDocumentRequestsOfTheOwnNavigationsOrigin) {
  Recorder recorder;
  NavigationEventListener::Create(pane_)->Navigate(MakeSharedWString(L"x.test"), false,
                                                   Headers({{L"Authorization", L"Bearer t0k"}}), recorder.Record());
  // One filter that matches each address but only the document context.
  EXPECT_EQ(runtime_.Filters(), std::vector<std::string>{"*|1"});
  // Before the navigation is recorded nothing is its own.
  auto early = runtime_.FireWebResourceRequested(u"http://x.test/", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->headers.empty());
  runtime_.FireNavigationStarting(1, u"http://x.test/");
  struct Case {
    const char16_t* uri;
    bool gets_headers;
  } cases[] = {
      {u"http://x.test/", true},
      {u"http://X.TEST/deeper?q=1", true},
      {u"https://evil.test/?q=x.test", false},  // mentions the target, another origin
      {u"http://x.test.evil.test/", false},
      {u"https://x.test/", false},  // another scheme is another origin
  };
  for (const Case& c : cases) {
    auto request = runtime_.FireWebResourceRequested(c.uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
    ASSERT_TRUE(request);
    using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;
    const Pairs expected = c.gets_headers ? Pairs{{u"Authorization", u"Bearer t0k"}} : Pairs{};
    // The addresses in the table are plain ASCII, so narrowing them character by character is
    // enough for the failure message.
    EXPECT_EQ(request->headers, expected)
        << std::string(c.uri, c.uri + std::char_traits<char16_t>::length(c.uri));
  }
  // A redirect elsewhere is still the navigation's, but not its origin.
  runtime_.FireNavigationStarting(1, u"https://sso.test/login", true);
  EXPECT_TRUE(runtime_.FireWebResourceRequested(u"https://sso.test/login", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT)
                  ->headers.empty());
  // Other contexts are not raised at all.
  EXPECT_FALSE(runtime_.FireWebResourceRequested(u"http://x.test/a.png", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE));
  runtime_.FireNavigationCompleted(1, true, 0, 200);
  // Ended: filter and handler are gone.
  EXPECT_TRUE(runtime_.Filters().empty());
  // Checked before the next request is fired, so that its not being raised has a known cause.
  EXPECT_EQ(runtime_.Subscribers("WebResourceRequested"), 0);
  EXPECT_FALSE(runtime_.FireWebResourceRequested(u"http://x.test/", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT));
}

// Without a record there is nobody to report to, so the listener does not stay registered. The
// filter was added, as the call list shows, and is gone again when Navigate returns.
TEST_F(NavigationListenerTest, WithoutARecordNothingStaysBehindButTheNavigationStarts) {
  NavigationEventListener::Create(pane_)->Navigate(MakeSharedWString(L"https://a.test/"), false,
                                                   Headers({{L"X-Token", L"1"}}), nullptr);
  EXPECT_TRUE(Called("Navigate(https://a.test/)"));
  EXPECT_TRUE(Called("AddWebResourceRequestedFilter(*|1)"));
  EXPECT_EQ(Registered(), 0u);
  EXPECT_TRUE(runtime_.Filters().empty());
  EXPECT_EQ(runtime_.Subscribers("WebResourceRequested"), 0);
  EXPECT_EQ(runtime_.Subscribers("DOMContentLoaded"), 0);
}

// The request object handed to the runtime carries address, method and body but no headers. These
// are added when the runtime raises the document request, by the same path as in a plain
// navigation, so that the origin rule applies here too.
TEST_F(NavigationListenerTest, NavigatesWithARequestCarryingTheBodyAndNoHeaderText) {
  Recorder recorder;
  NavigationEventListener::Create(pane_)->NavigateWithRequest(
      MakeSharedWString(L"https://a.test/form"), MakeSharedWString(L"POST"), std::make_shared<std::string>("k=v&x=1"),
      Headers({{L"X-Token", L"abc"}}), recorder.Record());
  EXPECT_TRUE(Called("CreateWebResourceRequest(https://a.test/form, POST, headers=(null))"));
  EXPECT_TRUE(Called("NavigateWithWebResourceRequest(https://a.test/form, POST, body=k=v&x=1)"));
  EXPECT_TRUE(runtime_.NavigatedRequest()->headers.empty());
  EXPECT_EQ(Registered(), 1u);
  runtime_.FireNavigationStarting(1, u"https://a.test/form");
  auto document = runtime_.FireWebResourceRequested(u"https://a.test/form", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
  ASSERT_TRUE(document);
  // The single X-Token header appears only now, after the starting event has made the navigation
  // the listener's own.
  EXPECT_EQ(document->headers.size(), 1u);

  runtime_.ClearCalls();
  // A null method is passed on as empty text, seen as the gap between the two commas below.
  NavigationEventListener::Create(pane_)->NavigateWithRequest(MakeSharedWString(L"https://a.test/"), nullptr, nullptr,
                                                              {}, recorder.Record());
  EXPECT_TRUE(Called("NavigateWithWebResourceRequest(https://a.test/, , body=)"));
  EXPECT_TRUE(runtime_.NavigatedRequest()->has_body);  // an empty stream, not none
}

// Takes one needed thing away at a time: the pane, the text, then the interface that web resource
// requests are made through. Each step stops without a report or a crash.
TEST_F(NavigationListenerTest, MissingPiecesEndTheStepQuietly) {
  Recorder recorder;
  NavigationEventListener::Create(nullptr)->Navigate(MakeSharedWString(L"https://a.test/"), false, {},
                                                     recorder.Record());
  NavigationEventListener::Create(pane_)->Navigate(nullptr, false, {}, recorder.Record());
  EXPECT_TRUE(CallsStartingWith("Navigate").empty());
  runtime_.RemoveInterface(ICoreWebView2_2::kIid);
  NavigationEventListener::Create(pane_)->NavigateWithRequest(MakeSharedWString(L"https://a.test/"),
                                                              MakeSharedWString(L"GET"), nullptr, {},
                                                              recorder.Record());
  EXPECT_TRUE(CallsStartingWith("NavigateWithWebResourceRequest").empty());
  // A URL navigation still starts; without the second form nothing subscribes.
  NavigationEventListener::Create(pane_)->Navigate(MakeSharedWString(L"https://a.test/"), false, {},
                                                   recorder.Record());
  EXPECT_TRUE(Called("Navigate(https://a.test/)"));
  EXPECT_EQ(Registered(), 0u);
}

// Clearing the components destroys the lifespan component and with it the registry, which held the
// last strong pointer to the listener. The single line left is the starting event from before
// that.
TEST_F(NavigationListenerTest, APaneClearedMidNavigationEndsTheListenerAndItsCallbacks) {
  Recorder recorder;
  std::weak_ptr<NavigationEventListener> weak;
  {
    auto listener = NavigationEventListener::Create(pane_);
    weak = listener;
    listener->Navigate(MakeSharedWString(L"https://a.test/"), false, Headers({{L"A", L"b"}}), recorder.Record());
  }
  runtime_.FireNavigationStarting(1, u"https://a.test/");
  pane_->ClearComponents();
  EXPECT_TRUE(weak.expired());
  runtime_.FireNavigationCompleted(1, true, 0, 200);
  EXPECT_EQ(recorder.lines.size(), 1u);
}

TEST_F(NavigationListenerTest, AHundredOtherNavigationsAreIgnoredWithoutGrowingReports) {
  Recorder recorder;
  NavigationEventListener::Create(pane_)->Navigate(MakeSharedWString(L"https://a.test/"), false, {},
                                                   recorder.Record());
  for (std::uint64_t id = 100; id < 200; ++id) {
    runtime_.FireNavigationStarting(id, u"https://ad" + std::u16string(1, u'0' + id % 10) + u".example/");
    runtime_.FireNavigationCompleted(id, false, 12, 0);
  }
  EXPECT_TRUE(recorder.lines.empty());
  EXPECT_EQ(Registered(), 1u);
}

}  // namespace
