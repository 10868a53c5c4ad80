// The processor controller between a fake graph solution and a client-side
// communicator in the same process, paired on unique topics.
#include "testkit/wait/wait.h"
#include "velmora_arch/processor_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/fake_clock.h"
#include "velmora/settings/settings.h"
#include "velmora/utils/perf/perf_manager.h"
#include "velmora/utils/perf/testing/scoped_fake_clock.h"
#include "velmora_arch/tests/processor_log_capture.h"
#include "velmora_comms/comms/control_protocol.h"
#include "velmora_comms/comms/tests/test_owners.h"
#include "velmora_comms/ipc/tests/support.h"

namespace velmora {
namespace {

using comms::VelmoraResult;
using comms::media::ImageDetails;
using comms::media::ImageFormat;

// rfind with position 0 can match only at the start of a line, so this is a prefix test: "Failed
// to set controls: " is found whatever reason follows it.
bool has_line(log_capture::CaptureAppender& log, const std::string& prefix) {
  const std::vector<std::string> lines = log.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Stands in for the graph: records what it is given and answers every pushed
// frame at once with a BGRA composite of the frame's size and timestamp on
// stream 0 (and on stream 1 when `second_stream`).
class FakeSolution final : public AsyncSolution {
 public:
  // The controller owns the solution through a unique_ptr, so this state lives apart from it and
  // the test keeps a second reference. A test can thus choose failures before init and read the
  // counters afterwards. Switches set before the controller exists are written without the mutex;
  // once it runs, the mutex guards the fields.
  struct Shared {
    std::mutex mutex;
    int initialized = 0;
    int started = 0;
    int stopped = 0;
    std::vector<SolutionImage> frames;  // kept while `hold_frames`
    int pushed = 0;
    bool hold_frames = false;
    bool second_stream = false;
    std::optional<std::string> fail_initialize, fail_start, fail_push;
    // Indices count from 0 in the order in which the controller registers, so -1 matches none and
    // lets them all succeed.
    int fail_registration = -1;  // index of the registration that fails
    int registrations = 0;
    std::vector<ImageCallback> composite_callbacks;
    ImageCallback mask;
    GestureCallback gesture;
    BRBCallback brb;
    std::function<void()> on_stop;  // runs inside Stop, outside the mutex
  };

  explicit FakeSolution(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  VelmoraResult Initialize() override {
    std::lock_guard lock(s_->mutex);
    ++s_->initialized;
    // An empty string still means failure here, only one without text; std::nullopt alone means
    // success. The init test uses the difference to check the fallback message.
    return s_->fail_initialize ? VelmoraResult::failure(*s_->fail_initialize) : VelmoraResult::success();
  }
  VelmoraResult Start() override {
    std::lock_guard lock(s_->mutex);
    ++s_->started;
    return s_->fail_start ? VelmoraResult::failure(*s_->fail_start) : VelmoraResult::success();
  }
  void Stop() override {
    std::function<void()> on_stop;
    {
      std::lock_guard lock(s_->mutex);
      ++s_->stopped;
      // The hook is copied under the mutex and called after it is released. A hook may block, as
      // in the slow-stop test, and would otherwise hold up PushFrame and each test that reads the
      // counters.
      on_stop = s_->on_stop;
    }
    if (on_stop) on_stop();
  }
  std::shared_ptr<GraphContainer> GetGraphContainer() override { return nullptr; }

  VelmoraResult SetGestureCallback(GestureCallback callback, bool) override {
    return registration([&] { s_->gesture = std::move(callback); });
  }
  // The stream number is ignored: a callback's position in composite_callbacks stands for its
  // stream. PushFrame therefore relies on the controller registering stream 0 before stream 1.
  VelmoraResult SetFinalImageCallback(ImageCallback callback, std::uint16_t) override {
    return registration([&] { s_->composite_callbacks.push_back(std::move(callback)); });
  }
  VelmoraResult SetMaskCallback(ImageCallback callback, bool) override {
    return registration([&] { s_->mask = std::move(callback); });
  }
  VelmoraResult SetBRBCallback(BRBCallback callback, bool) override {
    return registration([&] { s_->brb = std::move(callback); });
  }
  VelmoraResult SetOverloadCallback(OverloadCallback, bool) override { return registration([] {}); }

  // Composites are delivered on the caller's thread, before this returns. The callbacks are copied
  // under the mutex and called without it, because they run controller code. A frame refused
  // through fail_push is still counted in `pushed`, but is neither kept nor answered.
  VelmoraResult PushFrame(const SolutionImage& frame) override {
    std::vector<ImageCallback> callbacks;
    bool second = false;
    {
      std::lock_guard lock(s_->mutex);
      ++s_->pushed;
      if (s_->fail_push) return VelmoraResult::failure(*s_->fail_push);
      // The copy shares the pixels through `data`, so a kept frame goes on occupying its slot of
      // the ring. The freeze test builds on this.
      if (s_->hold_frames) s_->frames.push_back(frame);
      callbacks = s_->composite_callbacks;
      second = s_->second_stream;
    }
    // The second condition ends the loop when fewer callbacks were registered than streams are
    // wanted, so the index stays inside the vector.
    for (std::uint16_t stream = 0; stream < (second ? 2 : 1) && stream < callbacks.size(); ++stream) {
      SolutionImage composite;
      composite.details = frame.details;
      composite.details.format = ImageFormat::BGRA;
      composite.details.stream_id = stream;
      composite.details.processing_time_us = 7;
      // The size is that of BGRA even when the frame came as I420: a 64x48 frame arrives with 4608
      // bytes and is answered with 12288.
      const std::size_t bytes = frame.details.width * frame.details.height * 4;
      composite.data = std::shared_ptr<unsigned char>(new unsigned char[bytes], std::default_delete<unsigned char[]>());
      std::memset(composite.data.get(), 0x40 + stream, bytes);
      callbacks[stream](composite);
    }
    return VelmoraResult::success();
  }

 private:
  template <typename Keep>
  VelmoraResult registration(Keep&& keep) {
    std::lock_guard lock(s_->mutex);
    // The index is taken before the check, so a refused registration counts as attempted: with
    // fail_registration = 3 the counter ends at 4. The refused callback is not stored.
    const int index = s_->registrations++;
    if (index == s_->fail_registration) return VelmoraResult::failure("registration " + std::to_string(index));
    keep();
    return VelmoraResult::success();
  }

  std::shared_ptr<Shared> s_;
};

// The settings interface, recording what the controller asks of it.
class FakeSettings final : public settings::VelmoraSettings {
 public:
  // A default-constructed error_code means no error, so the setters that no test looks at simply
  // succeed.
  std::error_code set_gesture_mode(std::int32_t) override { return {}; }
  std::error_code set_vbr_mode(std::int32_t) override { return {}; }
  std::error_code set_blur_strength(std::int32_t) override { return {}; }
  std::error_code set_background_image(std::shared_ptr<settings::BackgroundImage> image) override {
    std::lock_guard lock(mutex);
    // Keeping the pointer lets the background test hold the image while it checks that the ring
    // slot is free again.
    backgrounds.push_back(std::move(image));
    return {};
  }
  std::error_code set_background_path(const std::string&) override { return {}; }
  std::error_code load_preset_from_file(const std::string&) override { return {}; }
  std::error_code load_preset_from_json(const std::string&) override { return {}; }
  std::error_code update_effects() override {
    ++effects_updates;
    return {};
  }
  std::error_code set_model_quality(std::int32_t value) override {
    // A refusal leaves `quality` as it was, at -1 if nothing has been set yet.
    if (fail_quality) return std::make_error_code(std::errc::invalid_argument);
    quality = value;
    return {};
  }
  std::int32_t get_model_quality() override { return quality.load(); }
  std::error_code set_skip_frame(std::int32_t) override { return {}; }
  std::error_code set_mask_buffer(std::int32_t) override { return {}; }
  std::error_code set_inference_fps(float) override { return {}; }
  std::error_code set_render_fps(float) override { return {}; }
  std::error_code set_zrk_device(std::int32_t) override { return {}; }
  std::error_code set_render_device(std::int32_t) override { return {}; }
  EffectsConfig& get_effects_config() override { return effects; }
  std::error_code set_effects_stream(std::uint16_t) override { return {}; }
  std::error_code enable_effect_stream(std::uint16_t, bool) override { return {}; }
  std::error_code enable_render_for_stream(std::uint16_t, bool) override { return {}; }
  std::error_code update_all_settings(const VelmoraConfig&) override {
    ++settings_updates;
    return {};
  }
  std::int32_t get_gesture_mode() override { return 0; }
  std::int32_t get_vbr_mode() override { return 0; }
  std::int32_t get_zrk_device() override { return 0; }
  std::int32_t get_render_device() override { return 0; }
  VelmoraConfig& get_config() override { return config; }

  std::mutex mutex;
  std::vector<std::shared_ptr<settings::BackgroundImage>> backgrounds;
  // The tests expect 1 for kMed and 2 for kHigh; starting at -1 shows up a controller that never
  // set the quality.
  std::atomic<int> quality{-1};
  std::atomic<int> settings_updates{0};
  std::atomic<int> effects_updates{0};
  bool fail_quality = false;
  VelmoraConfig config;
  EffectsConfig effects;
};

// One controller with its fake solution and settings, and the client side.
struct Rig {
  Rig() : solution(std::make_shared<FakeSolution::Shared>()), container(std::make_shared<FakeSettings>()) {
    // The capture is shared by the tests in this process, so lines left by an earlier Rig are
    // dropped; otherwise has_line could be satisfied by a previous case.
    log.clear();
  }

  // The controller's clock (heartbeat times); the test moves it.
  platform::testing::FakeClock clock;

  void make() {
    controller = std::make_shared<VelmoraProcessorController>(
        std::make_unique<FakeSolution>(solution), [c = container] { return c; }, shutdown, clock);
    std::weak_ptr<VelmoraProcessorController> weak = controller;
    // The hook holds only a weak reference, so `shutdown` does not keep the controller alive, and
    // a shutdown task that comes after the controller is gone does nothing. It is set before the
    // runner starts, so the runner finds it in place.
    shutdown.set_stop([weak] {
      if (auto c = weak.lock()) c->stop();
    });
    shutdown.start_runner();
  }

  // The topics are named by their reader: the controller sends on to_client and receives on
  // to_processor. connect passes the same pair to the client the other way round.
  ProcessorArgs args(const std::string& quality = "med", std::int32_t timeout = 0) const {
    ProcessorArgs a;
    a.ipc_send_topic = to_client;
    a.ipc_recv_topic = to_processor;
    a.model_quality = quality;
    a.heartbeat_timeout = timeout;
    return a;
  }

  // init and start, with the client side connected.
  void run(std::int32_t timeout = 0) {
    make();
    connect(timeout);
  }
  // init and start of a controller made already.
  void connect(std::int32_t timeout = 0) {
    // The client listens before the controller starts, so that the handshake finds it there. The
    // ASSERT macros return from the function they stand in, which is why connect and run must
    // return void.
    ASSERT_TRUE(client.communicator.start(to_processor, to_client).ok());
    ASSERT_TRUE(controller->init().ok());
    ASSERT_TRUE(controller->start(args("med", timeout)).ok());
    // start returning does not yet mean that the client has seen the handshake, so the tests wait
    // for it here and begin with both sides connected.
    ASSERT_TRUE(testkit::wait_until([&] { return client.handshakes.load() == 1; }));
  }

  VelmoraResult send_frame(ImageFormat format, std::uint64_t width, std::uint64_t height, std::uint64_t timestamp,
                           unsigned char fill = 0x11) {
    ImageDetails details;
    details.format = format;
    details.width = width;
    details.height = height;
    details.timestamp = timestamp;
    // The byte count follows from format and size: 16x16 is 1024 bytes as BGRA and 384 as I420.
    const std::uint64_t bytes = *details.num_elems();
    std::vector<unsigned char> pixels(bytes, fill);
    return client.communicator.send_frame(pixels.data(), bytes, details);
  }

  ~Rig() {
    // Many tests have stopped the controller by now, directly or through the shutdown task; a
    // repeated stop changes nothing. The runner ends next, before the members that its task uses
    // are destroyed. The null check covers a Rig whose make was not called.
    if (controller) controller->stop();
    shutdown.stop_runner();
    client.communicator.stop();
  }

  log_capture::CaptureAppender& log = log_capture::capture();
  std::string to_processor = testing::unique_topic("pcp");
  std::string to_client = testing::unique_topic("pcc");
  std::shared_ptr<FakeSolution::Shared> solution;
  std::shared_ptr<FakeSettings> container;
  ProcessorShutdown shutdown;
  testing::ControllerOwner client;
  // Declared last and so destroyed first, while the clock and the shutdown object it was given
  // still exist.
  std::shared_ptr<VelmoraProcessorController> controller;
};

TEST(ProcessorController, InitRegistersFiveCallbacksAndStartConnects) {
  Rig rig;
  rig.run();
  {
    // The block releases the mutex before stop is called below: FakeSolution::Stop takes the same
    // mutex, and holding it here would deadlock.
    std::lock_guard lock(rig.solution->mutex);
    EXPECT_EQ(rig.solution->initialized, 1);
    EXPECT_EQ(rig.solution->started, 1);
    // The five are two composite streams, the mask, the gesture and the BRB callback. An overload
    // callback would be counted as well and make it six.
    EXPECT_EQ(rig.solution->registrations, 5);
    EXPECT_EQ(rig.solution->composite_callbacks.size(), 2u);
  }
  EXPECT_EQ(rig.container->quality.load(), 1);
  EXPECT_TRUE(has_line(rig.log, "Setting quality to kMed"));
  EXPECT_TRUE(has_line(rig.log, "Heartbeat timeout threshold set to : 0 seconds"));
  EXPECT_EQ(rig.controller->communicator().state(), comms::ControllerState::RUNNING);

  // stop drains and closes; a second one changes nothing.
  EXPECT_TRUE(rig.controller->stop().ok());
  EXPECT_TRUE(rig.controller->stop().ok());
  // The count is -1 when the channels are closed, while 0 means open with no slot in use. Several
  // tests use this to tell whether the controller has stopped.
  EXPECT_EQ(rig.controller->communicator().frame_slots_in_use(), -1);
  std::lock_guard lock(rig.solution->mutex);
  // A lower bound, because the repeated stop may reach the graph again.
  EXPECT_GE(rig.solution->stopped, 1);
}

struct InitCase {
  const char* name;
  std::optional<std::string> fail_initialize;
  int fail_registration;
  std::string message;
  int registrations;  // attempted
};

// init ends at the first failure, which the count of attempts shows: a failing Initialize leaves
// it at 0, and for the mask the registrations 0 to 2 succeed and 3 fails, which makes 4. An empty
// failure text is replaced by "Unknown Error".
TEST(ProcessorController, InitFailuresEndInitWithTheirMessage) {
  const InitCase cases[] = {
      {"initialize", std::string("no graph"), -1, "no graph", 0},
      {"initialize without text", std::string(""), -1, "Unknown Error", 0},
      {"first composite", std::nullopt, 0, "registration 0", 1},
      {"mask", std::nullopt, 3, "registration 3", 4},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.solution->fail_initialize = c.fail_initialize;
    rig.solution->fail_registration = c.fail_registration;
    rig.make();
    const VelmoraResult result = rig.controller->init();
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.message.value_or("<none>"), c.message);
    std::lock_guard lock(rig.solution->mutex);
    EXPECT_EQ(rig.solution->registrations, c.registrations);
  }
}

struct StartCase {
  const char* name;
  std::string quality;
  std::optional<std::string> fail_start;
  bool fail_quality;
  std::string message;
  int started;
  bool graph_stopped;
};

// The cases follow the order of the steps in start. A bad quality name is refused before the graph
// starts, so started stays 0. A graph that refuses to start needs no stop. When the settings
// refuse the quality the graph is already running, so start has to stop it again. In none of them
// are the channels opened.
TEST(ProcessorController, StartFailuresLeaveNothingRunning) {
  // The text of an error_code depends on the platform's library, so the expected message is taken
  // from there and not written out.
  const std::string quality_error = std::make_error_code(std::errc::invalid_argument).message();
  // The quality name is "k" plus the argument with only its first letter raised: "med" and "Med"
  // give kMed, while "MED" gives kMED, which names no quality, and an empty argument leaves the
  // bare "k".
  const StartCase cases[] = {
      {"capitals", "MED", std::nullopt, false, "Invalid quality mode: kMED", 0, false},
      {"empty", "", std::nullopt, false, "Invalid quality mode: k", 0, false},
      {"graph start", "low", std::string("graph refused"), false, "graph refused", 1, false},
      {"quality refused", "high", std::nullopt, true, quality_error, 1, true},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.solution->fail_start = c.fail_start;
    rig.container->fail_quality = c.fail_quality;
    rig.make();
    ASSERT_TRUE(rig.controller->init().ok());
    const VelmoraResult result = rig.controller->start(rig.args(c.quality));
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.message.value_or("<none>"), c.message);
    EXPECT_EQ(rig.controller->communicator().frame_slots_in_use(), -1);  // channels not opened
    // Taken after the Rig was made and so released before the Rig's destructor, whose stop needs
    // this mutex. The counters are also read before that destructor can add a stop of its own.
    std::lock_guard lock(rig.solution->mutex);
    EXPECT_EQ(rig.solution->started, c.started);
    EXPECT_EQ(rig.solution->stopped > 0, c.graph_stopped);
  }
  // "med" and "Med" both name kMed.
  for (const char* quality : {"med", "Med"}) {
    Rig rig;
    rig.make();
    ASSERT_TRUE(rig.controller->init().ok());
    EXPECT_TRUE(rig.controller->start(rig.args(quality)).ok()) << quality;
    EXPECT_EQ(rig.container->quality.load(), 1) << quality;
  }
}

TEST(ProcessorController, HeartbeatIsCountedFromTheEndOfStart) {
  Rig rig;
  rig.make();
  ASSERT_TRUE(rig.controller->init().ok());
  // A slow start: longer than the one-second time-out since construction.
  rig.clock.advance(std::chrono::milliseconds(2500));
  // start happens at 2.5 s with a time-out of 1 s. Counted from construction, the heartbeat would
  // be lost at once; counted from the end of start, no time has passed yet, and two seconds later
  // it is lost.
  ASSERT_TRUE(rig.controller->start(rig.args("med", 1)).ok());
  EXPECT_FALSE(rig.controller->heartbeat_watch().lost(rig.clock.steady_now()));
  EXPECT_TRUE(rig.controller->heartbeat_watch().lost(rig.clock.steady_now() + std::chrono::seconds(2)));
  EXPECT_EQ(rig.controller->heartbeat_watch().timeout(), 1);
}

struct FrameCase {
  ImageFormat format;
  std::uint64_t width, height;
  std::uint64_t composite_bytes;
};

// The fake answers in BGRA whatever it is given, so the I420 case passes only if the controller
// converts the composite back: 12288 bytes from the graph become 4608 at the client. Timestamp,
// size, stream and processing time must survive the conversion.
TEST(ProcessorController, CompositesGoBackInTheFramesFormat) {
  const FrameCase cases[] = {
      {ImageFormat::BGRA, 64, 48, 64 * 48 * 4},
      {ImageFormat::I420, 64, 48, 64 * 48 * 3 / 2},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(comms::media::image_format_name(c.format));
    Rig rig;
    rig.solution->second_stream = true;
    rig.run();
    ASSERT_TRUE(rig.send_frame(c.format, c.width, c.height, 1234).ok());
    ASSERT_TRUE(testkit::wait_until([&] { return rig.client.size_of(rig.client.composites) == 2; }));
    std::vector<comms::Image> composites = rig.client.snapshot(rig.client.composites);
    // The two streams are told apart by stream_id, so the checks do not depend on which composite
    // arrives first.
    std::sort(composites.begin(), composites.end(),
              [](const auto& a, const auto& b) { return a.details.stream_id < b.details.stream_id; });
    for (std::uint16_t stream = 0; stream < 2; ++stream) {
      const ImageDetails& d = composites[stream].details;
      EXPECT_EQ(d.stream_id, stream);
      EXPECT_EQ(d.format, c.format);
      EXPECT_EQ(d.width, c.width);
      EXPECT_EQ(d.height, c.height);
      EXPECT_EQ(d.timestamp, 1234u);
      EXPECT_EQ(d.processing_time_us, 7u);
      EXPECT_EQ(d.num_elems().value_or(0), c.composite_bytes);
    }
    EXPECT_TRUE(has_line(rig.log, std::string("Processing image in input format: ") +
                                      std::string(comms::media::image_format_name(c.format))));
  }
}

TEST(ProcessorController, RefusedFrameComesBackUnchanged) {
  Rig rig;
  rig.solution->fail_push = "graph not running";
  rig.run();
  // The fill 0x5a is the mark of the input. The fake delivers nothing when it refuses a frame, so
  // the one image that arrives was sent back by the controller, still I420 and with its 768 bytes
  // untouched.
  ASSERT_TRUE(rig.send_frame(ImageFormat::I420, 32, 16, 55, 0x5a).ok());
  ASSERT_TRUE(testkit::wait_until([&] { return rig.client.size_of(rig.client.composites) == 1; }));
  const comms::Image back = rig.client.snapshot(rig.client.composites)[0];
  EXPECT_EQ(back.details.format, ImageFormat::I420);
  EXPECT_EQ(back.details.timestamp, 55u);
  const std::uint64_t bytes = 32 * 16 * 3 / 2;
  ASSERT_EQ(back.details.num_elems().value_or(0), bytes);
  EXPECT_TRUE(std::all_of(back.data.get(), back.data.get() + bytes, [](unsigned char b) { return b == 0x5a; }));
  EXPECT_TRUE(has_line(rig.log, "Failed to process frame: graph not running"));
}

// Frames held inside the processor count toward the freeze: four held and a
// fifth is accepted; five held and a sixth shuts the processor down.
TEST(ProcessorController, SixHeldFrameSlotsShutTheProcessorDown) {
  for (const int held : {4, 5}) {
    SCOPED_TRACE(held);
    Rig rig;
    rig.solution->hold_frames = true;
    rig.run();
    for (int i = 0; i < held; ++i) {
      ASSERT_TRUE(rig.send_frame(ImageFormat::BGRA, 16, 16, static_cast<std::uint64_t>(i)).ok());
      // Waiting until the graph has each frame keeps the number of slots in use exact. If frames
      // were sent in a burst, those not read yet would count as well and could bring the freeze
      // too early.
      ASSERT_TRUE(testkit::wait_until([&] {
        std::lock_guard lock(rig.solution->mutex);
        return rig.solution->pushed == i + 1;
      }));
    }
    ASSERT_TRUE(rig.send_frame(ImageFormat::BGRA, 16, 16, 99).ok());
    if (held == 4) {
      ASSERT_TRUE(testkit::wait_until([&] {
        std::lock_guard lock(rig.solution->mutex);
        return rig.solution->pushed == 5;
      }));
      // Five slots are in use here, the four held and the one just accepted, which is still below
      // the limit.
      EXPECT_TRUE(rig.shutdown.running());
      EXPECT_FALSE(has_line(rig.log, "Detected IPC freeze, quitting the application!"));
    } else {
      ASSERT_TRUE(testkit::wait_until([&] { return !rig.shutdown.running(); }));
      EXPECT_TRUE(has_line(rig.log, "Detected IPC freeze, quitting the application!"));
      // The shutdown task ran the controller's stop.
      ASSERT_TRUE(testkit::wait_until([&] { return rig.controller->communicator().frame_slots_in_use() == -1; }));
      std::lock_guard lock(rig.solution->mutex);
      // The sixth frame set off the shutdown and was not passed on to the graph.
      EXPECT_EQ(rig.solution->pushed, 5);
    }
    std::lock_guard lock(rig.solution->mutex);
    // Releases the kept frames while the controller still exists. `solution` is declared before
    // `controller` and destroyed after it, so without this the frames would outlive it.
    rig.solution->frames.clear();
  }
}

// A processor whose renderer is still starting is not frozen: frames that
// come meanwhile, more than the freeze check allows, are dropped and counted,
// not held; once the renderer runs they go to the graph again.
TEST(ProcessorController, FramesBeforeTheRendererRunsAreDroppedNotHeld) {
  Rig rig;
  rig.solution->hold_frames = true;
  rig.make();
  // This must come before connect, so that the first frame already finds the renderer marked as
  // starting; hence make and connect instead of run.
  rig.controller->renderer_starting();
  rig.connect();
  constexpr int kEarly = 9;
  // One at a time: frames the reader has not taken yet still count (that
  // is a reader that cannot keep up).
  for (int i = 0; i < kEarly; ++i) {
    ASSERT_TRUE(rig.send_frame(ImageFormat::I420, 16, 16, static_cast<std::uint64_t>(i)).ok());
    ASSERT_TRUE(testkit::wait_until([&] { return rig.controller->frames_dropped_starting() == i + 1; }));
  }
  // Nine frames have come, more than the six slots that count as a freeze, yet none may stay in
  // use. The test waits for this because a frame may be counted as dropped shortly before its slot
  // is released.
  ASSERT_TRUE(testkit::wait_until([&] { return rig.controller->communicator().frame_slots_in_use() == 0; }));
  EXPECT_TRUE(rig.shutdown.running());
  EXPECT_FALSE(has_line(rig.log, "Detected IPC freeze, quitting the application!"));
  EXPECT_TRUE(has_line(rig.log, "Frame dropped: the renderer is still starting (frames are dropped until it runs)"));
  {
    std::lock_guard lock(rig.solution->mutex);
    EXPECT_EQ(rig.solution->pushed, 0);
  }

  rig.controller->renderer_started();
  // The time in the middle of the line varies, so the text before and after it is searched for
  // separately. The 9 is kEarly written out and has to change with it.
  EXPECT_TRUE(testkit::wait_until([&] {
    for (const std::string& line : rig.log.lines()) {
      if (line.find("Renderer started after ") != std::string::npos &&
          line.find(" ms; frames dropped while it started: 9") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  ASSERT_TRUE(rig.send_frame(ImageFormat::I420, 16, 16, 100).ok());
  ASSERT_TRUE(testkit::wait_until([&] {
    std::lock_guard lock(rig.solution->mutex);
    return rig.solution->pushed == 1;
  }));
  // The frame sent after renderer_started reached the graph and did not raise the count of dropped
  // ones.
  EXPECT_EQ(rig.controller->frames_dropped_starting(), kEarly);
  std::lock_guard lock(rig.solution->mutex);
  rig.solution->frames.clear();
}

TEST(ProcessorController, BackgroundIsCopiedOutOfItsFrameSlot) {
  Rig rig;
  rig.run();
  ImageDetails details;
  details.format = ImageFormat::BGRA;
  details.width = 8;
  details.height = 4;
  details.stream_id = 1;
  std::vector<unsigned char> pixels(8 * 4 * 4);
  // The 128 bytes run from 0 to 127, all different, so a shifted or partial copy fails the
  // comparison.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i);
  ASSERT_TRUE(rig.client.communicator.send_background_image(pixels.data(), pixels.size(), details).ok());
  ASSERT_TRUE(testkit::wait_until([&] {
    std::lock_guard lock(rig.container->mutex);
    return rig.container->backgrounds.size() == 1;
  }));
  std::shared_ptr<settings::BackgroundImage> kept;
  {
    std::lock_guard lock(rig.container->mutex);
    kept = rig.container->backgrounds[0];
  }
  EXPECT_EQ(kept->details.stream_id, 1);
  EXPECT_EQ(std::memcmp(kept->data.get(), pixels.data(), pixels.size()), 0);
  // The settings still hold the image, the ring slot is free.
  EXPECT_TRUE(testkit::wait_until([&] { return rig.controller->communicator().frame_slots_in_use() == 0; }));
}

TEST(ProcessorController, SettingsDocumentsAreAppliedAndBadOnesRefused) {
  Rig rig;
  rig.run();
  ASSERT_TRUE(rig.client.communicator.send_control("{}").ok());
  // The wait is on effects_updates, and settings_updates is read right after it without waiting.
  // This counts on the controller updating the settings before the effects.
  ASSERT_TRUE(testkit::wait_until([&] { return rig.container->effects_updates.load() == 1; }));
  EXPECT_EQ(rig.container->settings_updates.load(), 1);
  EXPECT_TRUE(has_line(rig.log, "Updated settings"));

  for (const char* bad : {"not json", "{\"a\": 1} trailing", "{"}) {
    SCOPED_TRACE(bad);
    // Clearing the log in each round makes sure that the failure line found belongs to this
    // document and not to the one before.
    rig.log.clear();
    ASSERT_TRUE(rig.client.communicator.send_control(bad).ok());
    EXPECT_TRUE(testkit::wait_until([&] { return has_line(rig.log, "Failed to set controls: "); }));
  }
  // A later good document shows the bad ones were not applied.
  ASSERT_TRUE(rig.client.communicator.send_control("{}").ok());
  ASSERT_TRUE(testkit::wait_until([&] { return rig.container->effects_updates.load() == 2; }));
  EXPECT_EQ(rig.container->settings_updates.load(), 2);
}

TEST(ProcessorController, InfoReplyCarriesTheCurrentQuality) {
  Rig rig;
  rig.run();
  // start has set the quality to 1; changing it behind the controller's back shows that the reply
  // reads the settings when asked and keeps no copy from start.
  rig.container->quality = 2;
  // In the expected log line the first newline belongs to the controller's own message. The one
  // sent here must come out as the four characters \x0a.
  ASSERT_TRUE(rig.client.communicator.send_info("who\nFAKE LINE").ok());
  ASSERT_TRUE(testkit::wait_until([&] { return rig.client.size_of(rig.client.infos) == 1; }));
  const nlohmann::json reply = nlohmann::json::parse(rig.client.snapshot(rig.client.infos)[0]);
  EXPECT_EQ(reply["versions"]["velmora_mp"]["model"]["quality"], "kHigh");
  // The peer's text cannot forge a log line.
  EXPECT_TRUE(has_line(rig.log, "Client provided info: \nwho\\x0aFAKE LINE"));
}

TEST(ProcessorController, ResultsOfTheGraphReachTheClient) {
  Rig rig;
  rig.run();
  // Held to the end of the test, also while the callbacks run. That works because they lead from
  // the controller to the client and do not call back into FakeSolution, which would lock the
  // mutex again.
  std::lock_guard lock(rig.solution->mutex);
  SolutionImage mask;
  mask.details.format = ImageFormat::BGRA;  // a mask goes out as a mask whatever it says
  mask.details.width = 4;
  mask.details.height = 2;
  // A mask has one byte per pixel, so 4x2 needs 8 bytes; read as the BGRA it claims to be, it
  // would need 32.
  mask.data = std::shared_ptr<unsigned char>(new unsigned char[8](), std::default_delete<unsigned char[]>());
  rig.solution->mask(mask);
  // An empty gesture is not sent on: the client gets exactly one, and it is "wave".
  rig.solution->gesture("");
  rig.solution->gesture("wave");
  rig.solution->brb(true);
  ASSERT_TRUE(testkit::wait_until([&] {
    return rig.client.size_of(rig.client.masks) == 1 && rig.client.size_of(rig.client.gestures) == 1 &&
           rig.client.size_of(rig.client.brbs) == 1;
  }));
  EXPECT_EQ(rig.client.snapshot(rig.client.masks)[0].details.format, ImageFormat::Mask);
  EXPECT_EQ(rig.client.snapshot(rig.client.gestures)[0], "wave");
  EXPECT_TRUE(rig.client.snapshot(rig.client.brbs)[0]);
}

// Without a time-out no lost heartbeat would end the process after SHUTDOWN.
TEST(ProcessorController, ShutdownCommandWithoutTimeoutRequestsShutdown) {
  for (const std::int32_t timeout : {0, 30}) {
    SCOPED_TRACE(timeout);
    Rig rig;
    rig.run(timeout);
    ASSERT_TRUE(rig.client.communicator.send_ipc_control(comms::command_message(comms::ProcessCommand::SHUTDOWN)).ok());
    ASSERT_TRUE(testkit::wait_until([&] { return has_line(rig.log, "on_shutdown_command_received"); }));
    if (timeout == 0) {
      EXPECT_TRUE(testkit::wait_until([&] { return !rig.shutdown.running(); }));
    } else {
      // The protocol enters STOPPED once the command's callback has returned.
      ASSERT_TRUE(testkit::wait_until([&] {
        return rig.controller->communicator().ipc_manager().state() == comms::ControllerState::STOPPED;
      }));
      // With a time-out the command alone must not end the process, as the heartbeat monitor is
      // there for that. An absence cannot be waited for, so the STOPPED state above marks the
      // point at which the command has been dealt with.
      EXPECT_FALSE(has_line(rig.log, "Shutting down velmora due to: "));
      EXPECT_TRUE(rig.shutdown.running());
    }
  }
}

// The client may answer the handshake with SHUTDOWN before start has
// returned; the command must still reach the controller.
TEST(ProcessorController, ShutdownAnsweringTheHandshakeAtOnceRequestsShutdown) {
  // Whether SHUTDOWN overtakes the return of start depends on thread timing, so the race is run
  // several times.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Rig rig;
    rig.make();
    ASSERT_TRUE(rig.client.communicator.start(rig.to_processor, rig.to_client).ok());
    ASSERT_TRUE(rig.controller->init().ok());
    // start runs on the test's own thread, so the answer needs another one. It waits for the
    // handshake and sends the command at once, possibly while start is still at work; start must
    // succeed all the same.
    std::thread answer([&] {
      (void)testkit::wait_until([&] { return rig.client.handshakes.load() != 0; }, std::chrono::seconds(30));
      (void)rig.client.communicator.send_ipc_control(comms::command_message(comms::ProcessCommand::SHUTDOWN));
    });
    EXPECT_TRUE(rig.controller->start(rig.args()).ok());
    answer.join();
    EXPECT_TRUE(testkit::wait_until([&] { return !rig.shutdown.running(); }));
    EXPECT_TRUE(has_line(rig.log, "on_shutdown_command_received"));
  }
}

// A stop whose graph drain takes long leaves a processor that answers
// nothing but heartbeats: from the stop on it confirms none, so the client's
// watchdog takes it for gone, while what the drain delivers still goes.
TEST(ProcessorController, DuringASlowStopNoHeartbeatIsConfirmed) {
  Rig rig;
  rig.run();
  // Two signals fix the order: `draining` tells the test that the graph's Stop has been entered,
  // and `release` lets that Stop return.
  std::promise<void> draining;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    std::lock_guard lock(rig.solution->mutex);
    // Stop is called again from the Rig's destructor, and a second set_value on the promise would
    // throw, hence the once_flag. It sits behind a shared_ptr because std::function needs a
    // copyable target and FakeSolution::Stop copies the hook; the copies then share one flag.
    rig.solution->on_stop = [&draining, released, once = std::make_shared<std::once_flag>()] {
      std::call_once(*once, [&] {
        draining.set_value();
        released.wait();
      });
    };
  }
  EXPECT_TRUE(rig.controller->communicator().ipc_manager().confirms_heartbeats());
  std::thread stopper([&] { rig.controller->stop(); });
  // From here until release the stop is known to be inside the drain, so the checks below do not
  // race with it.
  draining.get_future().wait();
  EXPECT_FALSE(rig.controller->communicator().ipc_manager().confirms_heartbeats());
  ImageDetails details;
  details.format = ImageFormat::BGRA;
  details.width = 2;
  details.height = 2;
  const std::vector<unsigned char> pixels(16, 1);
  EXPECT_TRUE(rig.controller->communicator().send_composite(pixels.data(), pixels.size(), details).ok());
  // Must come before the join, since the stopper waits for it. The checks above are EXPECT and not
  // ASSERT for the same reason: an early return would leave the hook waiting and the thread
  // unjoined.
  release.set_value();
  stopper.join();
}

TEST(ProcessorController, HeartbeatsAreTimed) {
  Rig rig;
  rig.run(1);
  rig.clock.advance(std::chrono::seconds(5));  // the count from start is long lost
  ASSERT_TRUE(rig.client.communicator.send_ipc_control(comms::command_message(comms::ProcessCommand::HEARTBEAT)).ok());
  // The confirmation shows that the controller has handled the heartbeat, so the watch can be
  // read. The count now starts at 5 s with a time-out of 1 s: not lost at 5 s, lost at 8 s.
  ASSERT_TRUE(testkit::wait_until([&] { return rig.client.confirmations.load() == 1; }));
  EXPECT_FALSE(rig.controller->heartbeat_watch().lost(rig.clock.steady_now()));
  EXPECT_TRUE(rig.controller->heartbeat_watch().lost(rig.clock.steady_now() + std::chrono::seconds(3)));
}

// Compares whole lines, unlike has_line, so a rate of 100 is not mistaken for 1000, and counts
// them, so a line logged twice is noticed.
int lines_equal(log_capture::CaptureAppender& log, const std::string& wanted) {
  const std::vector<std::string> lines = log.lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), wanted));
}

// The meters on a clock that moves only between events: every frame and its
// composite 10 ms after the one before, every heartbeat 200 ms after the one
// before. A rate line comes when a meter's sample count (ticks - 1) reaches a
// multiple of its period: 100 for frames and composites, 5 heartbeats for a
// time-out up to 11 seconds.
TEST(ProcessorControllerRates, RateLinesComeAtTheirCountsWithTheMeanRate) {
  // The perf meters read this clock, while the controller's heartbeat watch keeps rig.clock, which
  // stands still in this test. The inner block destroys the Rig before this clock is taken away
  // again.
  perf::testing::ScopedFakeClock counters_clock;
  platform::testing::FakeClock& clock = *counters_clock;
  {
    Rig rig;
    rig.run(10);
    // 101 ticks give 100 samples of 10 ms, a mean of 100 Hz. At i == 100 only 100 ticks have been
    // counted, which is 99 samples, so no line may be there yet.
    for (std::uint64_t i = 0; i < 101; ++i) {
      if (i == 100) {
        EXPECT_EQ(lines_equal(rig.log, "Frames frequency (Hz) : 100"), 0);
        EXPECT_EQ(lines_equal(rig.log, "Comps frequency (Hz) : 100"), 0);
      }
      ASSERT_TRUE(rig.send_frame(ImageFormat::BGRA, 8, 4, i).ok());
      // Each composite is awaited before the clock moves, so both meters tick at the intended
      // time.
      ASSERT_TRUE(testkit::wait_until([&] { return rig.client.size_of(rig.client.composites) == 1; })) << i;
      // A composite kept by the client keeps its slot of the ring.
      rig.client.clear_images();
      clock.advance(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(lines_equal(rig.log, "Frames frequency (Hz) : 100"), 1);
    EXPECT_EQ(lines_equal(rig.log, "Comps frequency (Hz) : 100"), 1);

    for (int i = 0; i < 6; ++i) {
      // Six heartbeats give five samples of 200 ms, a mean of 5 Hz. Before the sixth there are
      // only four, so neither the handler's line nor the monitor's may appear, even when the
      // monitor asks for its own.
      if (i == 5) {
        EXPECT_EQ(lines_equal(rig.log, "Heartbeat frequency (Hz) : 5"), 0);
        rig.controller->log_monitor_heartbeat_rate(10);
        EXPECT_EQ(lines_equal(rig.log, "Heartbeat freq. (Hz):  5"), 0);
      }
      ASSERT_TRUE(
          rig.client.communicator.send_ipc_control(comms::command_message(comms::ProcessCommand::HEARTBEAT)).ok());
      ASSERT_TRUE(testkit::wait_until([&] { return rig.client.confirmations.load() == i + 1; }));
      clock.advance(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(lines_equal(rig.log, "Heartbeat frequency (Hz) : 5"), 1);
    // Every frame has come back and let its slot go.
    EXPECT_EQ(lines_equal(rig.log, "On the fly frames: 0"), 1);
    // The monitor's own line at its wake, only with a time-out.
    rig.controller->log_monitor_heartbeat_rate(0);
    // The monitor's line differs from the handler's in wording and spacing, so the two counts do
    // not mix. A time-out of 0 writes nothing; a time-out of 10 writes the line once.
    EXPECT_EQ(lines_equal(rig.log, "Heartbeat freq. (Hz):  5"), 0);
    rig.controller->log_monitor_heartbeat_rate(10);
    EXPECT_EQ(lines_equal(rig.log, "Heartbeat freq. (Hz):  5"), 1);
  }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The heartbeat monitor and a shutdown task may both stop the controller.
TEST(ProcessorController, StopsFromTwoThreadsAtOnceAreSafe) {
  // As the overlap of the two calls depends on timing, several rounds give it more chances to
  // occur.
  for (int round = 0; round < 5; ++round) {
    Rig rig;
    rig.run();
    std::thread other([&] { rig.controller->stop(); });
    rig.controller->stop();
    other.join();
    // Both calls have returned by now, so the channels must be closed whichever thread did the
    // work; the Rig's destructor then adds a third stop.
    EXPECT_EQ(rig.controller->communicator().frame_slots_in_use(), -1);
  }
}

}  // namespace
}  // namespace velmora
