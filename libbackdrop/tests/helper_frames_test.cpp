// The helper over a scripted controller: the settings it applies per mode,
// the background file, the start bound and every branch of the frame path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "hostlibs/dvologger/testing/capture.h"
#include "libbackdrop/vbg_helper.h"
#include "velmora/settings/testing/in_memory_settings.h"
#include "velmora_comms/controller/velmora_error.h"

namespace backdrop {
namespace {

using velmora::comms::errc::make_error_code;
using velmora::comms::errc::velmora_errc;
using velmora::comms::media::ImageFormat;
using velmora::CompositeMaterial;
using velmora::settings::testing::InMemorySettings;

// Shares ownership of the image, so it stays valid for the reader even if the controller stores
// another composite meanwhile. A failed result has a null image and an error.
class FakeResult : public velmora::control::Result<Image> {
 public:
  FakeResult(std::shared_ptr<Image> image, std::error_code error) : image_(std::move(image)), error_(error) {}
  Image* get() override { return image_.get(); }
  std::error_code error() override { return error_; }

 private:
  std::shared_ptr<Image> image_;
  std::error_code error_;
};

// A controller whose answers the test scripts. Frames may come back as
// composites at once (announced before process_image returns).
class FakeController : public VelmoraController {
 public:
  // The scripted errors start out empty, and an empty error_code means success, so a controller
  // left unconfigured starts without trouble.
  std::error_code init() override { return init_error; }
  std::error_code start(bool) override { return start_error; }
  // Always succeeds; a processor that never comes up is played through is_running() instead.
  std::error_code wait_until_ready(std::int64_t) override { return {}; }
  std::error_code shutdown() override {
    ++shutdowns;
    return {};
  }
  std::error_code exchange_info(std::string text) override {
    infos.push_back(text);
    return {};
  }
  // Counts each frame, refused ones too, and takes its answer from the script. An accepted frame
  // may then come back as a composite filled with echo_value.
  std::error_code process_image(std::shared_ptr<Image> image) override {
    ++frames;
    last_frame = image->details;
    std::error_code answer;
    if (!answers.empty()) {
      answer = answers.front();
      // The last answer is never removed, so it holds for all later frames. {A, B} answers A once
      // and then B each time; a single entry answers every frame.
      if (answers.size() > 1) answers.erase(answers.begin());
    }
    // With unanswered at 2 and echo on, two accepted frames bring nothing and the third is echoed.
    // Refused frames don't use up the count.
    if (!answer && unanswered > 0) {
      --unanswered;
    } else if (!answer && echo) {
      // A composite carries its frame's timestamp, as the processor's do.
      auto composite = make_image(image->details.width, image->details.height, ImageFormat::I420, echo_value);
      composite->details.timestamp = image->details.timestamp;
      // Stored before it is announced, so that whoever the callback wakes finds it. store() has
      // released the mutex by then, so get_composite_result may be called from the callback.
      store(std::move(composite));
      announce(0);
    }
    return answer;
  }
  std::unique_ptr<velmora::control::Result<Image>> get_mask_result() override { return nullptr; }
  std::unique_ptr<velmora::control::Result<Image>> get_composite_result(std::uint16_t stream) override {
    // Streams 0 and 1 both give the one stored composite. The range is checked first, so a bad
    // stream is reported as such even when there is no composite.
    std::lock_guard lock(mutex);
    if (stream > 1) return std::make_unique<FakeResult>(nullptr, make_error_code(velmora_errc::kStreamOutOfRange));
    if (!has_composite) return std::make_unique<FakeResult>(nullptr, make_error_code(velmora_errc::kCompositeNotReady));
    return std::make_unique<FakeResult>(composite, std::error_code());
  }
  // This and the next three setters accept a callback and drop it, so the fake never reports an
  // info, gesture, brb or crash event.
  std::error_code set_info_callback(std::function<void(std::string)>) override { return {}; }
  std::error_code set_gesture_callback(std::function<void(std::string)>) override { return {}; }
  std::error_code set_brb_callback(std::function<void(bool)>) override { return {}; }
  std::error_code set_crash_callback(std::function<void(std::string, std::string)>) override { return {}; }
  std::error_code set_composite_callback(std::function<void(std::uint16_t)> callback, std::uint16_t stream) override {
    // The stream indexes an array of two without a check, so it has to be 0 or 1.
    callbacks[stream] = std::move(callback);
    return {};
  }
  std::shared_ptr<velmora::settings::VelmoraSettings> get_settings() override { return settings; }
  bool is_running() override { return running; }

