/*
 * Tests how a script's result travels from the runtime to the client's record. ScriptResultText
 * turns the runtime's UTF-16 text into UTF-8, rewriting JSON compactly and passing other text
 * through. The fixture tests queue a scripted outcome, execute through a short-lived listener, and
 * let Settle deliver the completion that the record appends to results_.
 */
#include "browserhost/wrapper/basic/exec_scripts_event_listener.h"

#include <gtest/gtest.h>

#include "browserhost/wrapper/tests/listener_test_support.h"
#include "platform/text.h"

namespace {

TEST(ScriptResultText, JsonIsWrittenOutAgainAndAnythingElsePassesAsReceived) {
  struct Case {
    std::u16string received;
    std::string delivered;
  } cases[] = {
      {u"5", "5"},
      {u"\"a\\\"b\"", "\"a\\\"b\""},  // a string keeps its quotes
      {u"{ \"a\" : 1,  \"b\" : [true, null] }", "{\"a\":1,\"b\":[true,null]}"},
      {u"not json", "not json"},
      {u"{\"open\": ", "{\"open\": "},
      {u"\"\U0001F600\"", "\"\xF0\x9F\x98\x80\""},       // one character beyond U+FFFF
      {u"caf\u00e9 \U0001F600", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // not JSON, still whole characters
      {std::u16string{u'"', u'x', char16_t(0xD800), u'"'}, "\"x\xEF\xBF\xBD\""},  // unpaired surrogate
      {u"", ""},
  };
  for (const Case& c : cases) {
    std::string got = ScriptResultText(c.received.c_str());
    EXPECT_EQ(got, c.delivered);
    // Holds for each case, the unpaired surrogate included: it becomes U+FFFD, three bytes in
    // UTF-8.
    EXPECT_TRUE(platform::text::is_valid_utf8(got));
  }
  EXPECT_EQ(ScriptResultText(nullptr), "");
}

TEST(ScriptResultText, HugeAndDeeplyNestedResultsNeitherCrashNorHang) {
  // 200000 opening and as many closing brackets: valid JSON, but nested deeply enough to exhaust
  // the stack of a parser that recurses per level. The text must come back at its full length of
  // 400000.
  std::u16string deep(200000, u'[');
  deep += std::u16string(200000, u']');
  EXPECT_EQ(ScriptResultText(deep.c_str()).size(), deep.size());
  // A string of 1048576 characters, its first and last replaced by quotes so that it is one JSON
  // value.
  std::u16string big(1 << 20, u'x');
  big.front() = big.back() = u'"';
  EXPECT_EQ(ScriptResultText(big.c_str()).size(), big.size());
}

class ExecScriptsTest : public listener_test::PaneFixture {
 protected:
  std::shared_ptr<evts::ScriptComplete> Record() {
    auto record = std::make_shared<evts::ScriptComplete>();
    // The callback writes into the fixture, so a record must not be completed after the fixture is
    // gone.
    record->OnComplete = [this](std::int32_t code, std::shared_ptr<std::string> result) {
      results_.emplace_back(code, *result);
      return 0;
    };
    return record;
  }
  std::vector<std::pair<std::int32_t, std::string>> results_;
};

TEST_F(ExecScriptsTest, DeliversTheCodeAndResultEvenAfterTheListenerIsGone) {
  // The first code is what ExecuteScript itself returns, the second is what its completion
  // reports; nullopt stands for a completion without a result, delivered as empty text.
  runtime_.QueueScriptResult(S_OK, S_OK, u"5");
  runtime_.QueueScriptResult(S_OK, E_FAIL, std::nullopt);
  // The listener is a temporary that the test drops at the end of this statement, before the
  // completion is delivered.
  ExecScriptsEventListener::Create(pane_)->Execute(wv2::MakeSharedWString(L"2+3"), Record());
  ExecScriptsEventListener::Create(pane_)->Execute(wv2::MakeSharedWString(L"throw 1"), Record());
  EXPECT_TRUE(Called("ExecuteScript(2+3)"));
  EXPECT_TRUE(results_.empty());  // never inside the call
  Settle();
  const std::vector<std::pair<std::int32_t, std::string>> expected{{S_OK, "5"}, {E_FAIL, ""}};
  EXPECT_EQ(results_, expected);
}

TEST_F(ExecScriptsTest, NoScriptNoRecordOrARefusedCallGiveNoCallback) {
  ExecScriptsEventListener::Create(pane_)->Execute(wv2::MakeSharedWString(L""), Record());
  ExecScriptsEventListener::Create(pane_)->Execute(nullptr, Record());
  ExecScriptsEventListener::Create(pane_)->Execute(wv2::MakeSharedWString(L"1"), nullptr);
  ExecScriptsEventListener::Create(nullptr)->Execute(wv2::MakeSharedWString(L"1"), Record());
  // None of the four calls above gets as far as the runtime: empty script, null script, no record,
  // no pane.
  EXPECT_TRUE(CallsStartingWith("ExecuteScript").empty());
  runtime_.QueueScriptResult(E_FAIL, S_OK, u"1");
  ExecScriptsEventListener::Create(pane_)->Execute(wv2::MakeSharedWString(L"1"), Record());
  Settle();
  // The runtime was asked once and refused, so the queued result is not delivered.
  EXPECT_EQ(CallsStartingWith("ExecuteScript").size(), 1u);
  EXPECT_TRUE(results_.empty());
}

}  // namespace
