// The system proxy settings read from registry trees the tests write.
#include "commkit/http/cm_http_proxy_setting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commkit/http/cm_http_proxy_progress.h"
#include "commkit/http/testing/registry_root.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {
namespace http_proxy_setting_test {

using platform::registry::Hive;
using Reg = cmtest::RegistryRoot;

// Both hives use this path: UserSettings writes it under the current user, and the machine policy
// test writes it under the local machine as well.
const char kSettings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const char kConnections[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const char kPolicy[] = "Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Copies the four bytes as they lie in memory, so a record has the byte order of the machine that
// runs the test.
std::string Word(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// A length word and then the characters, with no terminator: Text("srv:1") is the word 5 followed
// by five bytes, nine in all.
std::string Text(const std::string& s) { return Word(static_cast<uint32_t>(s.size())) + s; }
// A connection-settings record with the detected URL in field 8.
std::string Record(uint32_t flags, const std::string& wpad) {
  // The fields in order: two numbers, the flags, the server, the bypass list, the configuration
  // URL, one more number and the detected URL. The bytes after the last field show that a longer
  // record is still accepted.
  return Word(70) + Word(3) + Word(flags) + Text("srv:1") + Text("<local>") + Text("http://cfg/p.pac") + Word(0) +
         Text(wpad) + "trailing bytes";
}

// Answers the browser-type question with a scripted code.
struct BrowserTypeSource : ICmHttpAuthInfoGetter {
  // The observer argument carries no observer here: the asker passes the address of a 32-bit
  // integer through it, and the code is written there. On any result other than GETTER_SUCCESS
  // nothing is written, so a case can show that the code is then ignored.
  GETTER_RESULT GetAuthInfoBlocked(const CCmString& show, int type, CCmString&, CCmString&, ICmObserver* o) override {
    ++asked;
    EXPECT_EQ(show, "BrowserType");
    EXPECT_EQ(type, 100);
    if (result == GETTER_SUCCESS) *reinterpret_cast<int32_t*>(o) = code;
    return result;
  }
  void InterruptGetAuthInfoBlocked(ICmObserver*, int) override {}
  void SaveAuthInfo() override {}
  int32_t code = 0;
  GETTER_RESULT result = GETTER_SUCCESS;
  // Counts the questions, so that a test can prove the source was not consulted.
  int asked = 0;
};

// All that one read gives back. The type goes in as the requested one and may come out changed, as
// BROWSE_ASK does when the source answers.
struct Read {
  CCmString wpad, autoConfig, manual, bypass;
  ICmHttpProxySetting::BrowseType type;
  int rv;
};

class ProxySettingTest : public ::testing::Test {
 protected:
  // The source is set through a static method and so outlives the test, while relay dies with the
  // fixture. TearDown therefore has to clear it, or the next read would use a dead object.
  void SetUp() override { CCmHttpProxySettingWin32::SetBrowserTypeSourceForTesting(&relay); }
  void TearDown() override { CCmHttpProxySettingWin32::SetBrowserTypeSourceForTesting(nullptr); }
  // Builds a new reader for each call, so nothing buffered by one read can help the next. The type
  // is given twice: to the constructor, and as the argument that the read may change.
  Read Get(ICmHttpProxySetting::BrowseType type) {
    CCmHttpProxySettingWin32 reader(type);
    Read r;
    r.type = type;
    r.rv = reader.GetProxySetting(r.wpad, r.autoConfig, r.manual, r.bypass, r.type);
    return r;
  }
  // Writes all four values each time, so a loop starts every case from the same state whatever the
  // case before it changed. A failed ASSERT leaves only this helper; the calling test goes on.
  void UserSettings(uint32_t enable, const std::string& server) {
    ASSERT_EQ(Reg::SetDword(Hive::kCurrentUser, kSettings, "ProxyEnable", enable), 0);
    ASSERT_EQ(Reg::SetString(Hive::kCurrentUser, kSettings, "ProxyServer", server), 0);
    ASSERT_EQ(Reg::SetString(Hive::kCurrentUser, kSettings, "ProxyOverride", "*.local;<local>"), 0);
    ASSERT_EQ(Reg::SetString(Hive::kCurrentUser, kSettings, "AutoConfigURL", "http://cfg/p.pac"), 0);
  }
  Reg root;
  BrowserTypeSource relay;
  dvologger::testing::Capture capture;
};

// An enabled server list with no protocol marker gets "http=" in front, and one with a known
// marker stays as it is. "socks=k:2" is therefore unchanged, while "HTTPS=s:1" counts as unmarked
// and becomes "http=HTTPS=s:1".
TEST_F(ProxySettingTest, EnabledListGainsHttpMarkerOnlyWhenItHasNone) {
  struct Case {
    const char* server;
    const char* manual;
  } cases[] = {
      {"127.0.0.1:3128", "http=127.0.0.1:3128"},
      {"https=s:1;socks=k:2", "https=s:1;socks=k:2"},
      {"socks=k:2", "socks=k:2"},
      {"HTTPS=s:1", "http=HTTPS=s:1"},  // markers are matched with their case
  };
  for (const Case& c : cases) {
    UserSettings(1, c.server);
    const Read r = Get(ICmHttpProxySetting::BROWSE_IE);
    EXPECT_EQ(r.rv, 1);
    EXPECT_EQ(r.manual, c.manual);
    EXPECT_EQ(r.bypass, "*.local;<local>");
    EXPECT_EQ(r.autoConfig, "http://cfg/p.pac");
    EXPECT_EQ(r.type, ICmHttpProxySetting::BROWSE_IE);
  }
}

// ProxyEnable 0 drops the server and the bypass list together, but the configuration URL does not
// depend on it. The read still counts as successful.
TEST_F(ProxySettingTest, DisabledListKeepsOnlyTheAutoConfigUrl) {
  UserSettings(0, "127.0.0.1:3128");
  const Read r = Get(ICmHttpProxySetting::BROWSE_OTHER);
  EXPECT_EQ(r.rv, 1);
  EXPECT_TRUE(r.manual.empty());
  EXPECT_TRUE(r.bypass.empty());
  EXPECT_EQ(r.autoConfig, "http://cfg/p.pac");
}

// The user's tree is read when the policy value is absent or 1, and the machine's tree when it is
// 0. The machine tree has no AutoConfigURL, so the empty autoConfig at the end shows that values
// of the two trees are not mixed.
TEST_F(ProxySettingTest, MachinePolicySelectsTheMachineTree) {
  UserSettings(1, "user:1");
  ASSERT_EQ(Reg::SetDword(Hive::kLocalMachine, kSettings, "ProxyEnable", 1), 0);
  ASSERT_EQ(Reg::SetString(Hive::kLocalMachine, kSettings, "ProxyServer", "machine:2"), 0);
  EXPECT_EQ(Get(ICmHttpProxySetting::BROWSE_IE).manual, "http=user:1");  // no policy key
  ASSERT_EQ(Reg::SetDword(Hive::kLocalMachine, kPolicy, "ProxySettingsPerUser", 1), 0);
  EXPECT_EQ(Get(ICmHttpProxySetting::BROWSE_IE).manual, "http=user:1");
  ASSERT_EQ(Reg::SetDword(Hive::kLocalMachine, kPolicy, "ProxySettingsPerUser", 0), 0);
  const Read r = Get(ICmHttpProxySetting::BROWSE_IE);
  EXPECT_EQ(r.manual, "http=machine:2");
  EXPECT_TRUE(r.autoConfig.empty());
  EXPECT_TRUE(capture.contains("IsGetFromLocalMachine, from LOCAL_MACHINE."));
}

// The detected URL is given out only when the flags contain 8: flags 9 (8 + 1) yield it, while
// flags 1 yield nothing although the trace shows that the URL was parsed. A text of 65535 bytes is
// refused for its length even though all its bytes are present.
TEST_F(ProxySettingTest, ConnectionRecordTable) {
  struct Case {
    std::string record;
    const char* wpad;
    // Null when the case expects no particular trace.
    const char* trace;
  } cases[] = {
      {Record(9, "http://wpad/wpad.dat"), "http://wpad/wpad.dat", nullptr},
      {Record(1, "http://wpad/wpad.dat"), "", "GetIEWpadSetting, dwFlag=1 strWpad=http://wpad/wpad.dat"},
      {Record(8, ""), "", nullptr},
      {Word(70) + Word(3) + Word(8) + Word(5) + "sr", "", "GetIEWpadSetting, wrong setting."},  // cut in field 4
      {Word(70) + Word(3) + Word(8) + Word(65535) + std::string(65535, 'x'), "",
       "ReadStringWith4BytesLength, too long, len=65535"},
      {Word(70) + Word(3) + Word(8) + Word(0xFFFFFFFFu), "", "too long, len=4294967295"},
      {"", "", "wrong setting."},
  };
  for (const Case& c : cases) {
    // Without this a trace left by an earlier row could satisfy a later one, as two rows expect
    // "wrong setting."
    capture.clear();
    ASSERT_EQ(Reg::SetValue(Hive::kCurrentUser, kConnections, "DefaultConnectionSettings",
                            platform::registry::kBinary, c.record), 0);
    const Read r = Get(ICmHttpProxySetting::BROWSE_IE);
    // A broken record costs only the detected URL; the read as a whole still succeeds.
    EXPECT_EQ(r.rv, 1);
    EXPECT_EQ(r.wpad, c.wpad);
    if (c.trace) {
      EXPECT_TRUE(capture.contains(c.trace)) << c.trace;
    }
  }
}

TEST_F(ProxySettingTest, LongValueIsReadWholeThroughTheSecondQuery) {
  std::string bypass;
  while (bypass.size() < 5000) bypass += "host" + std::to_string(bypass.size()) + ".example;";
  UserSettings(1, "p:1");
  // Has to follow UserSettings, which writes a short ProxyOverride of its own.
  ASSERT_EQ(Reg::SetString(Hive::kCurrentUser, kSettings, "ProxyOverride", bypass), 0);
  const Read r = Get(ICmHttpProxySetting::BROWSE_IE);
  EXPECT_EQ(r.bypass, bypass);
  EXPECT_TRUE(capture.contains("and not enough, need"));
  // Exactly the buffer's size: moved into a larger buffer and terminated.
  CCmHttpProxySettingWin32 reader(ICmHttpProxySetting::BROWSE_IE);
  const std::string exact(1024, 'e');
  // Stored as raw bytes, so the value brings no terminator. Its 1024 bytes leave no room for one,
  // which is why the reader ends with a capacity of 2048 and a length of 1025.
  ASSERT_EQ(Reg::SetValue(Hive::kCurrentUser, kSettings, "Exact", platform::registry::kBinary, exact), 0);
  long status = 0;
  auto key = platform::registry::Key::open(Hive::kCurrentUser, kSettings, platform::registry::View::kDefault, status);
  ASSERT_TRUE(key);
  EXPECT_EQ(reader.RegQueryValueEx_s(*key, "Exact"), 0);
  EXPECT_EQ(reader.GetValueLength(), 1025u);  // the NUL appended and counted
  EXPECT_EQ(reader.GetBufferCapacity(), 2048u);
  EXPECT_EQ(std::string(reader.GetValue()), exact);
}

TEST_F(ProxySettingTest, BrowseTypesFourAndFive) {
  UserSettings(1, "p:1");
  // The code that would answer BROWSE_NONE is already set, so only the count of questions shows
  // that a direct BROWSE_NONE does not need the source.
  relay.code = 0x4000;
  Read r = Get(ICmHttpProxySetting::BROWSE_NONE);
  EXPECT_EQ(r.rv, 1);
  EXPECT_TRUE(r.manual.empty() && r.autoConfig.empty() && r.bypass.empty() && r.wpad.empty());
  EXPECT_EQ(relay.asked, 0);
  struct Case {
    int32_t code;
    ICmHttpAuthInfoGetter::GETTER_RESULT result;
    ICmHttpProxySetting::BrowseType type;
    bool read;
  } cases[] = {
      {0x4000, ICmHttpAuthInfoGetter::GETTER_SUCCESS, ICmHttpProxySetting::BROWSE_NONE, false},
      {0x3000, ICmHttpAuthInfoGetter::GETTER_SUCCESS, ICmHttpProxySetting::BROWSE_ASK, true},
      {0x1000, ICmHttpAuthInfoGetter::GETTER_SUCCESS, ICmHttpProxySetting::BROWSE_OTHER, true},
      {0x2000, ICmHttpAuthInfoGetter::GETTER_SUCCESS, ICmHttpProxySetting::BROWSE_IE, true},
      {0x4000, ICmHttpAuthInfoGetter::GETTER_FAILED, ICmHttpProxySetting::BROWSE_IE, true},
  };
  // Under BROWSE_ASK the code picks the resulting type, and only 0x4000 stops the settings from
  // being read. The last row repeats that code with a failed result: the code is ignored and the
  // type falls back to BROWSE_IE.
  for (const Case& c : cases) {
    relay.code = c.code;
    relay.result = c.result;
    r = Get(ICmHttpProxySetting::BROWSE_ASK);
    EXPECT_EQ(r.rv, 1);
    EXPECT_EQ(r.type, c.type) << std::hex << c.code;
    // UserSettings wrote the server p:1, so an empty manual list means that the registry was not
    // read.
    EXPECT_EQ(r.manual.empty(), !c.read) << std::hex << c.code;
  }
}

TEST_F(ProxySettingTest, NoRelayFailsTheReadAndAsksAgainNextTime) {
  // Replaces the relay from SetUp with no source at all, so the read stops at the pGetter
  // assertion. It returns 0, leaves the type as asked and fills in nothing, although valid
  // settings exist.
  CCmHttpProxySettingWin32::SetBrowserTypeSourceForTesting(nullptr, true);
  UserSettings(1, "p:1");
  const Read r = Get(ICmHttpProxySetting::BROWSE_ASK);
  EXPECT_EQ(r.rv, 0);
  EXPECT_EQ(r.type, ICmHttpProxySetting::BROWSE_ASK);
  EXPECT_TRUE(r.manual.empty() && r.autoConfig.empty());
  EXPECT_TRUE(capture.contains("Assert failed: pGetter"));
}

TEST_F(ProxySettingTest, BadRegistryValuesTable) {
  struct Case {
    const char* name;
    platform::registry::ValueType type;
    std::string bytes;
  } cases[] = {
      {"ProxyEnable", platform::registry::kString, "1"},
      {"ProxyEnable", platform::registry::kBinary, std::string("\x01\x00", 2)},
      {"ProxyEnable", platform::registry::kQword, std::string(8, '\x01')},
  };
  for (const Case& c : cases) {
    // Puts a valid ProxyEnable back first; the case then overwrites it with another type. Each of
    // these types counts as not enabled, even the string "1".
    UserSettings(1, "p:1");
    ASSERT_EQ(Reg::SetValue(Hive::kCurrentUser, kSettings, c.name, c.type, c.bytes), 0);
    const Read r = Get(ICmHttpProxySetting::BROWSE_IE);
    EXPECT_EQ(r.rv, 1);
    EXPECT_TRUE(r.manual.empty()) << c.name << " type " << c.type;
  }
  // A server list of another type is not taken; the record of another type
  // neither.
  UserSettings(1, "p:1");
  // Each value is judged by its own type: the number in ProxyServer is dropped, while the valid
  // ProxyOverride beside it is still taken.
  ASSERT_EQ(Reg::SetDword(Hive::kCurrentUser, kSettings, "ProxyServer", 7), 0);
  ASSERT_EQ(Reg::SetString(Hive::kCurrentUser, kConnections, "DefaultConnectionSettings", "text"), 0);
  const Read r = Get(ICmHttpProxySetting::BROWSE_IE);
  EXPECT_TRUE(r.manual.empty());
  EXPECT_TRUE(r.wpad.empty());
  EXPECT_EQ(r.bypass, "*.local;<local>");
}

}  // namespace http_proxy_setting_test
}  // namespace
