// The relay source against the relay's test build (libcredrelay.so beside
// libcommkit.so), which answers from a file the test writes and counts its
// loads.
#include "commkit/http/cm_http_auth_tovrik.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/cm_util.h"
#include "commkit/http/cm_http_proxy_setting.h"
#include "commkit/http/testing/registry_root.h"
#include "commkit/http/tests/main_thread_pump.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "platform/testing/fake_clock.h"
#include "platform/window.h"

namespace {
namespace http_auth_tovrik_test {

namespace fs = std::filesystem;
constexpr auto OK = ICmHttpAuthInfoGetter::GETTER_SUCCESS;
constexpr auto FAILED = ICmHttpAuthInfoGetter::GETTER_FAILED;

using cmtest::PumpUntil;

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // thread manager.
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    answers = root.path() / "answers.txt";
    ::setenv("CREDRELAY_ANSWERS", answers.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CREDRELAY_ANSWERS");
    // Both settings are static and outlive the relay object a test made. Setting them here keeps
    // them from reaching the next test, even when an assertion ends a body early.
    CHttpAuthInfoGetterFromTovrik_KS3_TP::SetRelayPathForTesting("");
    CHttpAuthInfoGetterFromTovrik_KS3_TP::SetMainThreadWaitLimitMs(30000);
  }
  // Each call replaces the whole file, so a code not listed in the new text no longer has an
  // answer. The temporary stream closes at the end of the statement, before the relay can read the
  // file.
  void Answers(const std::string& text) { std::ofstream(answers) << text; }
  // There is one line per load, in a file that Answers() does not touch, so the count grows
  // through a test. A file that does not exist yet counts as 0.
  int Loads() {
    std::ifstream in(answers.string() + ".loads");
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
  cmtest::RegistryRoot root;  // a temporary folder
  fs::path answers;
  dvologger::testing::Capture capture;
};

TEST_F(RelayTest, CredentialsOnceThenFromMemoryAndBrowserTypeAlwaysAsked) {
  // Each line pairs a request code with its answer: 131 is the browser type, 203 the user name and
  // 204 the password.
  Answers("131 0x3000\n203 relay-user\n204 relay-pw\n");
  CHttpAuthInfoGetterFromTovrik_KS3_TP relay;
  CCmString u, p;
  EXPECT_EQ(relay.GetAuthInfoBlocked("px:1", 0, u, p, nullptr), OK);
  EXPECT_EQ(u, "relay-user");
  EXPECT_EQ(p, "relay-pw");
  EXPECT_EQ(Loads(), 1);  // loaded by full path from the library's folder
  EXPECT_TRUE(fs::exists(std::string(GetModuelPath()) + "libcredrelay.so"));
  Answers("203 other\n204 other\n");
  // Host and type both differ from the first call and the file now holds other texts, so the old
  // name shows that the remembered pair serves every proxy this object is asked about.
  EXPECT_EQ(relay.GetAuthInfoBlocked("other:2", 1, u, p, nullptr), OK);
  EXPECT_EQ(u, "relay-user");  // from memory, no load
  EXPECT_EQ(Loads(), 1);
  EXPECT_EQ(relay.DialogPopup(), 1);
  Answers("131 0x4000\n");
  // The start value differs from the relay's answer, so the check below proves that the call wrote
  // it.
  int32_t code = 0x2000;
  CCmString n1 = "NULL", n2 = "NULL";
  // For type 100 the observer argument carries the address of an int32_t that receives the browser
  // type, hence the cast. It must not be used as an observer.
  EXPECT_EQ(relay.GetAuthInfoBlocked("BrowserType", 100, n1, n2, reinterpret_cast<ICmObserver*>(&code)), OK);
  EXPECT_EQ(code, 0x4000);
  EXPECT_EQ(Loads(), 2);
  // Without an address there is nowhere to put the type, so the call fails.
  EXPECT_EQ(relay.GetAuthInfoBlocked("BrowserType", 100, n1, n2, nullptr), FAILED);
  for (const auto& line : capture.texts()) EXPECT_EQ(line.find("relay-pw"), std::string::npos) << line;
}

TEST_F(RelayTest, BadRelayAnswersTable) {
  // Type 0 asks for credentials and type 100 for the browser type. The trace column tells the
  // failures apart, since the return value is the same for each row.
  struct Case {
    const char* answers;
    int type;
    const char* trace;
  } cases[] = {
      {"203 \n204 pw\n", 0, " username len = 0"},
      {"length 203 258\n203 u\n204 pw\n", 0, " username len = 258"},
      {"length 204 300\n203 u\n204 pw\n", 0, "get proxy user name or password failed!"},
      {"error 203 77\n204 pw\n", 0, "ret1 =77"},
      {"error 204 78\n203 u\n", 0, "ret2 = 78"},
      {"create null\n", 0, "Load function failed!"},
      {"error 131 9\n", 100, "get browser type failed! ret1 =9"},
  };
  for (const Case& c : cases) {
    // Without this, a trace left by an earlier row could satisfy the check.
    capture.clear();
    Answers(c.answers);
    // A new object per row has no remembered credentials, so the relay really is asked.
    CHttpAuthInfoGetterFromTovrik_KS3_TP relay;
    CCmString u, p;
    int32_t code = 0;
    EXPECT_EQ(relay.GetAuthInfoBlocked("px:1", c.type, u, p, reinterpret_cast<ICmObserver*>(&code)), FAILED)
        << c.answers;
    EXPECT_TRUE(capture.contains(c.trace)) << c.answers;
    // The name must stay empty even where the relay gave one and then failed on the password, as
    // in the row with error 78.
    EXPECT_TRUE(u.empty());
  }
  // A library without the export, and no library at all.
  CHttpAuthInfoGetterFromTovrik_KS3_TP relay;
  CCmString u, p;
  // This library loads but does not export the creating function. The path set further down names
  // a file that does not exist, so there the load itself fails.
  CHttpAuthInfoGetterFromTovrik_KS3_TP::SetRelayPathForTesting(std::string(GetModuelPath()) + "libdravik.so");
  EXPECT_EQ(relay.GetAuthInfoBlocked("px:1", 0, u, p, nullptr), FAILED);
  EXPECT_TRUE(capture.contains("Load function failed! err=no tp_create_provider"));
  CHttpAuthInfoGetterFromTovrik_KS3_TP::SetRelayPathForTesting((root.path() / "libcredrelay.so").string());
  EXPECT_EQ(relay.GetAuthInfoBlocked("px:1", 0, u, p, nullptr), FAILED);
  EXPECT_TRUE(capture.contains("LoadLibrary() failed!"));
}

TEST_F(RelayTest, OtherThreadsGetTheMainThreadsResult) {
  Answers("131 0x1000\n203 \n");
  CHttpAuthInfoGetterFromTovrik_KS3_TP relay;
  // Zero stands for no answer yet. The loops below wait for a non-zero value, which works because
  // both result codes are non-zero.
  std::atomic<int> result{0};
  CCmString u, p;
  std::thread asker([&] { result = relay.GetAuthInfoBlocked("px:1", 0, u, p, nullptr); });
  // The main thread has to run its queue here before joining. A join first would block the very
  // thread that the asker is waiting for.
  ASSERT_TRUE(PumpUntil([&] { return result.load() != 0; }));
  asker.join();
  EXPECT_EQ(result.load(), FAILED);  // not a success with empty texts
  int32_t code = 0;
  result = 0;
  std::thread typeAsker([&] {
    CCmString a, b;
    result = relay.GetAuthInfoBlocked("BrowserType", 100, a, b, reinterpret_cast<ICmObserver*>(&code));
  });
  ASSERT_TRUE(PumpUntil([&] { return result.load() != 0; }));
  typeAsker.join();
  EXPECT_EQ(result.load(), OK);
  EXPECT_EQ(code, 0x1000);
  Answers("203 net-user\n204 net-pw\n");
  result = 0;
  // The same object failed on its first credentials request and now succeeds, so a failure is not
  // remembered.
  std::thread credAsker([&] { result = relay.GetAuthInfoBlocked("px:1", 0, u, p, nullptr); });
  ASSERT_TRUE(PumpUntil([&] { return result.load() != 0; }));
  credAsker.join();
  EXPECT_EQ(result.load(), OK);
  EXPECT_EQ(u, "net-user");
  // A main thread that does not run its queue: the wait ends, traced.
  platform::testing::FakeClock clock;
  // A new object is needed because the first one now holds credentials and would answer from
  // memory without waiting. The fake clock lets the limit be tested without real delay.
  CHttpAuthInfoGetterFromTovrik_KS3_TP fresh(clock);
  CHttpAuthInfoGetterFromTovrik_KS3_TP::SetMainThreadWaitLimitMs(100);
  CCmString u2, p2;
  result = 0;  // no answer yet
  std::thread stuck([&] { result = fresh.GetAuthInfoBlocked("px:1", 0, u2, p2, nullptr); });
  // It waits up to just before the limit, and gives up at it.
  ASSERT_TRUE(clock.await_blocked(1));
  clock.advance(std::chrono::milliseconds(99));
  // Waiting until the thread is blocked on the clock again gives it the chance to wrongly give up
  // at 99 ms before the result is checked.
  ASSERT_TRUE(clock.await_blocked(1));
  EXPECT_EQ(result.load(), 0);
  // 99 + 1 = 100 ms reaches the limit. The main thread ran no queue in between, so the join can
  // return only because the wait ended by itself.
  clock.advance(std::chrono::milliseconds(1));
  stuck.join();
  EXPECT_EQ(result.load(), FAILED);
  EXPECT_TRUE(capture.contains("main thread did not answer within 100 ms"));
  // The late request still runs on the main thread, and its answer is dropped.
  const int loads = Loads();
  ASSERT_TRUE(PumpUntil([&] { return Loads() == loads + 1; }));
}

TEST_F(RelayTest, BrowseTypesFromTheRelay) {
  // The read column says whether the system settings are looked up for that browser type, which
  // shows in whether the configured script address comes back.
  struct Case {
    const char* answers;
    ICmHttpProxySetting::BrowseType type;
    bool read;
  } cases[] = {
      {"131 0x1000\n", ICmHttpProxySetting::BROWSE_OTHER, true},
      {"131 0x3000\n", ICmHttpProxySetting::BROWSE_ASK, true},
      {"131 0x4000\n", ICmHttpProxySetting::BROWSE_NONE, false},
      {"error 131 5\n", ICmHttpProxySetting::BROWSE_IE, true},
  };
  ASSERT_EQ(cmtest::RegistryRoot::SetString(platform::registry::Hive::kCurrentUser,
                                            "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                                            "AutoConfigURL", "http://cfg/p.pac"),
            0);
  for (const Case& c : cases) {
    Answers(c.answers);
    CCmHttpProxySettingWin32 reader(ICmHttpProxySetting::BROWSE_ASK);
    CCmString w, a, m, b;
    ICmHttpProxySetting::BrowseType type = ICmHttpProxySetting::BROWSE_ASK;
    // The call returns 1 in every row, even when the relay reports an error, so the type and the
    // address are what tell the rows apart.
    EXPECT_EQ(reader.GetProxySetting(w, a, m, b, type), 1);
    EXPECT_EQ(type, c.type) << c.answers;
    EXPECT_EQ(a.empty(), !c.read) << c.answers;
  }
  // No relay: the reading fails and asks again next time.
  CHttpAuthInfoGetterFromTovrik_KS3_TP::SetRelayPathForTesting((root.path() / "none.so").string());
  CCmHttpProxySettingWin32 reader(ICmHttpProxySetting::BROWSE_ASK);
  CCmString w, a, m, b;
  ICmHttpProxySetting::BrowseType type = ICmHttpProxySetting::BROWSE_ASK;
  EXPECT_EQ(reader.GetProxySetting(w, a, m, b, type), 1);  // the relay source exists; its answer fails
  // A relay that cannot be loaded gives the same type as one that answers with an error.
  EXPECT_EQ(type, ICmHttpProxySetting::BROWSE_IE);
}

}  // namespace http_auth_tovrik_test
}  // namespace