  static std::shared_ptr<Image> make_image(std::uint64_t width, std::uint64_t height, ImageFormat format,
                                           unsigned char value) {
    auto image = std::make_shared<Image>();
    image->details.width = width;
    image->details.height = height;
    image->details.format = format;
    // I420 takes one and a half bytes a pixel; every other format is given four, the mask
    // included, which is at least enough for the tests here.
    const std::size_t bytes = format == ImageFormat::I420 ? width * height * 3 / 2 : width * height * 4;
    // The array deleter is needed because a plain shared_ptr to unsigned char would call delete on
    // memory from new[]. The extra byte keeps data.get()[0] readable even for an image of size 0.
    image->data = std::shared_ptr<unsigned char>(new unsigned char[bytes + 1], std::default_delete<unsigned char[]>());
    std::memset(image->data.get(), value, bytes + 1);
    return image;
  }
  void store(std::shared_ptr<Image> image) {
    std::lock_guard lock(mutex);
    composite = std::move(image);
    has_composite = true;
  }
  // Runs the callback on the caller's thread without holding the mutex. An empty callback is
  // skipped, so a test may clear one.
  void announce(std::uint16_t stream) {
    if (callbacks[stream]) callbacks[stream](stream);
  }

  // Guards composite and has_composite only. The script and the counters are plain members for the
  // test to set and read between calls.
  std::mutex mutex;
  std::shared_ptr<Image> composite;
  // Kept apart from the pointer: while it is false the answer is kCompositeNotReady, whatever
  // composite holds.
  bool has_composite = false;
  bool echo = false;
  int unanswered = 0;  // frames taken that bring no composite before echo applies
  unsigned char echo_value = 200;
  velmora::comms::media::ImageDetails last_frame;
  std::vector<std::error_code> answers;
  std::error_code init_error, start_error;
  std::atomic<bool> running{true};
  int frames = 0;
  int shutdowns = 0;
  std::vector<std::string> infos;
  std::function<void(std::uint16_t)> callbacks[2];
  std::shared_ptr<InMemorySettings> settings = InMemorySettings::create();
};

// Replaces the helper's two outside dependencies, the executable's path and the controller,
// through static hooks. As these outlive a test, TearDown has to clear them again.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/backdrop_helper_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Nothing is created at this path. Its folder is what counts: the processor and the default
    // background are looked for below it.
    const std::string exe = (dir_ / "client").string();
    VelmoraVbgHelper::set_executable_path_source([exe] { return exe; });
    // Called when a helper starts, and again for a retry after a failure, so fake_ refers to the
    // controller made last. The lambda captures this fixture and must not stay installed after it.
    VelmoraVbgHelper::set_controller_factory([this](ControllerOptions options) {
      options_ = options;
      auto controller = std::make_shared<FakeController>();
      fake_ = controller.get();
      // The script has to be in place before the helper gets the controller, since starting
      // already calls into it.
      configure_(*controller);
      return controller;
    });
    new_helper();
  }
  // A helper without the start-up frame, which the tests of the start-up
  // frame ask for.
  void new_helper() {
    helper_ = std::make_shared<VelmoraVbgHelper>();
    // A wait of zero leaves the start-up frame out, so tests that count frames begin at 0 after
    // start().
    helper_->set_warm_up_wait_for_testing(std::chrono::milliseconds(0));
  }
  void TearDown() override {
    // The helper goes first, while the fixture and its hooks are still whole, since its destructor
    // may still call the controller.
    helper_.reset();
    VelmoraVbgHelper::set_controller_factory(nullptr);
    VelmoraVbgHelper::set_executable_path_source(nullptr);
    std::filesystem::remove_all(dir_);
  }

