// The velmora_processor program started as a child, on the real effects
// graph (the GPU compositor on EGL's surfaceless platform), driven through a
// controller-side communicator: composites and masks of real frames, the
// settings and info replies, and the ways the program ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "testkit/wait/wait.h"
#include "velmora_comms/comms/velmora_communicator.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velmora::comms::Image;
using velmora::comms::media::ImageDetails;
using velmora::comms::media::ImageFormat;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(90);  // only catches a hang

// A result as it arrived, copied out of its ring slot.
struct Received {
  ImageDetails details;
  std::vector<unsigned char> bytes;
};

// The client's end of the rings.
class Client final : public velmora::comms::IIPCManagerCallback {
 public:
  using Communicator = velmora::comms::VelmoraCommunicator<Client, velmora::comms::kControllerSide>;
  Client() : communicator(this, 1) { communicator.ipc_manager().set_callback_target(this); }
  ~Client() { communicator.stop(); }

  void on_composite(const Image& image) { keep(composites, image); }
  void on_mask(const Image& image) { keep(masks, image); }
  void on_info(const std::string& text) {
    std::lock_guard lock(mutex);
    infos.push_back(text);
    changed.notify_all();
  }
  void on_gesture(const std::string&) {}
  void on_brb(bool) {}
  void on_handshake_received() override {
    std::lock_guard lock(mutex);
    handshakes++;
    changed.notify_all();
  }
  void on_heartbeat_received() override {}
  void on_heartbeat_confirmed() override {
    std::lock_guard lock(mutex);
    confirmations++;
    changed.notify_all();
  }
  void on_shutdown_command_received() override {}

  // Waits for `ready` under the lock.
  bool wait(const std::function<bool()>& ready) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, ready);
  }

  // The composite (stream `stream`) or mask carrying `timestamp`.
  std::optional<Received> find(const std::vector<Received>& list, std::uint64_t timestamp, int stream = -1) {
    for (const Received& r : list) {
      if (r.details.timestamp == timestamp && (stream < 0 || r.details.stream_id == stream)) return r;
    }
    return std::nullopt;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Received> composites;
  std::vector<Received> masks;
  std::vector<std::string> infos;
  int handshakes = 0;
  int confirmations = 0;
  Communicator communicator;

 private:
  void keep(std::vector<Received>& list, const Image& image) {
    Received r;
    r.details = image.details;
    const std::optional<std::uint64_t> size = image.details.num_elems();
    if (size && image.data) r.bytes.assign(image.data.get(), image.data.get() + *size);
    std::lock_guard lock(mutex);
    list.push_back(std::move(r));
    changed.notify_all();
  }
};

// The runtime folder the rings' locks live in, shared with every child.
const fs::path& suite_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vproc_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d / "runtime");
    fs::permissions(d / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("PARLUNE_RUNTIME_DIR", (d / "runtime").c_str(), 1);
    return d;
  }();
  return dir;
}

// Removes the suite's folder once every test has run.
class SuiteFolder : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(suite_dir(), ignored);
  }
};
[[maybe_unused]] const auto* const kSuiteFolder = ::testing::AddGlobalTestEnvironment(new SuiteFolder);

// One started processor with its client, in a folder of its own.
class Processor {
 public:
  Processor(const std::string& name, int heartbeat_timeout) {
    static std::atomic<int> counter{0};
    const std::string id = std::to_string(::getpid()) + "_" + std::to_string(counter++);
    dir = suite_dir() / name;
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "tmp");
    log_path = dir / "processor.log";
    client_send = "pf" + id;
    client_recv = "pr" + id;
    started = client.communicator.start(client_send, client_recv).ok();
    if (!started) return;

