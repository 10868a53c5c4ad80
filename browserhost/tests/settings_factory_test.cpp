/*
 * Checks the objects a class factory hands out and the names and message id the module uses with
 * the window system. Settings are tested for defaults, shared strings and release on another
 * thread, and a context must return the very settings it was given, null included. The browser
 * test captures debugger output, because a failed check there shows up as text while execution
 * goes on.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "browserhost/base/module.h"
#include "browserhost/class_factory.h"
#include "platform/debug_output.h"
#include "platform/window.h"

namespace {

// Collects what the module writes to the debugger output.
class DebugCapture {
 public:
  DebugCapture() {
    // The sink holds a raw this, so the object must stay at one address until the destructor
    // restores the previous sink. Each view is copied into a string because it does not own its
    // characters.
    previous_ = platform::debug_output::set_sink([this](std::string_view t) { lines_.emplace_back(t); });
  }
  ~DebugCapture() { platform::debug_output::set_sink(std::move(previous_)); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  platform::debug_output::Sink previous_;
  std::vector<std::string> lines_;
};

TEST(Settings, DefaultsAreSeparateEmptyTexts) {
  ClassFactoryImpl factory;
  auto s = factory.CreateSettings();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->GetFlag1());
  EXPECT_FALSE(s->GetFlag2());
  EXPECT_TRUE(s->GetFlag3());
  EXPECT_FALSE(s->GetFlag4());
  const std::vector<wv2::SharedText> texts = {s->GetWebViewName(),   s->GetText1(),        s->GetText2(),
                                              s->GetBrowserFolder(), s->GetUserDataFolder(), s->GetLanguage()};
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_NE(texts[i], nullptr) << i;
    EXPECT_TRUE(texts[i]->empty()) << i;
    // Comparing only with earlier entries covers each pair once, 15 for six texts. A shared object
    // would let a write through one getter show in another.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(texts[i].get(), texts[j].get()) << i << " " << j;
  }
}

TEST(Settings, StringsAreSharedNotCopied) {
  ClassFactoryImpl factory;
  auto s = factory.CreateSettings();
  auto folder = std::make_shared<std::wstring>(L"C1");
  s->SetBrowserFolder(folder);
  *folder = L"changed later";
  EXPECT_EQ(s->GetBrowserFolder().get(), folder.get());
  EXPECT_EQ(wv2::TextOf(s->GetBrowserFolder()), L"changed later");
  // Null is stored as null, unlike the empty default; only TextOf turns it into empty text.
  s->SetWebViewName(nullptr);
  EXPECT_EQ(s->GetWebViewName(), nullptr);
  EXPECT_EQ(wv2::TextOf(s->GetWebViewName()), L"");
  s->SetFlag2(true);
  s->SetFlag4(true);
  EXPECT_TRUE(s->GetFlag2());
  EXPECT_TRUE(s->GetFlag4());
}

TEST(Settings, LastReleaseOnAnotherThread) {
  ClassFactoryImpl factory;
  auto s = factory.CreateSettings();
  std::weak_ptr<wv2::Settings> weak = s;
  // The move leaves the closure with the only strong reference, so reset() destroys the settings
  // on this thread.
  std::thread t([s = std::move(s)]() mutable { s.reset(); });
  t.join();
  EXPECT_TRUE(weak.expired());
}

TEST(Factory, ContextHoldsWhatItWasGiven) {
  ClassFactoryImpl factory;
  auto settings = factory.CreateSettings();
  auto context = factory.CreateBrowserContext(settings, nullptr);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->GetSettings(), settings);
  EXPECT_EQ(context->GetRuntimeInstaller(), nullptr);
  auto empty = factory.CreateBrowserContext(nullptr, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetSettings(), nullptr);
}

TEST(Factory, BrowsersOutliveTheirFactory) {
  DebugCapture capture;
  auto* factory = new ClassFactoryImpl();
  auto browser = factory->CreateBrowser(0, RECT{0, 0, 10, 10}, false, nullptr, nullptr);
  ASSERT_NE(browser, nullptr);
  factory->Dispose();
  EXPECT_EQ(browser->GetBrowserWindow(), nullptr);
  browser->Close();
  browser.reset();
  // Compared after the release, so a second failed check anywhere from creation to destruction
  // would break the match.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"CHECK failure: (manager_ && context_)\n"}));
  platform::window::pump(0);
}

TEST(Module, ClassNamesShareTheStartTickSuffix) {
  EXPECT_EQ(browserhost::ClassNameForTick(L"InterMessageOnly_%x", 0x1a2b), L"InterMessageOnly_1a2b");
  EXPECT_EQ(browserhost::ClassNameForTick(L"WV2_BrowserWindow_%x", 0x1a2b), L"WV2_BrowserWindow_1a2b");
  // Zero still yields one digit, and nothing is padded.
  EXPECT_EQ(browserhost::ClassNameForTick(L"InterMessageOnly_%x", 0), L"InterMessageOnly_0");
  const std::wstring suffix = browserhost::ClassNameForTick(L"%x", browserhost::StartTick());
  EXPECT_EQ(browserhost::MessageOnlyClassName(), L"InterMessageOnly_" + suffix);
  EXPECT_EQ(browserhost::BrowserWindowClassName(), L"WV2_BrowserWindow_" + suffix);
  // Equal sizes hold because every character is ASCII and takes one UTF-8 byte.
  EXPECT_EQ(browserhost::MessageOnlyClassNameUtf8().size(), browserhost::MessageOnlyClassName().size());
}

TEST(Module, AsyncTaskMessageIsTheRegisteredOne) {
  EXPECT_GE(browserhost::AsyncTaskMessage(), platform::window::kFirstRegisteredMessage);
  // Registering the same string again returns the existing id.
  EXPECT_EQ(browserhost::AsyncTaskMessage(), platform::window::register_window_message("WV2_RUN_ASYNC_TASK"));
}

}  // namespace