  void start() {
    // A false error_code means success. A failed ASSERT leaves only this function, not the test
    // that called it.
    ASSERT_FALSE(helper_->start());
    ASSERT_NE(fake_, nullptr);
  }

  // Reads channel 0 of what the helper last applied. It needs a started helper, because fake_ is
  // null before that, and at(0) throws if no channel was configured.
  const velmora::BackgroundConfig& preprocess() {
    return fake_->settings->get_config().effects_config_channels.at(0).preprocess;
  }

  // Writes as many bytes as asked, so that tests can make files that are too short or too long as
  // well as whole ones.
  void write_background(const std::filesystem::path& path, std::size_t bytes, unsigned char value) {
    std::ofstream out(path, std::ios::binary);
    const std::string data(bytes, static_cast<char>(value));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  std::filesystem::path dir_;
  ControllerOptions options_;
  // Not owned: it is valid only while the helper, or a test holding controller(), keeps the
  // controller alive.
  FakeController* fake_ = nullptr;
  std::function<void(FakeController&)> configure_ = [](FakeController&) {};
  std::shared_ptr<VelmoraVbgHelper> helper_;
};

TEST_F(HelperTest, ModesBeforeTheStartAreStoredAndAppliedByIt) {
  EXPECT_FALSE(helper_->setBlurStrength(4));  // the current mode: nothing to apply
  // The error says that there was no controller to apply the mode to. The mode is kept
  // nevertheless, and start() applies it below.
  EXPECT_EQ(helper_->setBlurStrength(2), make_error_code(velmora_errc::kInitFailed));
  EXPECT_EQ(helper_->blur_strength(), 2);
  EXPECT_EQ(helper_->configure_settings(), make_error_code(velmora_errc::kInitFailed));
  start();
  EXPECT_EQ(preprocess().material, CompositeMaterial::BLUR);
  EXPECT_EQ(preprocess().blur_strength, 2);
  EXPECT_EQ(fake_->infos, std::vector<std::string>{"Parlune"});
  // The processor's path is built from the folder of the executable, not from the working
  // directory.
  EXPECT_EQ(options_.processor_path, (dir_ / "vbg_process/x64/velmora/velmora_processor").string());
  EXPECT_TRUE(helper_->started());
  // A second start touches nothing.
  const std::size_t applied = fake_->settings->applied().size();
  // Starting a started helper succeeds, and the unchanged number of applied settings shows that it
  // did no work.
  EXPECT_FALSE(helper_->start());
  EXPECT_EQ(fake_->settings->applied().size(), applied);
}

TEST_F(HelperTest, SettingsPerMode) {
  start();
  // The same mode twice applies once.
  ASSERT_FALSE(helper_->setBlurStrength(1));
  const std::size_t applied = fake_->settings->applied().size();
  ASSERT_FALSE(helper_->setBlurStrength(1));
  EXPECT_EQ(fake_->settings->applied().size(), applied);
  // Off: the blur settings again, then pass-through; every request re-arms.
  ASSERT_FALSE(helper_->setBlurStrength(6));
  EXPECT_EQ(preprocess().material, CompositeMaterial::PASSTHROUGH);
  // The number of composites still to be refused after Off, so that blurred ones already under way
  // don't reach the client.
  EXPECT_EQ(helper_->drop_cache_count(), 3);
  const auto& records = fake_->settings->applied();
  bool blur_then_off = false;
  // Looks for a blur record among those added since mode 1, leaving out the last one, which must
  // itself be pass-through.
  for (std::size_t i = applied; i + 1 < records.size(); ++i) {
    if (records[i].effects_config_channels[0].preprocess.material == CompositeMaterial::BLUR &&
        records.back().effects_config_channels[0].preprocess.material == CompositeMaterial::PASSTHROUGH) {
      blur_then_off = true;
    }
  }
  EXPECT_TRUE(blur_then_off);
  const std::size_t after_off = records.size();
  ASSERT_FALSE(helper_->setBlurStrength(6));
  // Unlike a repeated blur mode, a repeated Off applies its settings again. The count is set to 3,
  // not raised by 3: with no frame in between it would otherwise read 6.
  EXPECT_GT(fake_->settings->applied().size(), after_off);
  EXPECT_EQ(helper_->drop_cache_count(), 3);
}

TEST_F(HelperTest, BackgroundFiles) {
  start();
  // The limit is exact: one byte less than a whole background is refused, while extra bytes at the
  // end are ignored. The sizes are signed so that -1 can stand for no file at all.
  const struct {
    const char* name;
    std::ptrdiff_t bytes;  // -1: no file
    bool image;
  } cases[] = {
      {"whole background", static_cast<std::ptrdiff_t>(kBackgroundBytes), true},
      {"longer file: its first background", static_cast<std::ptrdiff_t>(kBackgroundBytes) + 100, true},
      {"one byte short", static_cast<std::ptrdiff_t>(kBackgroundBytes) - 1, false},
      {"empty file", 0, false},
      {"missing file", -1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dvologger::testing::Capture capture;
    const std::filesystem::path path = dir_ / ("bg" + std::to_string(n++) + ".bgra");
    if (c.bytes >= 0) write_background(path, static_cast<std::size_t>(c.bytes), 0x5a);
    ASSERT_FALSE(helper_->setBackgroundPath(path.string()));
    // Leaves mode 7 before asking for it. From the second row on it would otherwise be the current
    // mode, and the new file would not be read.
    ASSERT_FALSE(helper_->setBlurStrength(2));
    ASSERT_FALSE(helper_->setBlurStrength(7));
    if (c.image) {
      ASSERT_NE(helper_->background_image(), nullptr);
      EXPECT_EQ(helper_->background_image()->details.width, 1280u);
      EXPECT_EQ(helper_->background_image()->details.height, 720u);
      EXPECT_EQ(helper_->background_image()->details.format, ImageFormat::BGRA);
      // The last byte shows that the image was filled to its end.
      EXPECT_EQ(helper_->background_image()->data.get()[kBackgroundBytes - 1], 0x5a);
      EXPECT_EQ(preprocess().material, CompositeMaterial::VBR);
      // Compares pointers: the settings hold the very image the helper holds, not a copy with the
      // same content.
      EXPECT_EQ(fake_->settings->background(0), helper_->background_image());
    } else {
      // Without a usable image, mode 7 falls back to blur, with the mode number as the strength.
      // The call still succeeds, so only the settings show the fallback.
      EXPECT_EQ(helper_->background_image(), nullptr);
      EXPECT_EQ(preprocess().material, CompositeMaterial::BLUR);
      EXPECT_EQ(preprocess().blur_strength, 7);
      // The log text is only asked for when a file exists but is too short; a missing file is not
      // held to it.
      if (c.bytes >= 0) {
        EXPECT_TRUE(capture.contains("background image file refused"));
      }
    }
  }
  // No path: the default file beside the executable.
  std::filesystem::create_directories(dir_ / "vbg_process");
  write_background(dir_ / "vbg_process/velmora_bg_home_office_1280x720.bgra", kBackgroundBytes, 7);
  // helper_ already has a path, so the default can only be seen on a new helper. Starting it moves
  // fake_ to its own controller.
  auto fresh = std::make_shared<VelmoraVbgHelper>();
  ASSERT_FALSE(fresh->start());
  ASSERT_FALSE(fresh->setBlurStrength(7));
  ASSERT_NE(fresh->background_image(), nullptr);
  EXPECT_EQ(fresh->background_image()->data.get()[0], 7);
}

TEST_F(HelperTest, NewPathWhileInBackgroundModeWaitsForTheNextChange) {
  write_background(dir_ / "a.bgra", kBackgroundBytes, 1);
  write_background(dir_ / "b.bgra", kBackgroundBytes, 2);
  start();
  helper_->setBackgroundPath((dir_ / "a.bgra").string());
  ASSERT_FALSE(helper_->setBlurStrength(7));
  helper_->setBackgroundPath((dir_ / "b.bgra").string());
  // Mode 7 is already current, so nothing is applied and the first file's image stays, as its byte
  // 1 shows.
  ASSERT_FALSE(helper_->setBlurStrength(7));
  EXPECT_EQ(helper_->background_image()->data.get()[0], 1);
  ASSERT_FALSE(helper_->setBlurStrength(3));
  // Leaving background mode drops the image, which is why coming back to mode 7 reads the file at
  // the new path.
  EXPECT_EQ(helper_->background_image(), nullptr);
  ASSERT_FALSE(helper_->setBlurStrength(7));
  EXPECT_EQ(helper_->background_image()->data.get()[0], 2);
}

TEST_F(HelperTest, StartFailuresShutTheControllerDownAndRunAgain) {
  configure_ = [](FakeController& c) { c.start_error = make_error_code(velmora_errc::kAlreadyStarted); };
  dvologger::testing::Capture capture;
  // The controller's own error is handed on unchanged. The controller is shut down although its
  // start failed, and the helper doesn't count as started.
  EXPECT_EQ(helper_->start(), make_error_code(velmora_errc::kAlreadyStarted));
  EXPECT_FALSE(helper_->started());
  EXPECT_EQ(fake_->shutdowns, 1);
  EXPECT_TRUE(capture.contains("velmora controller start failed : VelmoraError:" +
                               std::to_string(static_cast<int>(velmora_errc::kAlreadyStarted))));
  // Kept only to compare addresses: the second start must ask the factory for a new controller
  // instead of reusing the failed one.
  FakeController* first = fake_;
  configure_ = [](FakeController&) {};
  EXPECT_FALSE(helper_->start());
  EXPECT_NE(fake_, first);
}

TEST_F(HelperTest, ProcessorThatNeverRunsEndsTheStartAsTimedOut) {
  // The fake's start and wait_until_ready both succeed here, so the timeout can only come from the
  // helper's own look at is_running().
  configure_ = [](FakeController& c) { c.running = false; };
  EXPECT_EQ(helper_->start(), make_error_code(velmora_errc::kStartTimedOut));
  EXPECT_EQ(fake_->shutdowns, 1);
  EXPECT_FALSE(helper_->started());
}

// One of the controller's own threads may hold it when the helper goes (a
// heartbeat waiting on a late processor): the helper still shuts it down
// itself, before its destruction returns, and only when it runs.
TEST_F(HelperTest, DestructionShutsDownARunningControllerHeldElsewhere) {
  struct Case {
    bool running;
    int shutdowns;
  };
  for (const Case& c : {Case{true, 1}, Case{false, 0}}) {
    SCOPED_TRACE(c.running);
    new_helper();
    start();
    // Set after start(), which would itself time out if the controller were not running.
    fake_->running = c.running;
    // Plays the other thread: this reference keeps the fake alive after the helper has gone, so
    // that its counter can still be read.
    const std::shared_ptr<VelmoraController> held = helper_->controller();
    FakeController* fake = fake_;
    helper_.reset();
    EXPECT_EQ(fake->shutdowns, c.shutdowns);
    // Only the test's reference is left, so the helper kept none behind.
    EXPECT_EQ(held.use_count(), 1);
  }
}

class HelperFrames : public HelperTest {
 protected:
  std::vector<unsigned char> frame(int width, int height, unsigned char value) {
    return std::vector<unsigned char>(static_cast<std::size_t>(width) * height * 3 / 2, value);
  }
};

TEST_F(HelperFrames, BadFramesAndNoControllerAreRefused) {
  auto f = frame(4, 4, 1);
  // The frame itself is good, so what is refused is the missing controller.
  EXPECT_EQ(helper_->processVbgI420(f.data(), 4, 4), make_error_code(velmora_errc::kNotStarted));
  start();
  EXPECT_EQ(helper_->processVbgI420(nullptr, 4, 4), make_error_code(velmora_errc::kInvalidImage));
  // Zero, negative and odd sides, then a frame that is too large. Note that processVbgI420 takes
  // the height before the width. The buffer holds only 4 x 4, so the larger sizes have to be
  // refused before a byte is read.
  for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {-4, 4}, {3, 4}, {4, 5}, {3840, 1442}}) {
    EXPECT_EQ(helper_->processVbgI420(f.data(), h, w), make_error_code(velmora_errc::kInvalidImage)) << w << "x" << h;
  }
  EXPECT_EQ(fake_->frames, 0);
}

