#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstring>

#include "velmora/control/details/hook_probe.h"
#include "velmora/control/tests/controller_harness.h"
#include "velmora/process/details/process_mgr_impl.h"
#include "velmora/process/velmora_process_manager.h"
#include "velmora_comms/controller/velmora_error.h"

namespace velmora::control::testing {
namespace {

// The first channel's blur strength in a stub "control" report.
Json blur_strength_of(const Json& event) {
  return Json::parse(event.at("text").get<std::string>())["effects_config_channels"][0]["preprocess"]["blur_strength"];
}

using ControllerLifecycle = ControllerTest;

TEST_F(ControllerLifecycle, InitRefusesBadOptionsInOrder) {
  struct Case {
    const char* name;
    std::function<void(ControllerOptions&)> change;
    velmora_errc expected;
  };
  using enum velmora_errc;
  const Case cases[] = {
      {"missing processor", [](ControllerOptions& o) { o.processor_path += ".missing"; }, kInvalidProcessorPath},
      {"empty crash and log path", [](ControllerOptions& o) { o.crash_path.clear(); o.log_path.clear(); },
       kEmptyCrashPath},
      {"empty log path", [](ControllerOptions& o) { o.log_path.clear(); }, kEmptyLogPath},
      {"empty resource path", [](ControllerOptions& o) { o.resource_path.clear(); }, kEmptyResourcePath},
      {"receive topic of 17", [](ControllerOptions& o) { o.recv_topic = std::string(17, 'r'); }, kInvalidRecvTopic},
      {"send topic of 17", [](ControllerOptions& o) { o.send_topic = std::string(17, 's'); }, kInvalidSendTopic},
      {"topic of exactly 16", [](ControllerOptions& o) { o.send_topic = std::string(16, 's'); }, kTopicTooLong},
      {"topic that names no ring", [](ControllerOptions& o) { o.send_topic = "bad/topic"; }, kIpcStartError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerOptions options = stub_options();
    c.change(options);
    auto controller = make_controller(options);
    EXPECT_EQ(controller->init(), code(c.expected));
    EXPECT_FALSE(controller->is_running());
    controller_.reset();
  }
  // A folder passes the existence check.
  ControllerOptions options = stub_options();
  options.processor_path = dir_.string();
  auto controller = make_controller(options);
  EXPECT_FALSE(controller->init());
  EXPECT_EQ(controller->state(), comms::ControllerState::HANDSHAKE_PENDING);
}

TEST_F(ControllerLifecycle, StartsTheStubAndBecomesReady) {
  auto controller = make_controller(stub_options());
  // Nothing started yet.
  EXPECT_EQ(controller->wait_until_ready(100), code(velmora_errc::kNotStarted));
  ASSERT_FALSE(controller->init());
  EXPECT_EQ(controller->state(), comms::ControllerState::HANDSHAKE_PENDING);
  ASSERT_FALSE(controller->start(false));
  EXPECT_TRUE(controller->is_running());
  EXPECT_EQ(controller->init(), code(velmora_errc::kAlreadyStarted));
  EXPECT_EQ(controller->wait_until_ready(0), code(velmora_errc::kStartTimedOut));
  ASSERT_FALSE(controller->wait_until_ready(10000));
  EXPECT_EQ(controller->state(), comms::ControllerState::RUNNING);
  EXPECT_TRUE(has_line(log_, "VelmoraController::on_process_started()"));
  EXPECT_TRUE(has_line(log_, "Handshake received. Sending current config."));
  // The handshake came before this wait: it still counts.
  EXPECT_FALSE(controller->wait_until_ready(1));
  // The settings reached the child after the handshake.
  EXPECT_TRUE(events_->wait_for("control"));
  EXPECT_TRUE(has_line(log_, "no current_bg_img_ to send"));

  EXPECT_TRUE(shut_down(*controller));
  EXPECT_FALSE(controller->is_running());
  EXPECT_EQ(controller->state(), comms::ControllerState::STOPPED);
  note_topics(*controller);
}

// A child quick enough to shake hands before its launch has returned still
// gets the settings: the parent is held right after the child exists until the
// handshake has been handled.
TEST_F(ControllerLifecycle, ChildThatShakesHandsBeforeItsLaunchReturnsGetsTheSettings) {
  static std::atomic<const velmora::testing::LogCapture*> log{nullptr};
  log = &log_;
  set_spawn_hook([](Process&) {
    const velmora::testing::LogCapture* capture = log.load();
    (void)testkit::wait_until([capture] { return capture->contains("no current_bg_img_ to send"); }, 20s);
  });
  auto controller = make_controller(stub_options());
  ASSERT_FALSE(controller->init());
  const std::error_code started = controller->start(false);
  set_spawn_hook(nullptr);
  ASSERT_FALSE(started);
  EXPECT_TRUE(has_line(log_, "Handshake received. Sending current config."));
  EXPECT_FALSE(has_line(log_, "Returning no error because the config value is cached"));
  ASSERT_FALSE(controller->wait_until_ready(10000));
  EXPECT_TRUE(events_->wait_for("control", 0, nullptr, 20s));
  EXPECT_TRUE(shut_down(*controller));
  note_topics(*controller);
}

TEST_F(ControllerLifecycle, ChildThatNeverShakesHandsTimesOut) {
  ControllerOptions options = stub_options();
  options.processor_path = recording_processor();
  auto controller = make_controller(options);
  ASSERT_FALSE(controller->init());
  ASSERT_FALSE(controller->start(false));
  EXPECT_EQ(controller->wait_until_ready(300), code(velmora_errc::kStartTimedOut));
  EXPECT_EQ(controller->state(), comms::ControllerState::HANDSHAKE_PENDING);
  // The readiness check while the handshake is pending.
  auto image = std::make_shared<Image>();
  image->details.width = 2;
  image->details.height = 2;
  image->data = std::shared_ptr<unsigned char>(new unsigned char[16](), std::default_delete<unsigned char[]>());
  EXPECT_EQ(controller->process_image(image), code(velmora_errc::kCommsNotReady));
  EXPECT_EQ(controller->exchange_info("hello"), code(velmora_errc::kSendConfigFailed));
  EXPECT_TRUE(has_line(log_, "VelmoraController::exchange_info error: Velmora process communication is not ready"));
  EXPECT_TRUE(shut_down(*controller));
  // Not running any more.
  EXPECT_EQ(controller->process_image(image), code(velmora_errc::kNotRunning));
  note_topics(*controller);
}

TEST_F(ControllerLifecycle, ManualStartLaunchesNothing) {
  auto controller = make_controller(stub_options());
  ASSERT_FALSE(controller->init());
  EXPECT_FALSE(controller->start(true));
  EXPECT_TRUE(has_line(log_, "VelmoraControllerImpl::start - manual_start enabled."));
  EXPECT_FALSE(controller->is_running());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(controller->wait_until_ready(5000), code(velmora_errc::kNotStarted));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  EXPECT_TRUE(children_of(::getpid()).empty());
}

TEST_F(ControllerLifecycle, ShutdownWithoutAChildSucceeds) {
  auto controller = make_controller(stub_options());
  EXPECT_FALSE(controller->shutdown());
  EXPECT_TRUE(has_line(log_, "VelmoraController::shutdown, velmora process stopped with exit code : 0"));
}

TEST_F(ControllerLifecycle, ChildExitRelaunchesOnNewTopicsWithTheSettings) {
  const ControllerOptions options = stub_options();
  auto controller = running_controller(options);
  ASSERT_FALSE(controller->set_blur_strength(4));
  auto background = std::make_shared<Image>();
  background->details.width = 4;
  background->details.height = 2;
  background->data = std::shared_ptr<unsigned char>(new unsigned char[32](), std::default_delete<unsigned char[]>());
  ASSERT_FALSE(controller->set_background_image(background));
  ASSERT_TRUE(events_->wait_for("background"));
  // Settings and backgrounds travel on different rings: the first child's
  // report of the new strength may come after its background report. Every
  // report of the first child must be in before the relaunched one's are read.
  ASSERT_TRUE(events_->wait_for("control", 0, [](const Json& event) { return blur_strength_of(event) == 4; }));

  const std::size_t from = events_->size();
  log_.clear();
  // The relaunch is held right after the new child exists until this test has
  // seen it ready: the restart report comes from the relaunching thread, after
  // the launch, and may come after the handshake that readiness waits for.
  static std::atomic<bool> relaunch_released{false};
  relaunch_released = false;
  set_spawn_hook([](Process&) { (void)testkit::wait_until([] { return relaunch_released.load(); }, 20s); });
  struct ReleaseRelaunch {
    ~ReleaseRelaunch() {
      relaunch_released = true;
      set_spawn_hook(nullptr);
    }
  } release_relaunch;
  ASSERT_FALSE(controller->exchange_info(R"({"stub":"exit","code":3})"));
  ASSERT_TRUE(testkit::wait_until([&] { return controller->options().send_topic != options.send_topic; }));
  const ControllerOptions renewed = controller->options();
  note_topics(*controller);
  EXPECT_TRUE(has_line(log_, "IPC recv topic is stale, generating a new unique id: " + options.recv_topic +
                                 " --> " + renewed.recv_topic));
  EXPECT_TRUE(has_line(log_, "IPC send topic is stale, generating a new unique id: " + options.send_topic +
                                 " --> " + renewed.send_topic));
  ASSERT_TRUE(testkit::wait_until([&] { return has_line_starting(log_, "Starting comms"); }));
  const std::size_t died = index_of_line(
      log_, "VelmoraController::on_process_stopped() - Velmora process died unexpectedly");
  ASSERT_NE(died, std::string::npos);
  EXPECT_LT(died, index_of_line(log_, "Stopping comms", died));
  EXPECT_LT(index_of_line(log_, "Stopping comms", died), index_of_line(log_, "Starting comms", died));

  // The relaunched child: new handshake, the settings and background again.
  ASSERT_FALSE(controller->wait_until_ready(10000));
  EXPECT_EQ(controller->process_manager()->instance_id(), 2);
  relaunch_released = true;
  EXPECT_TRUE(testkit::wait_until([&] { return has_line(log_, "Velmora process restarted. Instance id: 2"); }))
      << "no log line \"Velmora process restarted. Instance id: 2\"";
  EXPECT_TRUE(has_line(log_, "Sending current_bg_img_"));
  ASSERT_TRUE(events_->wait_for("background", from));
  const auto settings = events_->wait_for("control", from);
  ASSERT_TRUE(settings);
  EXPECT_EQ(blur_strength_of(*settings), 4);
  const auto command_line = stub_command_line(*controller);
  ASSERT_TRUE(command_line);
  const std::vector<std::string> args = command_line->at("args").get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 15u);
  EXPECT_EQ(args[11], "--ipc_send_topic");
  EXPECT_EQ(args[12], renewed.recv_topic);
  EXPECT_EQ(args[13], "--ipc_recv_topic");
  EXPECT_EQ(args[14], renewed.send_topic);
  EXPECT_EQ(args[7], "--config");
  EXPECT_EQ(Json::parse(args[8])["effects_config_channels"][0]["preprocess"]["blur_strength"], 4);
  EXPECT_EQ(args[4], per_instance_path(options.crash_path, 2));

  // shutdown renews the topics once more and opens nothing.
  log_.clear();
  ASSERT_TRUE(shut_down(*controller));
  ASSERT_TRUE(testkit::wait_until([&] { return controller->options().send_topic != renewed.send_topic; }));
  note_topics(*controller);
  EXPECT_EQ(controller->state(), comms::ControllerState::STOPPED);
  // The end report renews the topics and would reopen the channels right
  // after, in the same call, which holds the controller: once the controller
  // is gone that call has returned.
  controller_.reset();
  controller.reset();
  ASSERT_TRUE(testkit::wait_until([] { return VelmoraControllerImpl::live_controllers() == 0; }));
  EXPECT_FALSE(has_line_starting(log_, "Starting comms"));
  EXPECT_FALSE(has_line_starting(log_, "VelmoraController::on_process_stopped() - Velmora process died"));
}

// A relaunch calls the controller's config and restarted hooks on the process
// manager's thread, under the manager's own lock, and each hook holds the
// controller for its call. When the owner lets go right then, the hook's
// reference is the last one: the controller still goes, and stops the
// relaunched child and releases the manager.
TEST_F(ControllerLifecycle, OwnerLettingGoWhileARelaunchHookHoldsTheControllerStopsEverything) {
  static std::atomic<const char*> hold{nullptr};  // the hook to hold, once
  static std::atomic<bool> holding{false};
  static std::atomic<bool> released{false};
  details::set_hook_probe([](const char* hook) {
    const char* wanted = hold.load();
    if (wanted == nullptr || std::strcmp(hook, wanted) != 0 || !hold.compare_exchange_strong(wanted, nullptr)) return;
    holding = true;
    (void)testkit::wait_until([] { return released.load(); }, 20s);
  });
  struct ClearProbe {
    ~ClearProbe() {
      released = true;
      details::set_hook_probe(nullptr);
    }
  } clear_probe;
  for (const char* hook : {"config", "restarted"}) {
    SCOPED_TRACE(hook);
    holding = false;
    released = false;
    auto controller = running_controller(stub_options());
    const auto command_line = stub_command_line(*controller);
    ASSERT_TRUE(command_line);
    hold = hook;
    ASSERT_EQ(::kill(command_line->at("pid").get<pid_t>(), SIGKILL), 0);
    ASSERT_TRUE(testkit::wait_until([] { return holding.load(); }));
    note_topics(*controller);  // renewed when the end was reported, before the relaunch
    const std::weak_ptr<windows::WindowsVelmoraProcessManager> manager = controller->process_manager();
    controller_.reset();
    controller.reset();
    released = true;
    // Run on the relaunching thread, the destruction would wait there for the
    // manager's lock that this very thread holds, and keep the manager.
    ASSERT_TRUE(testkit::wait_until([&] { return manager.expired(); }, 20s));
    parlune::tasks::wait_for_reaper();
    EXPECT_TRUE(children_of(::getpid()).empty());
    EXPECT_TRUE(leftover_shm().empty()) << join(leftover_shm());
  }
}

TEST_F(ControllerLifecycle, CrashReportReachesTheCallbackAsLogPathThenCrashPath) {
  ControllerOptions options = stub_options();
  auto controller = make_controller(options);
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> reports;
  controller->set_crash_callback([&](std::string log_path, std::string crash_path) {
    std::lock_guard lock(mutex);
    reports.emplace_back(std::move(log_path), std::move(crash_path));
  });
  ASSERT_FALSE(controller->init());
  ASSERT_FALSE(controller->start(false));
  ASSERT_FALSE(controller->wait_until_ready(10000));
  ASSERT_FALSE(controller->exchange_info(R"({"stub":"crash","signal":11})"));
  ASSERT_TRUE(testkit::wait_until([&] {
    std::lock_guard lock(mutex);
    return !reports.empty();
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports[0].first, per_instance_path(options.log_path, 1));
    EXPECT_EQ(reports[0].second, (dir_ / "crash" / "velmora_crash_1.txt").string());
  }
  // Logged masked: the folder names never reach the log.
  EXPECT_TRUE(has_line(log_, "Received log path for the recently crashed process: {filepath}.log"));
  EXPECT_TRUE(has_line(log_, "Received crash stack path for the recently crashed process: {filepath}.txt"));
  // The crashed child is relaunched.
  ASSERT_TRUE(testkit::wait_until([&] { return controller->process_manager()->instance_id() == 2; }));
  note_topics(*controller);
  ASSERT_FALSE(controller->wait_until_ready(10000));
  ASSERT_TRUE(shut_down(*controller));
  note_topics(*controller);
}

TEST_F(ControllerLifecycle, SettingsCachedBeforeInitReachTheCommandLine) {
  ControllerOptions options = stub_options();
  options.processor_path = recording_processor();
  auto controller = make_controller(options);
  EXPECT_FALSE(controller->set_blur_strength(3));
  EXPECT_TRUE(has_line(log_, "Returning no error because the config value is cached"));
  ASSERT_FALSE(controller->init());
  ASSERT_FALSE(controller->start(false));
  ASSERT_TRUE(testkit::wait_until([&] { return std::filesystem::exists(recorded(0, ".args")); }));
  const std::vector<std::string> args = read_lines(recorded(0, ".args"));
  ASSERT_EQ(args.size(), 14u);  // the program itself is $0
  EXPECT_EQ(args[0], "--heartbeat_timeout");
  EXPECT_EQ(args[1], "5");
  EXPECT_EQ(args[6], "--config");
  EXPECT_EQ(Json::parse(args[7])["effects_config_channels"][0]["preprocess"]["blur_strength"], 3);
  EXPECT_EQ(args[8], "--resource_path");
  EXPECT_EQ(args[9], options.resource_path);
  EXPECT_EQ(args[11], options.recv_topic);
  EXPECT_EQ(args[13], options.send_topic);
  const std::string env = read_file(recorded(0, ".env"));
  EXPECT_NE(env.find("MTL_DEBUG_LAYER=0"), std::string::npos);
  ASSERT_TRUE(shut_down(*controller));
  note_topics(*controller);
}

}  // namespace
}  // namespace velmora::control::testing
