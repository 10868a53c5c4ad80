// The pieces both runtimes share: a deferral completes once and says at its
// release whether it did; the authentication arguments hand out one
// response that writes the shared answer; a cookie reads back what it was
// made with and a cookie list refuses an index past its end.
#include "hostlibs/webview2/event_args.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "hostlibs/com/object.h"
#include "hostlibs/webview2/cookie.h"

namespace event_args_test {
namespace {

// Turns a text handed out by a getter into a value and frees it with CoTaskMemFree, so each text
// may pass through here once. A null text reads as empty, and CoTaskMemFree accepts null.
std::u16string Take(LPWSTR text) {
  std::u16string copy = text ? text : u"";
  CoTaskMemFree(text);
  return copy;
}

TEST(DeferralTest, CompletesOnceAndTellsItsReleaseWhetherItDid) {
  for (bool complete : {false, true}) {
    SCOPED_TRACE(complete);
    int completions = 0;
    // Starts empty so that three outcomes stay apart: the release callback has not run, it ran
    // with false, or it ran with true.
    std::optional<bool> released;
    {
      // The block holds the only reference, so leaving it releases the deferral and runs the
      // second callback before the checks below.
      auto deferral = com::Make<webview2::Deferral>([&] { ++completions; }, [&](bool done) { released = done; });
      if (complete) {
        EXPECT_EQ(deferral->Complete(), S_OK);
        // A repeated Complete still reports success, but the first callback must not run again:
        // the count stays at 1.
        EXPECT_EQ(deferral->Complete(), S_OK);
      }
      // Completing alone must not trigger the release callback; the reference is still held here.
      EXPECT_FALSE(released.has_value());
    }
    EXPECT_EQ(completions, complete ? 1 : 0);
    // In the round without Complete this compares with an optional holding false, which differs
    // from an empty one, so it also fails if the release callback was not called at all.
    EXPECT_EQ(released, std::optional<bool>(complete));
  }
}

TEST(BasicAuthArgsTest, OneResponseWritesTheSharedAnswerAndEachDeferralComesFromTheRuntime) {
  // The test keeps its own reference to the state, so it can read what the response and the
  // arguments wrote into it.
  auto state = std::make_shared<webview2::BasicAuthState>();
  int deferrals = 0;
  auto args = com::Make<webview2::BasicAuthArgs>(state, u"https://a.test/", u"Basic realm=\"r\"", [&] {
    ++deferrals;
    return com::ComPtr<ICoreWebView2Deferral>(com::Make<webview2::Deferral>(nullptr));
  });
  LPWSTR text = nullptr;
  ASSERT_EQ(args->get_Challenge(&text), S_OK);
  EXPECT_EQ(Take(text), u"Basic realm=\"r\"");
  com::ComPtr<ICoreWebView2BasicAuthenticationResponse> first, second;
  ASSERT_EQ(args->get_Response(first.GetAddressOf()), S_OK);
  ASSERT_EQ(args->get_Response(second.GetAddressOf()), S_OK);
  EXPECT_EQ(first.Get(), second.Get());
  EXPECT_EQ(first->put_UserName(u"u"), S_OK);
  // A null password counts as an answer: it sets the flag and leaves the text empty, as the checks
  // below show.
  EXPECT_EQ(first->put_Password(nullptr), S_OK);
  EXPECT_EQ(args->put_Cancel(TRUE), S_OK);
  EXPECT_EQ(state->user_name, u"u");
  // The flags are separate from the texts, because an empty text alone could not tell an empty
  // answer from none.
  EXPECT_TRUE(state->user_name_set && state->password_set && state->cancelled);
  EXPECT_EQ(state->password, u"");

  com::ComPtr<ICoreWebView2Deferral> deferral;
  EXPECT_EQ(args->GetDeferral(deferral.GetAddressOf()), S_OK);
  EXPECT_EQ(args->GetDeferral(nullptr), E_POINTER);
  // Two calls but one deferral: the null out pointer was refused without asking the factory for
  // another.
  EXPECT_EQ(deferrals, 1);
}

TEST(CookieTest, ReadsBackItsAttributesAndTheListRefusesAnIndexPastItsEnd) {
  webview2::CookieData data;
  data.name = u"a";
  // The half is exactly representable in a double, so the equality check further down needs no
  // tolerance.
  data.expires = 1700000000.5;
  data.same_site = COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT;
  data.session = false;
  auto list = com::Make<webview2::CookieList>(
      std::vector<com::ComPtr<ICoreWebView2Cookie>>{com::Make<webview2::Cookie>(data)});
  std::uint32_t count = 0;
  ASSERT_EQ(list->get_Count(&count), S_OK);
  ASSERT_EQ(count, 1u);
  com::ComPtr<ICoreWebView2Cookie> cookie;
  ASSERT_EQ(list->GetValueAtIndex(0, cookie.GetAddressOf()), S_OK);
  LPWSTR name = nullptr;
  ASSERT_EQ(cookie->get_Name(&name), S_OK);
  EXPECT_EQ(Take(name), u"a");
  double expires = 0;
  // The out values start different from the expected ones (0, NONE, TRUE), so a getter that
  // returns S_OK without writing fails the test.
  COREWEBVIEW2_COOKIE_SAME_SITE_KIND same_site = COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE;
  BOOL session = TRUE;
  EXPECT_EQ(cookie->get_Expires(&expires), S_OK);
  EXPECT_EQ(cookie->get_SameSite(&same_site), S_OK);
  EXPECT_EQ(cookie->get_IsSession(&session), S_OK);
  EXPECT_EQ(expires, 1700000000.5);
  EXPECT_EQ(same_site, COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT);
  EXPECT_EQ(session, FALSE);
  EXPECT_EQ(cookie->get_Path(nullptr), E_POINTER);

  com::ComPtr<ICoreWebView2Cookie> past;
  // With one cookie in the list, index 1 equals the count and is the first one refused; the out
  // pointer stays null.
  EXPECT_EQ(list->GetValueAtIndex(1, past.GetAddressOf()), E_INVALIDARG);
  EXPECT_EQ(past.Get(), nullptr);
}

}  // namespace
}  // namespace event_args_test