TEST_F(HelperFrames, NotReadyAnswersAreRetriedFourTimesOthersEndAtOnce) {
  start();
  auto f = frame(4, 4, 9);
  // One entry answers every try, so the helper gives up by itself: after four sends in all, not
  // one and then four more.
  fake_->answers = {make_error_code(velmora_errc::kCommsNotReady)};
  EXPECT_EQ(helper_->processVbgI420(f.data(), 4, 4), make_error_code(velmora_errc::kCommsNotReady));
  EXPECT_EQ(fake_->frames, 4);
  fake_->frames = 0;
  // The first answer is worth another try, the second is not. That makes two sends, and the error
  // returned is the one from the last.
  fake_->answers = {make_error_code(velmora_errc::kNotRunning), make_error_code(velmora_errc::kImageSendFailed)};
  EXPECT_EQ(helper_->processVbgI420(f.data(), 4, 4), make_error_code(velmora_errc::kImageSendFailed));
  EXPECT_EQ(fake_->frames, 2);
  EXPECT_EQ(f, frame(4, 4, 9));
}

TEST_F(HelperFrames, CompositesUntilTheFirstAndAfterOff) {
  start();
  auto f = frame(8, 8, 9);
  // No composite yet.
  EXPECT_EQ(helper_->processVbgI420(f.data(), 8, 8), make_error_code(velmora_errc::kCompositeNotReady));
  EXPECT_EQ(f, frame(8, 8, 9));
  fake_->echo = true;
  {
    // Announced before the wait began: no wait to its end.
    dvologger::testing::Capture capture;
    EXPECT_FALSE(helper_->processVbgI420(f.data(), 8, 8));
    EXPECT_EQ(f, frame(8, 8, 200));
    // This text is logged when the wait for an announcement runs out. Its absence shows that an
    // announcement made inside process_image, before the helper waits, is not lost.
    EXPECT_FALSE(capture.contains("get composite out of time cost"));
  }
  ASSERT_FALSE(helper_->setBlurStrength(6));
  for (int i = 0; i < 3; ++i) {
    // Filled again each time, since the earlier success left 200 in the buffer. The fake echoes
    // all of these frames, so the three refusals come from the drop count and not from a lack of
    // composites.
    f = frame(8, 8, 9);
    EXPECT_EQ(helper_->processVbgI420(f.data(), 8, 8), make_error_code(velmora_errc::kCompositeNotReady)) << i;
    EXPECT_EQ(f, frame(8, 8, 9));
  }
  // The count is used up, so the fourth composite after Off is handed over.
  EXPECT_FALSE(helper_->processVbgI420(f.data(), 8, 8));
  EXPECT_EQ(f, frame(8, 8, 200));
}