    platform::process::LaunchOptions options;
    options.program = VELMORA_PROCESSOR;
    options.argv = {VELMORA_PROCESSOR,
                    "--ipc_send_topic", client_recv,
                    "--ipc_recv_topic", client_send,
                    "--heartbeat_timeout=" + std::to_string(heartbeat_timeout),
                    "--log_path", log_path.string(),
                    "--crash_dump_path", (dir / "crash.txt").string(),
                    "--resource_path", VELMORA_TEST_RESOURCES};
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("TMPDIR=", 0) == 0) continue;
      environment.push_back(entry);
    }
    environment.push_back("HOME=" + (dir / "home").string());
    environment.push_back("TMPDIR=" + (dir / "tmp").string());
    options.environment = environment;
    std::error_code ec;
    child = platform::process::Child::launch(options, ec);
    started = child != nullptr && client.wait([this] { return client.handshakes > 0; });
  }
  ~Processor() {
    if (child) {
      child->kill();
      child->wait(10000);
    }
  }

  std::string log() const {
    std::ifstream in(log_path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool log_shows(const std::string& line) const {
    return testkit::wait_until([&] { return log().find(line) != std::string::npos; }, kPatience);
  }

  bool send_settings(const std::string& json) { return client.communicator.send_control(json).ok(); }

  fs::path dir;
  fs::path log_path;
  std::string client_send;
  std::string client_recv;
  Client client;
  std::unique_ptr<platform::process::Child> child;
  bool started = false;
};

// A frame of one colour: BGRA (b, g, r, 255) or an I420 grey of luma `b`.
std::vector<unsigned char> uniform_frame(const ImageDetails& d, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::vector<unsigned char> bytes(*d.num_elems());
  if (d.format == ImageFormat::I420) {
    std::memset(bytes.data(), 128, bytes.size());
    std::memset(bytes.data(), b, d.width * d.height);
    return bytes;
  }
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    bytes[i] = b;
    bytes[i + 1] = g;
    bytes[i + 2] = r;
    bytes[i + 3] = 255;
  }
  return bytes;
}

ImageDetails frame_details(ImageFormat format, std::uint64_t width, std::uint64_t height, std::uint64_t timestamp) {
  ImageDetails d;
  d.format = format;
  d.width = width;
  d.height = height;
  d.timestamp = timestamp;
  return d;
}

std::string settings_document(int material, bool second_channel) {
  nlohmann::json channel = {{"preprocess", {{"material", material}, {"blur_strength", 3}}}};
  nlohmann::json second = channel;
  second["enabled"] = second_channel;
  return nlohmann::json{{"render_fps", 1000},
                        {"inference_fps", 1000},
                        {"effects_config_channels", nlohmann::json::array({channel, second})}}
      .dump();
}

constexpr int kPassThrough = 3;
constexpr int kBlur = 1;

class ProcessorProgramTest : public ::testing::Test {
 protected:
  // One processor for the cases that leave it running: each start loads the
  // models and brings the renderer up.
  static void SetUpTestSuite() {
    shared_ = new Processor("shared", 0);
    if (!shared_->started) return;
    // Frames that come before the renderer is up are dropped by the graph
    // (the texture upload has nothing to upload into); after it frames go
    // until the first one comes back, a few seconds apart (the graph holds
    // every frame it works on, and six held frames are a freeze).
    Client& client = shared_->client;
    if (!shared_->log_shows("Compositor running")) return;
    shared_->send_settings(settings_document(kPassThrough, false));
    const ImageDetails d = frame_details(ImageFormat::BGRA, 640, 480, 1);
    const std::vector<unsigned char> pixels = uniform_frame(d, 1, 1, 1);
    warmed_up_ = testkit::wait_until(
        [&] {
          (void)client.communicator.send_frame(pixels.data(), pixels.size(), d);
          std::unique_lock lock(client.mutex);
          return client.changed.wait_for(lock, std::chrono::seconds(3), [&] { return !client.composites.empty(); });
        },
        kPatience);
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(shared_ != nullptr && shared_->started) << "processor did not connect";
    ASSERT_TRUE(warmed_up_) << "no composite ever came back";
  }

