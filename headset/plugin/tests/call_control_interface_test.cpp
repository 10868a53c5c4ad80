// The library's entry object: the mode that the registry's version values
// choose, the inactive library, two interfaces in one process and their
// teardown, and the product library's export.
//
// Standalone interfaces make the real busylight controller, whose lock has
// one fixed machine-wide name: this program runs under a CTest resource lock
// and removes that lock's named objects when a test ends.
#include "headset/plugin/CallControlPluginLibrary/call_control_interface.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "headset/devices/dci/dci_logger.h"
#include "headset/devices/dci/logger.h"
#include "headset/plugin/CallControlPluginLibrary/icall_control_listener.h"
#include "headset/plugin/CallControlPluginLibrary/isoftphone_event_handler.h"
#include "headset/plugin/CallControlPluginLibrary/task_executor.h"
#include "headset/plugin/tests/device_fakes.h"
#include "headset/plugin/tests/library_fakes.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "testkit/machine_lock/machine_lock.h"
#include "testkit/wait/wait.h"

namespace {

using plugin_test::SafeLogger;
using zoduzozud::CCallControlInterface;

// These paths must match the ones the library reads; with a wrong path, a case would look like a
// machine without that version and quietly test the wrong mode.
constexpr const char* kAppKey = "Software\\Ulkora\\Ulkora Connect\\Configs";
constexpr const char* kSdkKey = "SOFTWARE\\Ostrel\\Ostrel SDK\\Configs";
constexpr const char* kSdkFallbackKey = "SOFTWARE\\Wow6432Node\\Ostrel\\Ostrel SDK\\Configs";

// Called on the constructing thread and on the library's worker.
class SafeListener : public library_test::RecordingListener {
 public:
  // The base receives journal_ before that member is constructed, so its constructor may bind the
  // reference but must not use the vector.
  SafeListener() : RecordingListener(journal_) {}
  // Replaces the base's recording so that every append holds the mutex that Journal() also takes.
  void Add(std::string s) override {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.push_back(std::move(s));
  }
  // Returns a copy, so the caller can compare it while the worker goes on adding lines.
  std::vector<std::string> Journal() {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> journal_;
};

// Index of the first line equal to `text` at or after `from`; -1 when none.
int IndexOf(const std::vector<std::pair<int, std::string>>& lines, const std::string& text, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].second == text) return i;
  }
  return -1;
}