TEST_F(HelperFrames, WithoutAnnouncementTheStoredCompositeServesAfterTheWait) {
  start();
  // Stored without an announcement, so the helper's wait runs to its end, and it then takes what
  // the controller holds.
  fake_->store(FakeController::make_image(8, 8, ImageFormat::I420, 77));
  auto f = frame(8, 8, 9);
  dvologger::testing::Capture capture;
  // Stream 1's announcement does not end the wait.
  fake_->callbacks[1] = nullptr;
  EXPECT_FALSE(helper_->processVbgI420(f.data(), 8, 8));
  EXPECT_EQ(f, frame(8, 8, 77));
  EXPECT_TRUE(capture.contains("get composite out of time cost"));
}

TEST_F(HelperFrames, CompositeSizesAndFormats) {
  start();
  // Each is set against a 640 x 360 frame. The swapped size has the same number of bytes, 345600,
  // so it can be copied as it is. The mask's 640 x 540 pixels also come to 345600, so the count
  // alone would not give it away and its format has to.
  const struct {
    const char* name;
    std::shared_ptr<Image> composite;
    bool ok;
    bool changed;
  } cases[] = {
      {"smaller composite is up-sampled", FakeController::make_image(320, 180, ImageFormat::I420, 50), true, true},
      {"larger composite is down-sampled", FakeController::make_image(1280, 720, ImageFormat::I420, 60), true, true},
      {"wider and lower goes down", FakeController::make_image(1280, 90, ImageFormat::I420, 70), true, true},
      {"swapped sizes are copied", FakeController::make_image(360, 640, ImageFormat::I420, 80), true, true},
      {"BGRA is refused", FakeController::make_image(640, 360, ImageFormat::BGRA, 90), false, false},
      {"mask is refused", FakeController::make_image(640, 540, ImageFormat::Mask, 90), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->store(c.composite);
    auto f = frame(640, 360, 9);
    const std::error_code ec = helper_->processVbgI420(f.data(), 360, 640);
    EXPECT_EQ(ec, c.ok ? std::error_code() : make_error_code(velmora_errc::kCompositeNotReady));
    // Scaling an image of one value gives the same value everywhere, so the whole frame can be
    // compared without knowing the scaling filter.
    const unsigned char value = c.composite->data.get()[0];
    if (c.changed) {
      EXPECT_EQ(f, frame(640, 360, value));
    } else {
      EXPECT_EQ(f, frame(640, 360, 9));
    }
  }
  // A count that is not its own size's.
  auto odd = FakeController::make_image(640, 360, ImageFormat::I420, 33);
  odd->details.set_pixel_size(4);
  fake_->store(odd);
  auto f = frame(640, 360, 9);
  EXPECT_EQ(helper_->processVbgI420(f.data(), 360, 640), make_error_code(velmora_errc::kCompositeNotReady));
  EXPECT_EQ(f, frame(640, 360, 9));
  // An empty stored composite: success, the frame as it was.
  auto empty = std::make_shared<Image>();
  // With the format set, it is only the missing data that sets this image apart from a usable one.
  empty->details.format = ImageFormat::I420;
  fake_->store(empty);
  EXPECT_FALSE(helper_->processVbgI420(f.data(), 360, 640));
  EXPECT_EQ(f, frame(640, 360, 9));
}

TEST_F(HelperFrames, StartSendsTheStartUpFrameUntilItsCompositeComesBack) {
  // Sends one and two bring nothing and the third is echoed, which gives the three frames expected
  // below.
  configure_ = [](FakeController& c) {
    c.echo = true;
    c.unanswered = 2;  // dropped while the renderer starts, say
  };
  // new_helper() had turned the start-up frame off. This has to come before start(), which does
  // the waiting.
  helper_->set_warm_up_wait_for_testing(kWarmUpWait);
  dvologger::testing::Capture capture;
  start();
  EXPECT_TRUE(helper_->started());
  EXPECT_EQ(fake_->frames, 3);
  EXPECT_EQ(fake_->last_frame.width, static_cast<std::uint64_t>(kWarmUpWidth));
  EXPECT_EQ(fake_->last_frame.height, static_cast<std::uint64_t>(kWarmUpHeight));
  EXPECT_EQ(fake_->last_frame.format, ImageFormat::I420);
  // The mark of the start-up frame. Its composite carries the same timestamp, which is how the
  // helper can tell it from a composite of the client's frames.
  EXPECT_EQ(fake_->last_frame.timestamp, kWarmUpTimestamp);
  EXPECT_TRUE(capture.contains("processor ready for frames after"));

  // While the start-up frame's composite is the latest, the client's frame
  // has none: not ready, the frame untouched, the drop count unchanged.
  fake_->echo = false;
  auto f = frame(8, 8, 9);
  EXPECT_EQ(helper_->processVbgI420(f.data(), 8, 8), make_error_code(velmora_errc::kCompositeNotReady));
  EXPECT_EQ(f, frame(8, 8, 9));
  EXPECT_EQ(helper_->drop_cache_count(), 0);
  EXPECT_EQ(fake_->last_frame.timestamp, 0u);  // the client's frames carry 0
  fake_->echo = true;
  // The echo of a client frame carries timestamp 0, so it replaces the start-up composite and is
  // handed over.
  EXPECT_FALSE(helper_->processVbgI420(f.data(), 8, 8));
  EXPECT_EQ(f, frame(8, 8, 200));
  // A late start-up composite behind it is not handed over either.
  auto late = FakeController::make_image(kWarmUpWidth, kWarmUpHeight, ImageFormat::I420, 128);
  late->details.timestamp = kWarmUpTimestamp;
  fake_->echo = false;
  // With the echo off nothing replaces this composite, so it is what the helper finds once its
  // wait is over.
  fake_->store(late);
  f = frame(8, 8, 9);
  EXPECT_EQ(helper_->processVbgI420(f.data(), 8, 8), make_error_code(velmora_errc::kCompositeNotReady));
  EXPECT_EQ(f, frame(8, 8, 9));
}

TEST_F(HelperFrames, StartGoesOnWithoutTheStartUpComposite) {
  // A start-up frame that fails or stays unanswered doesn't fail the start. How often an
  // unanswered one is sent depends on timing, hence 0 for at least one. A failed send is not
  // retried and gives 1; two not-ready answers and then a success give 3.
  const struct {
    const char* name;
    std::vector<std::error_code> answers;
    bool echo;
    int frames;  // 0: at least one
    const char* logged;
  } cases[] = {
      {"never answered", {}, false, 0, "no composite of the start-up frame after"},
      {"send fails", {make_error_code(velmora_errc::kImageSendFailed)}, true, 1, "start-up frame not sent"},
      {"not ready, then answered",
       {make_error_code(velmora_errc::kCommsNotReady), make_error_code(velmora_errc::kNotRunning), {}},
       true,
       3,
       "processor ready for frames after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the row by reference, so start() has to be called within the same round of the
    // loop.
    configure_ = [&c](FakeController& fake) {
      fake.answers = c.answers;
      fake.echo = c.echo;
    };
    new_helper();
    // Short, because the row that is never answered may use all of it. It follows new_helper(),
    // which sets the wait to zero.
    helper_->set_warm_up_wait_for_testing(std::chrono::milliseconds(200));
    // A new capture for each row, so that a text logged by an earlier row can't satisfy the check.
    dvologger::testing::Capture capture;
    start();
    EXPECT_TRUE(helper_->started());
    if (c.frames > 0) {
      EXPECT_EQ(fake_->frames, c.frames);
    } else {
      EXPECT_GE(fake_->frames, 1);
    }
    EXPECT_TRUE(capture.contains(c.logged));
  }
}

TEST_F(HelperFrames, ConversionRefusesNullAndEmpty) {
  auto f = frame(4, 4, 1);
  // The conversions need no controller, so this test never starts the helper. A null image and one
  // without data are both refused, not treated as an empty success.
  EXPECT_FALSE(helper_->convert_velmora_image_to_i420(nullptr, f.data(), 4, 4, 24));
  Image empty;
  EXPECT_FALSE(helper_->convert_velmora_image_to_i420(&empty, f.data(), 4, 4, 24));
  auto image = helper_->convert_i420_to_velmora_image(f.data(), 4, 4);
  // The image points into the client's buffer without a copy, so it must not be used once that
  // buffer is gone.
  EXPECT_EQ(image->data.get(), f.data());
  EXPECT_EQ(image->details.format, ImageFormat::I420);
  // 4 x 4 x 3 / 2: 16 luma and 8 chroma bytes.
  EXPECT_EQ(image->details.num_elems(), 24u);
  image.reset();  // releases nothing of the client's buffer
  EXPECT_EQ(f, frame(4, 4, 1));
}

}  // namespace
}  // namespace backdrop

// The settings test library brings its conformance suite along; this program
// uses only its in-memory settings.
namespace velmora::settings::testing {
// GoogleTest reports a failure for a parameterized suite that is linked in but never instantiated.
// This exempts the suite, and it has to stand in the namespace that declares it.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(VelmoraSettingsConformance);
}  // namespace velmora::settings::testing