  static std::uint64_t next_timestamp() {
    static std::uint64_t value = 1000000;
    return value += 33333;
  }

  static inline Processor* shared_ = nullptr;
  static inline bool warmed_up_ = false;
};

TEST_F(ProcessorProgramTest, HandshakeThenHeartbeatsAreConfirmed) {
  Client& client = shared_->client;
  const int before = [&] {
    std::lock_guard lock(client.mutex);
    return client.confirmations;
  }();
  for (int i = 0; i < 3; ++i) client.communicator.ipc_manager().send_heartbeat();
  EXPECT_TRUE(client.wait([&] { return client.confirmations >= before + 3; }));
  EXPECT_TRUE(shared_->log_shows("Sending handshake..."));
}

struct CompositeCase {
  ImageFormat format;
  std::uint64_t width;
  std::uint64_t height;
  int material;
};

TEST_F(ProcessorProgramTest, CompositesCarryTheirOwnFramesPictureAndDescriptor) {
  const CompositeCase cases[] = {
      {ImageFormat::BGRA, 640, 480, kPassThrough}, {ImageFormat::BGRA, 1280, 720, kPassThrough},
      {ImageFormat::I420, 640, 480, kPassThrough}, {ImageFormat::I420, 1280, 720, kPassThrough},
      {ImageFormat::BGRA, 640, 480, kBlur},        {ImageFormat::BGRA, 1280, 720, kBlur},
      {ImageFormat::I420, 640, 480, kBlur},        {ImageFormat::I420, 1280, 720, kBlur},
  };
  Client& client = shared_->client;
  int colour = 0;
  for (const CompositeCase& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.format)) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height) + " material " + std::to_string(c.material));
    ASSERT_TRUE(shared_->send_settings(settings_document(c.material, false)));
    // Two frames of different colours, one after the other: each composite
    // shows the colour of the frame whose timestamp it carries.
    for (int k = 0; k < 2; ++k) {
      const std::uint8_t level = static_cast<std::uint8_t>(40 + 50 * (colour++ % 4));
      const ImageDetails d = frame_details(c.format, c.width, c.height, next_timestamp());
      const std::vector<unsigned char> pixels = uniform_frame(d, level, 200, 90);
      ASSERT_TRUE(client.communicator.send_frame(pixels.data(), pixels.size(), d).ok());
      ASSERT_TRUE(client.wait([&] { return client.find(client.composites, d.timestamp).has_value(); }))
          << "no composite for " << d.timestamp;
      std::optional<Received> got;
      {
        std::lock_guard lock(client.mutex);
        got = client.find(client.composites, d.timestamp);
      }
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->details.width, c.width);
      EXPECT_EQ(got->details.height, c.height);
      EXPECT_EQ(got->details.format, c.format);
      EXPECT_GT(got->details.processing_time_us, 0u);
      EXPECT_EQ(got->details.latency_us, 0u);
      EXPECT_EQ(got->details.stream_id, 0);
      const std::uint64_t expected = c.format == ImageFormat::I420 ? c.width * c.height * 3 / 2 : c.width * c.height * 4;
      ASSERT_EQ(got->bytes.size(), expected);
      // The middle pixel: the frame is of one colour, so blur leaves it too.
      const std::size_t middle = (c.height / 2) * c.width + c.width / 2;
      const int first = c.format == ImageFormat::I420 ? got->bytes[middle] : got->bytes[middle * 4];
      EXPECT_NEAR(first, level, 12);
      if (c.format == ImageFormat::BGRA) {
        EXPECT_NEAR(got->bytes[middle * 4 + 1], 200, 12);
      }
    }
  }
  EXPECT_TRUE(shared_->log_shows("Processing image in input format: I420"));
}

