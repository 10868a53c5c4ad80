#include "velmora/process/windows_velmora_process_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/task_runner/reaper.h"
#include "velmora/process/process_error.h"
#include "velmora/process/tests/manager_support.h"

namespace velmora::windows {
namespace {

using namespace std::chrono_literals;
using velmora::testing::launch_count;
using velmora::testing::LogCapture;
using velmora::testing::TempDir;

struct Crash {
  std::wstring log_path;
  std::wstring crash_file;
  bool child_had_exited;
};

// The manager with a mark of its destruction, which runs on the reaper when
// one of the manager's own threads held it last.
class ObservedManager : public WindowsVelmoraProcessManager {
 public:
  ObservedManager(ControllerOptions options, std::atomic<bool>& destroyed)
      : WindowsVelmoraProcessManager(std::move(options)), destroyed_(destroyed) {}
  ~ObservedManager() override { destroyed_ = true; }

 private:
  std::atomic<bool>& destroyed_;
};

class WindowsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crashes_ = dir_.path() / "crashes";
    std::filesystem::create_directory(crashes_);
    options_.send_topic = "wsend";
    options_.recv_topic = "wrecv";
    options_.heartbeat_timeout_ms = 5000;
    options_.log_path = dir_.str() + "/logs/velmora.log";
    options_.crash_path = (crashes_ / "crash.dmp").string();
    options_.resource_path = dir_.str();
  }
  void TearDown() override {
    if (manager_) manager_->stop();
    manager_.reset();
    if (!made_) return;
    // A crash report or an end report may hold the manager a moment longer;
    // its destruction then runs on the reaper. It has finished, its threads
    // joined, before the folder and the crash list it reports to go.
    EXPECT_TRUE(testkit::wait_until([this] { return destroyed_.load(); })) << "the manager was not destroyed";
    parlune::tasks::wait_for_reaper();
  }
  void make(bool with_callback = true) {
    manager_ = GeneralProcessManager::create_managed<ObservedManager>(options_, destroyed_);
    made_ = true;
    manager_->set_restart_backoff(10ms, 40ms);
    if (!with_callback) return;
    manager_->set_crash_callback([this](const std::wstring& log_path, const std::wstring& crash_file) {
      std::lock_guard<std::mutex> lock(mutex_);
      crashes_seen_.push_back({log_path, crash_file, std::filesystem::exists(dir_.path() / "exiting")});
    });
  }
  std::error_code start_script() {
    const auto script = velmora::testing::write_processor_script(dir_);
    return manager_->start_process(script.string(), dir_.str());
  }
  // The fake processor from a link in the test's folder, where it looks for
  // its triggers and writes what it holds.
  std::error_code start_fake_processor() {
    const std::filesystem::path helper = velmora::testing::fake_processor_path();
    if (helper.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
    const auto link = dir_.path() / "fake_processor";
    std::filesystem::create_symlink(helper, link);
    return manager_->start_process(link.string(), dir_.str());
  }
  std::vector<Crash> crashes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return crashes_seen_;
  }
  void touch(const std::string& name) { std::ofstream(crashes_ / name) << "report"; }

  TempDir dir_;
  std::filesystem::path crashes_;
  ControllerOptions options_;
  std::atomic<bool> destroyed_{false};
  bool made_ = false;
  std::shared_ptr<WindowsVelmoraProcessManager> manager_;
  std::mutex mutex_;
  std::vector<Crash> crashes_seen_;
};

TEST_F(WindowsManagerTest, ACrashPathWithoutFolderRefusesToStart) {
  LogCapture log;
  options_.crash_path = "dump.dmp";
  make();
  std::atomic<int> launches{0};
  manager_->set_started_callback([&launches] { ++launches; });
  manager_->set_restarted_callback([&launches](std::int32_t, std::error_code) { ++launches; });
  const std::error_code ec = start_script();
  EXPECT_EQ(ec, make_process_error(process_error::crash_handler_failed));
  EXPECT_EQ(ec.message(), "Process manager failed to setup crash handler");
  EXPECT_FALSE(manager_->is_started());
  EXPECT_FALSE(manager_->is_process_running());
  EXPECT_TRUE(log.contains("ERROR: failed to setup crash handler for Velmora process"));
  // A launch is reported from within start, a relaunch on a thread of the
  // manager that its destruction joins: once it is gone, none can come.
  manager_.reset();
  EXPECT_EQ(launches.load(), 0);
  EXPECT_EQ(launch_count(dir_), 0);
}