// Each test runs against its own directory tree, which the two environment variables present to
// the platform layer as registry and HID root. The tests must create their interfaces after SetUp
// and destroy them before TearDown, which deletes that tree and the lock's named objects.
class CallControlInterfaceTest : public ::testing::Test {
 protected:
  // First in and last out: no other run of the machine uses the busylight lock's fixed name
  // from before SetUp until TearDown has removed them.
  testkit::MachineLock machine_lock_{"ambrel_busylight_lock"};
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The process id and test name keep simultaneous runs apart. The tree is removed before it is
    // created because a stopped run with the same id may have left values behind.
    base_ = std::filesystem::temp_directory_path() / ("cci-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_ / "registry");
    // An empty device tree: tracking runs and finds nothing.
    std::filesystem::create_directories(base_ / "hid/sys/class/hidraw");
    std::filesystem::create_directories(base_ / "hid/dev");
    ::setenv("PARLUNE_REGISTRY_ROOT", (base_ / "registry").c_str(), 1);
    ::setenv("PARLUNE_HID_ROOT", (base_ / "hid").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PARLUNE_REGISTRY_ROOT");
    ::unsetenv("PARLUNE_HID_ROOT");
    std::filesystem::remove_all(base_);
    // Boost's named objects outlive the process that made them. Without the removal, a mutex left
    // locked by one run would still be locked for the next.
    boost::interprocess::named_mutex::remove("OSTREL_SDK_ABL_DEVICE_LOCK_Mtx");
    boost::interprocess::shared_memory_object::remove("OSTREL_SDK_ABL_DEVICE_LOCK_Mem");
  }
  // The assertions return from this helper only, so a value that could not be stored is reported
  // here while the test continues.
  static void Set(const char* key, const char* value, const std::string& text) {
    long status = 0;
    auto k = platform::registry::Key::create(platform::registry::Hive::kLocalMachine, key, status);
    ASSERT_TRUE(k);
    ASSERT_EQ(k->set_string(value, text), platform::registry::kOk);
  }
  // Needed between cases: a case without a value expects it to be absent, and one left from the
  // case before would choose the mode.
  void ClearRegistry() {
    std::filesystem::remove_all(base_ / "registry");
    std::filesystem::create_directories(base_ / "registry");
  }
  std::filesystem::path base_;
};

// The modes as seen from outside: standalone has an event handler and a quiet listener, the vendor
// app mode has no handler, and the inactive mode has a handler but tells the listener login status
// 4.
enum class Mode { kStandalone, kVendorApp, kInactive };

const char* Name(Mode m) {
  switch (m) {
    case Mode::kStandalone: return "standalone";
    case Mode::kVendorApp: return "vendor app";
    case Mode::kInactive: return "inactive";
  }
  return "?";
}

TEST_F(CallControlInterfaceTest, VersionValuesChooseTheMode) {
  struct Case {
    std::optional<std::string> app, sdk, sdk_fallback;
    Mode mode;
  };
  const Case cases[] = {
      {"4.6.0.123", std::nullopt, std::nullopt, Mode::kVendorApp},
      {"4.5.2.1", std::nullopt, std::nullopt, Mode::kInactive},
      {"4.7.0.1", "10.4.0.5", std::nullopt, Mode::kVendorApp},
      {"4.7.0.1", std::nullopt, std::nullopt, Mode::kStandalone},
      {"4.6", std::nullopt, std::nullopt, Mode::kInactive},
      {std::nullopt, "10.3.9.9", std::nullopt, Mode::kStandalone},
      {std::nullopt, "11.0.0.0", std::nullopt, Mode::kVendorApp},
      {std::nullopt, std::nullopt, "10.4.0.0", Mode::kVendorApp},
      {std::nullopt, std::nullopt, std::nullopt, Mode::kStandalone},
      {"4..1", std::nullopt, std::nullopt, Mode::kInactive},
      {"4.99999999999.0", std::nullopt, std::nullopt, Mode::kInactive},
      {std::string(300, '4'), std::nullopt, std::nullopt, Mode::kStandalone},
  };
  for (const Case& c : cases) {
    const std::string label = c.app.value_or("-") + " / " + c.sdk.value_or("-") + " / " + c.sdk_fallback.value_or("-");
    ClearRegistry();
    if (c.app) Set(kAppKey, "Version", *c.app);
    if (c.sdk) Set(kSdkKey, "CurrentVersion", *c.sdk);
    if (c.sdk_fallback) Set(kSdkFallbackKey, "CurrentVersion", *c.sdk_fallback);
    // Logger and listener are declared outside the inner block because the interface uses them
    // until its destructor ends, and its last log line is checked afterwards.
    SafeLogger logger;
    SafeListener listener;
    {
      CCallControlInterface cci(&logger, &listener, false);
      EXPECT_EQ(cci.GetVersion(), "1.4.1.2340");
      const bool has_handler = cci.GetSoftphoneEventHandler() != nullptr;
      switch (c.mode) {
        case Mode::kStandalone:
          EXPECT_TRUE(has_handler) << label;
          EXPECT_EQ(logger.Count("Connected to standalone Ostrel"), 1) << label;
          break;
        case Mode::kVendorApp:
          EXPECT_FALSE(has_handler) << label;
          EXPECT_EQ(logger.Count("Supported version of SDK is installed"), 1) << label;
          break;
        case Mode::kInactive:
          EXPECT_TRUE(has_handler) << label;
          // Nothing waits here, so the status must have been delivered by the time the constructor
          // returns.
          EXPECT_EQ(listener.Journal(), std::vector<std::string>{"LoginStatusChanged 4"}) << label;
          break;
      }
      if (c.mode != Mode::kInactive) {
        EXPECT_TRUE(listener.Journal().empty()) << label << " " << Name(c.mode);
      }
    }
    // The count must return to 0 in each case, because only a first instance probes the registry;
    // a leftover one would carry its mode into the next case.
    EXPECT_EQ(CCallControlInterface::InstanceCount(), 0) << label;
    EXPECT_EQ(logger.Count("CallControlInterface dtor completed"), 1) << label;
  }
}

// The handler of an inactive library is a real object that accepts every call, so callers need no
// null check in this mode, but nothing reaches the listener beyond the status sent at
// construction.
TEST_F(CallControlInterfaceTest, InactiveLibraryDropsEverySoftphoneEvent) {
  Set(kAppKey, "Version", "4.5.2.1");
  SafeLogger logger;
  SafeListener listener;
  {
    CCallControlInterface cci(&logger, &listener, false);
    auto handler = cci.GetSoftphoneEventHandler();
    ASSERT_TRUE(handler);
    handler->SendLoginEvent("Parlune", "Brand", "1.0");
    handler->SendIncomingCall("7");
    handler->SendActiveCall("7");
    handler->SendMuteStatus(true);
    handler->SendHoldCall("7");
    handler->SendEndCall("7");
    handler->SendActiveDeviceChanged(true, "some-device");
    handler->RequestSystemInformation();
    handler->SendLogoutEvent();
  }
  // The destructor drained the executor: anything posted would have run.
  EXPECT_EQ(listener.Journal(), std::vector<std::string>{"LoginStatusChanged 4"});
  // The events are dropped before anything is logged for them, and with no standalone members made
  // there is no task to reset them. The DCI logging is still reset, so that part of the teardown
  // does not depend on the mode.
  EXPECT_EQ(logger.CountPrefix("[Send"), 0);
  EXPECT_EQ(logger.Count("Adding task to reset standalone members"), 0);
  EXPECT_EQ(logger.Count("DCI Logging reset"), 1);
}

TEST_F(CallControlInterfaceTest, TwoInterfacesProbeOnceAndTheLastTearsDown) {
  Set(kSdkKey, "CurrentVersion", "10.3.9.9");
  SafeLogger logger;
  SafeListener listener;
  auto first = std::make_unique<CCallControlInterface>(&logger, &listener, false);
  // The second interface takes over the result of the first probe: the detection line stays at
  // one, while the connection line appears once for each interface.
  auto second = std::make_unique<CCallControlInterface>(&logger, &listener, false);
  EXPECT_EQ(CCallControlInterface::InstanceCount(), 2);
  EXPECT_EQ(logger.Count("First instance of call control interface"), 1);
  EXPECT_EQ(logger.Count("[CCallControlInterface] Detected Ostrel SDK Version: 10.3.9.9"), 1);
  EXPECT_EQ(logger.Count("Connected to standalone Ostrel"), 2);
  // Tracking starts in the background after the constructors return, so the line has to be waited
  // for.
  ASSERT_TRUE(testkit::wait_until([&] { return logger.Count("Starting device tracking ") == 1; }));
  EXPECT_NE(dynamic_cast<ulkora::dci::DCILogger*>(&ulkora::dci::logger()), nullptr);
  // Holding this pointer keeps the old executor allocated, so a new one cannot get the same
  // address and the later inequality check means something.
  const auto executor = ccpluginlibrary::CTaskExecutor::GetInstance();

  // Destroying one of two interfaces ends only its own registration: the headset controller, the
  // DCI logger and the executor are shared and must survive for the other.
  first.reset();
  EXPECT_EQ(CCallControlInterface::InstanceCount(), 1);
  EXPECT_EQ(logger.Count("CCallControlInterface ResetInstance completed"), 1);
  EXPECT_EQ(logger.Count("No softphones connected, resetting headset controller"), 0);
  EXPECT_EQ(logger.Count("CCallControlInterface TaskExecutor DestroyInstance"), 0);
  EXPECT_EQ(logger.Count("DCI Logging reset"), 0);
  EXPECT_NE(dynamic_cast<ulkora::dci::DCILogger*>(&ulkora::dci::logger()), nullptr);
  EXPECT_EQ(ccpluginlibrary::CTaskExecutor::GetInstance(), executor);
  // The first teardown logged some of the same texts, such as the completed ResetInstance line, so
  // the ordered search below starts after this point.
  const auto before_second = logger.Lines().size();

  second.reset();
  EXPECT_EQ(CCallControlInterface::InstanceCount(), 0);
  EXPECT_EQ(logger.Count("Starting device tracking "), 1);
  const auto lines = logger.Lines();
  // The last interface's teardown, in its order.
  const std::vector<std::string> order = {
      "CCallControlInterface ResetSoftphone handler",
      "Adding task to reset standalone members",
      "CCallControlInterface ResetInstance",
      "Remove CC handler from headset controler",
      "No softphones connected, resetting headset controller",
      "Stopping device tracking",
      "CCallControlInterface HSController reset",
      "CCallControlInterface ResetInstance completed",
      "Task completed",
      "CCallControlInterface TaskExecutor DestroyInstance",
      "CCallControlInterface TaskExecutor reset",
      "CCallControlInterface TaskExecutor reset is complete",
      "DCI Logging reset",
      "DCI Logging completed",
      "CallControlInterface dtor completed",
  };
  // Each search begins one past the previous match: a line found at index 40 makes the next search
  // start at 41. Other lines may come between, but a listed line that appears too early is
  // reported as missing.
  int at = static_cast<int>(before_second);
  for (const std::string& line : order) {
    const int found = IndexOf(lines, line, at);
    ASSERT_GE(found, 0) << "missing or out of order: " << line;
    at = found + 1;
  }
  EXPECT_EQ(dynamic_cast<ulkora::dci::DCILogger*>(&ulkora::dci::logger()), nullptr);
  // Asking for the instance creates a new executor once the old one was destroyed, so the next
  // statement has to destroy it again or it would outlive this test.
  EXPECT_NE(ccpluginlibrary::CTaskExecutor::GetInstance(), executor);
  ccpluginlibrary::CTaskExecutor::GetInstance()->DestroyInstance();
}

TEST_F(CallControlInterfaceTest, ANewFirstInterfaceProbesAgain) {
  SafeLogger logger;
  SafeListener listener;
  { CCallControlInterface standalone(&logger, &listener, false); }
  Set(kAppKey, "Version", "4.5.2.1");
  {
    CCallControlInterface inactive(&logger, &listener, false);
    // The journal is shared by both interfaces, so a single entry also shows that the standalone
    // one reported nothing.
    EXPECT_EQ(listener.Journal(), std::vector<std::string>{"LoginStatusChanged 4"});
  }
  EXPECT_EQ(logger.Count("First instance of call control interface"), 2);
}

TEST_F(CallControlInterfaceTest, ProductExportsTheEntryAndMakesAStandaloneInterface) {
  std::string error;
  // Loads the built product instead of the classes linked into this test, so it checks the export
  // table that a host would see. The library is declared before the interface and so is destroyed
  // after it, as the interface's code lives inside it.
  auto library = platform::module::Library::open(AMBREL_PRODUCT_PLUGIN, &error);
  ASSERT_TRUE(library) << error;
  for (const char* name : {"initialize", "uninitialize", "CreateCallControlInstance"}) {
    EXPECT_NE(library->symbol(name), nullptr) << name;
  }
  // The library's own classes stay inside the product.
  EXPECT_EQ(library->symbol("_ZN15ccpluginlibrary13CTaskExecutor11GetInstanceEv"), nullptr);
  using Create = zoduzozud::ICallControlInterface* (*)(zoduzozud::ILogger*, zoduzozud::ICallControlListener*, bool);
  // The cast is unchecked: the alias must repeat the exported function's exact signature, or the
  // call is undefined.
  auto create = reinterpret_cast<Create>(library->symbol("CreateCallControlInstance"));
  ASSERT_NE(create, nullptr);
  SafeLogger logger;
  SafeListener listener;
  // The caller owns the returned object and deletes it through the interface type.
  std::unique_ptr<zoduzozud::ICallControlInterface> cci(create(&logger, &listener, true));
  ASSERT_TRUE(cci);
  EXPECT_EQ(cci->GetVersion(), "1.4.1.2340");
  EXPECT_TRUE(cci->GetSoftphoneEventHandler());
  EXPECT_TRUE(testkit::wait_until([&] { return logger.Count("Starting device tracking ") == 1; }));
  // Destroyed explicitly so that the destructor's last line is logged before the checks, while
  // logger and listener still exist.
  cci.reset();
  EXPECT_EQ(logger.Count("CallControlInterface dtor completed"), 1);
  EXPECT_TRUE(listener.Journal().empty());
}

}  // namespace