TEST_F(ProcessorProgramTest, ChannelOneSendsOnTheSecondRingAndMasksArrive) {
  Client& client = shared_->client;
  ASSERT_TRUE(shared_->send_settings(settings_document(kPassThrough, true)));
  // Not every frame is inferred (the inference rate is paced on its own), so
  // frames go one at a time until one has come back on both rings and one
  // has brought its mask.
  std::optional<Received> second;
  std::optional<Received> mask;
  for (int i = 0; i < 20 && (!second || !mask); ++i) {
    const ImageDetails d = frame_details(ImageFormat::BGRA, 640, 480, next_timestamp());
    const std::vector<unsigned char> pixels = uniform_frame(d, 10, 20, 30);
    ASSERT_TRUE(client.communicator.send_frame(pixels.data(), pixels.size(), d).ok());
    ASSERT_TRUE(client.wait([&] { return client.find(client.composites, d.timestamp, 0).has_value(); }));
    std::unique_lock lock(client.mutex);
    // The other results of the frame come on other graph threads.
    (void)client.changed.wait_for(lock, std::chrono::seconds(2), [&] {
      return client.find(client.composites, d.timestamp, 1).has_value() && client.find(client.masks, d.timestamp);
    });
    if (!second) second = client.find(client.composites, d.timestamp, 1);
    if (!mask) mask = client.find(client.masks, d.timestamp);
  }
  ASSERT_TRUE(second.has_value()) << "no composite on the second ring";
  EXPECT_EQ(second->details.stream_id, 1);
  EXPECT_EQ(second->details.format, ImageFormat::BGRA);
  EXPECT_GT(second->details.processing_time_us, 0u);
  ASSERT_TRUE(mask.has_value()) << "no mask";
  EXPECT_EQ(mask->details.format, ImageFormat::Mask);
  EXPECT_EQ(mask->details.width, 640u);
  EXPECT_EQ(mask->details.height, 480u);
  EXPECT_EQ(mask->bytes.size(), 640u * 480u);
}

// Both streams' compositor nodes share one compositor, whose size follows
// whichever node resized it last: channel 1 switched on with a frame of a new
// size must still get views of that frame's size.
TEST_F(ProcessorProgramTest, SecondStreamCompositeHasItsOwnFramesSize) {
  Client& client = shared_->client;
  ASSERT_TRUE(shared_->send_settings(settings_document(kPassThrough, false)));
  const ImageDetails big = frame_details(ImageFormat::BGRA, 1280, 720, next_timestamp());
  const std::vector<unsigned char> big_pixels = uniform_frame(big, 10, 20, 30);
  ASSERT_TRUE(client.communicator.send_frame(big_pixels.data(), big_pixels.size(), big).ok());
  ASSERT_TRUE(client.wait([&] { return client.find(client.composites, big.timestamp, 0).has_value(); }));

  ASSERT_TRUE(shared_->send_settings(settings_document(kPassThrough, true)));
  // Not every frame reaches the second stream's compositor (see above):
  // frames go one at a time until one comes back on the second ring.
  std::optional<Received> second;
  ImageDetails d;
  for (int i = 0; i < 20 && !second; ++i) {
    d = frame_details(ImageFormat::BGRA, 640, 480, next_timestamp());
    const std::vector<unsigned char> pixels = uniform_frame(d, 10, 20, 30);
    ASSERT_TRUE(client.communicator.send_frame(pixels.data(), pixels.size(), d).ok());
    ASSERT_TRUE(client.wait([&] { return client.find(client.composites, d.timestamp, 0).has_value(); }));
    std::unique_lock lock(client.mutex);
    (void)client.changed.wait_for(lock, std::chrono::seconds(2),
                                  [&] { return client.find(client.composites, d.timestamp, 1).has_value(); });
    second = client.find(client.composites, d.timestamp, 1);
  }
  ASSERT_TRUE(second.has_value()) << "no composite on the second ring";
  EXPECT_EQ(second->details.width, 640u);
  EXPECT_EQ(second->details.height, 480u);
  EXPECT_EQ(second->bytes.size(), *d.num_elems());
}