TEST_F(WindowsManagerTest, OnlyTheExactReportOfTheCurrentInstanceIsACrash) {
  LogCapture log;
  make();
  ASSERT_FALSE(start_script());
  EXPECT_TRUE(log.contains("velmora::windows::WindowsVelmoraProcessManager::WindowsVelmoraProcessManager created"));
  EXPECT_TRUE(log.contains("Windows process crash directory: crashes"));
  EXPECT_TRUE(log.contains("New crash instance id: 1, new lock file id: wsend"));
  // The changes the watcher hands over for each of these (its own test pins
  // which change a file operation gives), straight to the handler, which
  // reports on the calling thread: nothing to wait for.
  const std::pair<std::wstring, std::uint32_t> not_reports[] = {
      {L"crash_2.txt", 1},   // another instance
      {L"crash_1.TXT", 1},   // case differs
      {L"crash_1.dmp", 1},   // the dump, not the report
      {L"xcrash_1.txt", 1},
      {L"crash_1.txt", 5},   // renamed in: not new
      {L"crash_1.txt", 4},   // renamed away
      {L"crash_1.txt", 2},   // removed
  };
  for (const auto& [name, action] : not_reports) {
    manager_->on_crash_dir_change(name, action);
    EXPECT_TRUE(crashes().empty()) << std::filesystem::path(name).string() << " " << action;
  }
  EXPECT_FALSE(log.contains("Detected crash file"));

  // The same through the folder, then the report itself, which alone is one.
  touch("crash_2.txt");
  touch("crash_1.TXT");
  touch("crash_1.dmp");
  touch("xcrash_1.txt");
  std::ofstream(dir_.path() / "elsewhere.txt") << "x";
  std::filesystem::rename(dir_.path() / "elsewhere.txt", crashes_ / "crash_1.txt");
  std::filesystem::remove(crashes_ / "crash_1.txt");
  touch("crash_1.txt");
  ASSERT_TRUE(testkit::wait_until([&] { return !crashes().empty(); }));
  EXPECT_EQ(crashes().size(), 1u);
  EXPECT_EQ(crashes()[0].log_path, (dir_.path() / "logs" / "velmora_1.log").wstring());
  EXPECT_EQ(crashes()[0].crash_file, (crashes_ / "crash_1.txt").wstring());
  EXPECT_TRUE(log.contains("Detected crash file: crash_1.txt"));
  EXPECT_TRUE(log.contains("Acquiring lock file with id: wsend"));
}

TEST_F(WindowsManagerTest, WithoutACallbackTheReportIsIgnored) {
  LogCapture log;
  make(false);
  ASSERT_FALSE(start_script());
  touch("crash_1.txt");
  ASSERT_TRUE(
      testkit::wait_until([&] { return log.contains("Ignoring reported crash because callback was not set"); }));
  EXPECT_FALSE(log.contains("Acquiring lock file"));
}

TEST_F(WindowsManagerTest, TheReportWaitsForTheCrashedChildToReleaseItsLock) {
  make();
  ASSERT_FALSE(start_fake_processor());
  // The child holds "<its receive topic>.lock", the controller's send topic.
  ASSERT_TRUE(testkit::wait_until([&] { return dir_.read("locked_wsend") == "owned"; }));
  dir_.write("crash_now", "");
  ASSERT_TRUE(testkit::wait_until([&] { return crashes().size() == 1; }));
  EXPECT_TRUE(crashes()[0].child_had_exited);
  EXPECT_EQ(crashes()[0].crash_file, (crashes_ / "crash_1.txt").wstring());
}

TEST_F(WindowsManagerTest, AChildThatEndsHoldingItsLockLeavesNoLockFile) {
  make();
  ASSERT_FALSE(start_fake_processor());
  ASSERT_TRUE(testkit::wait_until([&] { return dir_.read("locked_wsend") == "owned"; }));
  const auto locks = dir_.path() / "locks";
  ASSERT_TRUE(std::filesystem::exists(locks / "wsend.lock"));
  // The relaunch takes a lock of another name, so the first one's file is
  // left to the manager alone.
  ControllerOptions renewed = options_;
  renewed.send_topic = "wsend2";
  manager_->set_options(renewed);
  dir_.write("vanish", "");
  ASSERT_TRUE(testkit::wait_until([&] { return dir_.read("locked_wsend2") == "owned"; }));
  EXPECT_FALSE(std::filesystem::exists(locks / "wsend.lock"));
  EXPECT_TRUE(std::filesystem::exists(locks / "wsend2.lock"));
}

TEST_F(WindowsManagerTest, AStoppedChildLeavesNoLockFile) {
  make();
  ASSERT_FALSE(start_fake_processor());
  ASSERT_TRUE(testkit::wait_until([&] { return dir_.read("locked_wsend") == "owned"; }));
  const auto file = dir_.path() / "locks" / "wsend.lock";
  ASSERT_TRUE(std::filesystem::exists(file));
  // The stop ends the child without its letting go of the lock.
  manager_->stop();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(WindowsManagerTest, TheExpectedReportFollowsTheRelaunches) {
  make();
  ASSERT_FALSE(start_script());
  ASSERT_TRUE(testkit::wait_until([&] { return launch_count(dir_) == 1; }));
  ControllerOptions renewed = options_;
  renewed.send_topic = "wsend2";
  manager_->set_options(renewed);
  manager_->manual_restart();
  ASSERT_TRUE(testkit::wait_until([&] { return manager_->crash_instance_id() == 2; }));
  EXPECT_EQ(manager_->lock_id(), "wsend2");
  // An older instance's report is no crash now (handled on this thread, so
  // nothing to wait for), nor through the folder, before the current one.
  manager_->on_crash_dir_change(L"crash_1.txt", 1);
  EXPECT_TRUE(crashes().empty());
  touch("crash_1.txt");
  touch("crash_2.txt");
  ASSERT_TRUE(testkit::wait_until([&] { return !crashes().empty(); }));
  EXPECT_EQ(crashes().size(), 1u);
  EXPECT_EQ(crashes()[0].log_path, (dir_.path() / "logs" / "velmora_2.log").wstring());
}

TEST_F(WindowsManagerTest, AStartAfterStopKeepsWatching) {
  make();
  ASSERT_FALSE(start_script());
  ASSERT_TRUE(testkit::wait_until([&] { return launch_count(dir_) == 1; }));
  manager_->stop();
  ASSERT_FALSE(start_script());
  ASSERT_TRUE(testkit::wait_until([&] { return launch_count(dir_) == 2; }));
  touch("crash_1.txt");
  ASSERT_TRUE(testkit::wait_until([&] { return crashes().size() == 1; }));
}

}  // namespace
}  // namespace velmora::windows