TEST_F(ProcessorProgramTest, FramesOfTheWrongSizeAreDroppedAndTheirSlotsFreed) {
  Client& client = shared_->client;
  ASSERT_TRUE(shared_->send_settings(settings_document(kPassThrough, false)));
  std::vector<std::uint64_t> dropped;
  // More wrong frames than the ring has slots: a slot kept by one would
  // block the good frame after them.
  for (int i = 0; i < 14; ++i) {
    const ImageDetails d = frame_details(ImageFormat::BGRA, 640, 480, next_timestamp());
    const std::vector<unsigned char> pixels(640 * 480 * 4 - 4, 7);
    ASSERT_TRUE(client.communicator.send_frame(pixels.data(), pixels.size(), d).ok()) << i;
    dropped.push_back(d.timestamp);
  }
  const ImageDetails good = frame_details(ImageFormat::BGRA, 640, 480, next_timestamp());
  const std::vector<unsigned char> pixels = uniform_frame(good, 1, 2, 3);
  ASSERT_TRUE(client.communicator.send_frame(pixels.data(), pixels.size(), good).ok());
  ASSERT_TRUE(client.wait([&] { return client.find(client.composites, good.timestamp).has_value(); }));
  EXPECT_TRUE(shared_->log_shows("on_frame : Image data does not match expected size."));
  std::lock_guard lock(client.mutex);
  for (const std::uint64_t t : dropped) EXPECT_FALSE(client.find(client.composites, t).has_value()) << t;
}

TEST_F(ProcessorProgramTest, InfoRepliesWithTheBuildsCommitAndTheCurrentQuality) {
  Client& client = shared_->client;
  std::size_t before;
  {
    std::lock_guard lock(client.mutex);
    before = client.infos.size();
  }
  ASSERT_TRUE(client.communicator.send_info("client 1.0\n\x01").ok());
  ASSERT_TRUE(client.wait([&] { return client.infos.size() > before; }));
  std::string reply;
  {
    std::lock_guard lock(client.mutex);
    reply = client.infos[before];
  }
  const nlohmann::json document = nlohmann::json::parse(reply);
  const nlohmann::json& build = document.at("versions").at("velmora_mp");
  EXPECT_EQ(build.at("model").at("quality"), "kMed");
  EXPECT_NE(reply.find(VELMORA_SOURCE_COMMIT), std::string::npos) << reply;
  EXPECT_TRUE(shared_->log_shows("Client provided info: "));
}

TEST_F(ProcessorProgramTest, SettingsDocumentsAreAppliedOrRefused) {
  ASSERT_TRUE(shared_->send_settings("{}"));
  ASSERT_TRUE(shared_->send_settings(settings_document(kBlur, false)));
  ASSERT_TRUE(shared_->send_settings("blur please"));
  EXPECT_TRUE(shared_->log_shows("Updated settings"));
  EXPECT_TRUE(shared_->log_shows("Failed to set controls: "));
  // Still serving after the refusal.
  Client& client = shared_->client;
  const ImageDetails d = frame_details(ImageFormat::BGRA, 640, 480, next_timestamp());
  const std::vector<unsigned char> pixels = uniform_frame(d, 5, 5, 5);
  ASSERT_TRUE(client.communicator.send_frame(pixels.data(), pixels.size(), d).ok());
  EXPECT_TRUE(client.wait([&] { return client.find(client.composites, d.timestamp).has_value(); }));
}

// --- the ways the program ends; each starts a processor of its own.

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

bool log_in_order(const std::string& log, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    at = log.find(line, at);
    if (at == std::string::npos) return false;
  }
  return true;
}

TEST(ProcessorProgramEndTest, LostHeartbeatEndsTheProcessWithExitZero) {
  Processor processor("heartbeat", 2);
  ASSERT_TRUE(processor.started);
  Client& client = processor.client;
  for (int i = 0; i < 2; ++i) client.communicator.ipc_manager().send_heartbeat();
  ASSERT_TRUE(client.wait([&] { return client.confirmations >= 2; }));
  // No more heartbeats.
  const std::optional<int> code = processor.child->wait(90000);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, 0);
  const std::string log = processor.log();
  EXPECT_TRUE(log_in_order(log, {"Heartbeat Lost.", "velmora_processor EXIT_SUCCESS"})) << log;
  EXPECT_EQ(log.find("Processor loop woken up."), std::string::npos);
}

// Where in the processor's start-up the client's SHUTDOWN arrives.
enum class ShutdownPoint {
  kAtTheHandshake,      // before the processor loop waits and the main thread runs the renderer
  kWhileTheGraphStarts,  // settings and frames given while the renderer still comes up
  kWhileFramesFlow,     // composites coming back, frames still being sent
};

TEST(ProcessorProgramEndTest, ShutdownCommandWithoutTimeOutEndsTheProcess) {
  const std::pair<ShutdownPoint, const char*> cases[] = {{ShutdownPoint::kAtTheHandshake, "at_handshake"},
                                                         {ShutdownPoint::kWhileTheGraphStarts, "graph_starts"},
                                                         {ShutdownPoint::kWhileFramesFlow, "frames_flow"}};
  for (const auto& [point, name] : cases) {
    SCOPED_TRACE(name);
    Processor processor(std::string("shutdown_") + name, 0);
    ASSERT_TRUE(processor.started);
    Client& client = processor.client;
    const ImageDetails d = frame_details(ImageFormat::BGRA, 640, 480, 1);
    const std::vector<unsigned char> pixels = uniform_frame(d, 3, 3, 3);
    // Frames at the camera's pace until the end of the case.
    struct Feeder {
      std::atomic<bool> on{true};
      std::atomic<std::size_t> sent{0};
      std::thread thread;
      ~Feeder() {
        on = false;
        if (thread.joinable()) thread.join();
      }
    } feeder;
    if (point == ShutdownPoint::kWhileTheGraphStarts) {
      processor.send_settings(settings_document(kPassThrough, false));
      (void)client.communicator.send_frame(pixels.data(), pixels.size(), d);
    } else if (point == ShutdownPoint::kWhileFramesFlow) {
      ASSERT_TRUE(processor.log_shows("Compositor running"));
      processor.send_settings(settings_document(kPassThrough, false));
      // Frames before the renderer is up are dropped: one at a time until
      // one comes back (as the shared processor's warm-up).
      ASSERT_TRUE(testkit::wait_until(
          [&] {
            (void)client.communicator.send_frame(pixels.data(), pixels.size(), d);
            std::unique_lock lock(client.mutex);
            return client.changed.wait_for(lock, std::chrono::seconds(3), [&] { return !client.composites.empty(); });
          },
          kPatience))
          << "no composite came back";
      feeder.sent = 1;
      // At the camera's pace, with at most three frames unanswered: the
      // graph holds every frame it works on, and six held are a freeze.
      feeder.thread = std::thread([&] {
        ImageDetails next = d;
        while (feeder.on.load()) {
          std::size_t answered;
          {
            std::lock_guard lock(client.mutex);
            answered = client.composites.size();
          }
          if (feeder.sent.load() < answered + 3) {
            ++next.timestamp;
            if (client.communicator.send_frame(pixels.data(), pixels.size(), next).ok()) ++feeder.sent;
          }
          // Plays a camera: a frame every 33 ms of real time.
          std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
      });
      ASSERT_TRUE(client.wait([&] { return client.composites.size() >= 3; })) << "frames stopped coming back";
    }
    processor.client.communicator.send_ipc_control(
        velmora::comms::command_message(velmora::comms::ProcessCommand::SHUTDOWN));
    const std::optional<int> code = processor.child->wait(90000);
    ASSERT_TRUE(code.has_value()) << "still running\n" << processor.log();
    EXPECT_EQ(*code, 0);
    const std::string log = processor.log();
    EXPECT_TRUE(log_in_order(log, {"on_shutdown_command_received", "velmora_processor EXIT_SUCCESS"})) << log;
    EXPECT_EQ(occurrences(log, "Begin processor loop."), 1u) << log;
    // The communicator's records name their source line.
    EXPECT_EQ(log.find("[IPCManager::set_state@0]"), std::string::npos) << log;
    EXPECT_NE(log.find("[IPCManager::set_state@"), std::string::npos) << log;
  }
}

// The shared-memory names in /dev/shm that hold `part`.
std::vector<std::string> shm_names_with(const std::string& part) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(part) != std::string::npos) names.push_back(name);
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + " ";
  return text;
}

// A processor ended by SIGTERM or Ctrl-C shuts down in order: exit code 0,
// and none of its shared-memory names stays behind.
TEST(ProcessorProgramEndTest, TermAndInterruptSignalsShutDownInOrder) {
  const std::pair<int, const char*> cases[] = {{SIGTERM, "sigterm"}, {SIGINT, "sigint"}};
  for (const auto& [signo, name] : cases) {
    SCOPED_TRACE(name);
    Processor processor(std::string("signal_") + name, 0);
    ASSERT_TRUE(processor.started);
    ASSERT_TRUE(processor.log_shows("Begin processor loop."));
    ASSERT_FALSE(shm_names_with(processor.client_recv).empty()) << "the processor's rings are not where expected";
    ASSERT_EQ(::kill(processor.child->pid(), signo), 0);
    const std::optional<int> code = processor.child->wait(90000);
    ASSERT_TRUE(code.has_value()) << "still running\n" << processor.log();
    EXPECT_EQ(*code, 0);
    const std::string log = processor.log();
    EXPECT_TRUE(log_in_order(log, {std::string("Shutting down velmora due to: ") + (signo == SIGINT ? "SIGINT" : "SIGTERM"),
                                   "velmora_processor EXIT_SUCCESS"}))
        << log;
    // The client still runs; the names of both sides go with the processor's close.
    EXPECT_TRUE(shm_names_with(processor.client_recv).empty()) << joined(shm_names_with(processor.client_recv));
    EXPECT_TRUE(shm_names_with(processor.client_send).empty()) << joined(shm_names_with(processor.client_send));
  }
}

TEST(ProcessorProgramEndTest, FrozenReaderFindsItsSlotsFullAndShutsDown) {
  Processor processor("freeze", 0);
  ASSERT_TRUE(processor.started);
  Client& client = processor.client;
  // A freeze found before the processor loop waits ends without its wake-up.
  // Frames that come while the renderer starts are dropped at once (a
  // starting processor is not frozen): only a running graph holds them.
  ASSERT_TRUE(processor.log_shows("Begin processor loop."));
  ASSERT_TRUE(processor.log_shows("Renderer started after "));
  ASSERT_EQ(::kill(processor.child->pid(), SIGSTOP), 0);
  const ImageDetails d = frame_details(ImageFormat::BGRA, 640, 480, 1);
  const std::vector<unsigned char> pixels = uniform_frame(d, 9, 9, 9);
  int sent = 0;
  for (int i = 0; i < 10; ++i) sent += client.communicator.send_frame(pixels.data(), pixels.size(), d).ok() ? 1 : 0;
  EXPECT_EQ(sent, 10);
  ASSERT_EQ(::kill(processor.child->pid(), SIGCONT), 0);
  const std::optional<int> code = processor.child->wait(90000);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, 0);
  const std::string log = processor.log();
  // The loop logs its wake-up only when the shutdown interrupts its timed
  // wait; a wait that ran out while the process stood still (a loaded
  // machine) ends at its next test of the flag without the line.
  EXPECT_TRUE(log_in_order(log, {"Detected IPC freeze, quitting the application!", "velmora_processor EXIT_SUCCESS"}))
      << log;
}

}  // namespace
