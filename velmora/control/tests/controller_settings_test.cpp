/*
 * Checks what settings calls send to the child process, what they refuse, and which state the
 * controller keeps after a refusal. The stub echoes the settings documents it receives; settle
 * pushes a marker through the same ordered channel, and reported_settings then parses the echoes,
 * the last of which is the state the child now has. A test must settle before it reads the echoes,
 * or it may see an older record. The last part wraps a running controller in a harness, so that
 * the conformance suite shared by settings implementations can run on it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "velmora/control/tests/controller_harness.h"
#include "velmora/settings/testing/settings_conformance.h"
#include "velmora_comms/controller/velmora_error.h"

namespace velmora::control::testing {
namespace {

std::shared_ptr<Image> background(std::uint64_t width, std::uint64_t height) {
  auto image = std::make_shared<Image>();
  image->details.width = width;
  image->details.height = height;
  const std::size_t bytes = static_cast<std::size_t>(width * height * 4);
  // The trailing parentheses zero the pixels. A zero width still gives a non-null pointer, so such
  // an image can only be refused for its size and not for missing data.
  image->data = std::shared_ptr<unsigned char>(new unsigned char[bytes](), std::default_delete<unsigned char[]>());
  return image;
}

// The settings documents the stub reported, parsed.
std::vector<VelmoraConfig> reported_settings(StubEvents& events) {
  std::vector<VelmoraConfig> records;
  for (const Json& event : events.of_kind("control")) {
    // Parsing happens twice: the event is already JSON, and its text field holds the whole
    // settings document as a string. Event order is kept, so callers take back() as the newest
    // record.
    records.push_back(Json::parse(event.at("text").get<std::string>()).get<VelmoraConfig>());
  }
  return records;
}

// Everything the controller sent before this call has reached the stub once
// the stub echoes the marker: the control channel keeps its order.
void settle(VelmoraControllerImpl& controller, StubEvents& events) {
  // A fresh number for each call, settled-0 and then settled-1, keeps a marker already in the list
  // from satisfying a later wait.
  static std::atomic<int> serial{0};
  const std::string marker = "settled-" + std::to_string(serial.fetch_add(1));
  // The controller's info callback must feed the events object, or the marker never shows up. A
  // failed ASSERT here leaves only this helper; the calling test carries on.
  ASSERT_FALSE(controller.exchange_info(Json{{"stub", "info"}, {"text", marker}}.dump()));
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto plain = events.plain();
    return std::find(plain.begin(), plain.end(), marker) != plain.end();
  }));
}

using ControllerSettings = ControllerTest;

TEST_F(ControllerSettings, ChannelSelectionAndStreamSwitches) {
  auto controller = running_controller(stub_options());
  settle(*controller, *events_);
  // Start-up may already have sent settings, so the test compares against this count and does not
  // expect zero.
  const std::size_t before = reported_settings(*events_).size();
  EXPECT_EQ(controller->set_effects_stream(2), code(velmora_errc::kStreamOutOfRange));
  EXPECT_TRUE(has_line(log_, "VelmoraController::set_effects_stream, stream index out of bounds : 2"));
  EXPECT_FALSE(controller->set_effects_stream(1));
  settle(*controller, *events_);
  EXPECT_EQ(reported_settings(*events_).size(), before);  // selection alone sends nothing
  // This call takes no stream argument and so acts on channel 1, selected above. The next one
  // names its stream itself and does not depend on the selection.
  ASSERT_FALSE(controller->set_vbr_mode(1));
  ASSERT_FALSE(controller->enable_render_for_stream(1, false));
  EXPECT_EQ(controller->enable_effect_stream(2, true), code(velmora_errc::kStreamOutOfRange));
  EXPECT_EQ(controller->enable_render_for_stream(7, true), code(velmora_errc::kStreamOutOfRange));
  EXPECT_TRUE(has_line(log_, "VelmoraControllerImpl::enable_render_for_stream : stream_id : 1 enabled : 0"));
  settle(*controller, *events_);
  // The newest record carries every change made so far. Checking channel 0 as well shows that the
  // calls for channel 1 did not spill over.
  const VelmoraConfig last = reported_settings(*events_).back();
  EXPECT_EQ(last.active_effects_config, 1);
  EXPECT_EQ(last.effects_config_channels[1].preprocess.material, CompositeMaterial::BLUR);
  EXPECT_EQ(last.effects_config_channels[0].preprocess.material, CompositeMaterial::PASSTHROUGH);
  EXPECT_FALSE(last.effects_config_channels[1].render.enabled);
  EXPECT_TRUE(last.effects_config_channels[0].render.enabled);
  // A record without two channels is refused whole.
  VelmoraConfig narrow;
  // One channel where the controller works with two. The refusal must come before anything is
  // copied, which the count of two afterwards confirms.
  narrow.effects_config_channels.resize(1);
  EXPECT_EQ(controller->update_all_settings(narrow), code(velmora_errc::kStreamOutOfRange));
  EXPECT_EQ(controller->get_config().effects_config_channels.size(), 2u);
  ASSERT_TRUE(shut_down(*controller));
  note_topics(*controller);
}

TEST_F(ControllerSettings, PresetsFromAFileAndAString) {
  auto controller = running_controller(stub_options());
  // Both values differ from the defaults, so the reset by the preset below is visible: the
  // strength goes from 4 back to 2 and the path becomes empty.
  ASSERT_FALSE(controller->set_blur_strength(4));
  ASSERT_FALSE(controller->set_background_path("/home/someone/private/beach.png"));

  // The preset and the background path above both contain a user's directory. The log may give the
  // size of the text but not its content, so the loop below looks for "someone" in the captured
  // lines.
  const std::string secret_preset = R"({"postprocess": {"vignette": true}, "facemesh": {"texture_path": "/home/someone/face.png"}})";
  ASSERT_FALSE(controller->load_preset_from_json(secret_preset));
  EXPECT_TRUE(has_line(log_, "VelmoraControllerImpl::load_preset_from_json : " + std::to_string(secret_preset.size()) +
                                 " bytes"));
  for (const std::string& line : log_.lines()) {
    // The stub's echo of the settings is an info text of the child's, logged as it came.
    if (line.rfind("VelmoraControllerImpl::on_info", 0) == 0) continue;
    EXPECT_EQ(line.find("someone"), std::string::npos) << line;
  }
  settle(*controller, *events_);
  // Has to be a copy: the vector of records is a temporary that is gone at the end of this
  // statement, and a reference into it would dangle.
  const EffectsConfig active = reported_settings(*events_).back().effects_config_channels[0];
  EXPECT_TRUE(active.postprocess.vignette);
  // One section given resets the others.
  EXPECT_EQ(active.preprocess.blur_strength, 2);
  EXPECT_TRUE(active.preprocess.background_path.empty());

  const std::filesystem::path file = dir_ / "preset.json";
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before the controller opens it.
  std::ofstream(file) << R"({"preprocess": {"material": 1, "blur_strength": 5}})";
  ASSERT_FALSE(controller->load_preset_from_file(file.string()));
  // The log shows a placeholder plus the extension, never the real path.
  EXPECT_TRUE(has_line(log_, "VelmoraControllerImpl::load_preset_from_file : {filepath}.json"));
  settle(*controller, *events_);
  const EffectsConfig from_file = reported_settings(*events_).back().effects_config_channels[0];
  EXPECT_EQ(from_file.preprocess.blur_strength, 5);
  // The file has only a preprocess section, so the vignette switched on by the earlier preset
  // falls back to off.
  EXPECT_FALSE(from_file.postprocess.vignette);

  // Bad presets leave the channel as it was.
  const EffectsConfig kept = controller->get_effects_config();
  EXPECT_EQ(controller->load_preset_from_json(""), code(velmora_errc::kEmptyPresetPath));
  // Looked for before the file variant is called with an empty path, so this line comes from the
  // JSON variant; both share the message and the code.
  EXPECT_TRUE(has_line(log_, "VelmoraController::load_preset_from_file path was empty."));
  EXPECT_EQ(controller->load_preset_from_file(""), code(velmora_errc::kEmptyPresetPath));
  // Text that is not JSON and JSON with a value of the wrong type return the same code, as does a
  // missing file. Only the log line tells the first two apart.
  EXPECT_EQ(controller->load_preset_from_json("{"), code(velmora_errc::kPresetParseFailed));
  EXPECT_TRUE(has_line_starting(log_, "VelmoraController::load_preset_from_file error parsing json : "));
  EXPECT_EQ(controller->load_preset_from_json(R"({"preprocess": {"blur_strength": "strong"}})"),
            code(velmora_errc::kPresetParseFailed));
  EXPECT_TRUE(has_line_starting(log_, "VelmoraController::load_preset_from_file error reading preset : "));
  EXPECT_EQ(controller->load_preset_from_file((dir_ / "missing.json").string()),
            code(velmora_errc::kPresetParseFailed));
  EXPECT_TRUE(controller->get_effects_config() == kept);
  ASSERT_TRUE(shut_down(*controller));
  note_topics(*controller);
}

TEST_F(ControllerSettings, BackgroundImageAndPathRules) {
  auto controller = make_controller(stub_options());
  // The controller has not been initialised yet, which shows that arguments are checked before the
  // state of the connection.
  EXPECT_EQ(controller->set_background_path(""), code(velmora_errc::kEmptyBackgroundPath));
  EXPECT_TRUE(has_line(log_, "VelmoraController::set_background_path path was empty."));
  EXPECT_EQ(controller->set_background_image(nullptr), code(velmora_errc::kInvalidImage));
  EXPECT_EQ(controller->set_background_image(background(0, 4)), code(velmora_errc::kInvalidImage));
  ASSERT_FALSE(controller->init());
  // Kept while the handshake is pending, sent after it.
  EXPECT_EQ(controller->set_background_image(background(4, 2)), code(velmora_errc::kCommsNotReady));
  EXPECT_TRUE(has_line(log_, "VelmoraControllerImpl::set_background_image :  width : 4 height : 2 channels : 4"));
  ASSERT_FALSE(controller->start(false));
  ASSERT_FALSE(controller->wait_until_ready(10000));
  EXPECT_TRUE(has_line(log_, "Sending current_bg_img_"));
  auto sent = events_->wait_for("background");
  ASSERT_TRUE(sent);
  // 4 * 2 pixels of four bytes each make 32 bytes.
  EXPECT_EQ(sent->at("size"), 32);

  // A path drops the image; an image clears the path and sends the settings first.
  ASSERT_FALSE(controller->set_background_path("/home/someone/sea"));
  EXPECT_TRUE(has_line(log_, "VelmoraControllerImpl::set_background_path : {filepath}"));
  ASSERT_FALSE(controller->set_background_path("/home/someone/beach.jpg"));
  EXPECT_TRUE(has_line(log_, "VelmoraControllerImpl::set_background_path : {filepath}.jpg"));
  settle(*controller, *events_);
  // The waits below must only see events from this point on. Settling first matters, because
  // otherwise the late echo of the path settings could be taken for the record that clears the
  // path.
  const std::size_t from = events_->size();
  ASSERT_FALSE(controller->set_background_image(background(2, 2)));
  auto cleared = events_->wait_for("control", from);
  auto image = events_->wait_for("background", from);
  ASSERT_TRUE(cleared);
  ASSERT_TRUE(image);
  // The child has to be told about the empty path as well; the check after this one covers the
  // controller's own copy.
  EXPECT_TRUE(Json::parse(cleared->at("text").get<std::string>())["effects_config_channels"][0]["preprocess"]
                  ["background_path"] == "");
  EXPECT_TRUE(controller->get_effects_config().preprocess.background_path.empty());
  ASSERT_TRUE(shut_down(*controller));
  note_topics(*controller);
}

TEST_F(ControllerSettings, SettingsThatDoNotSerialiseAreRefusedNotThrown) {
  auto controller = running_controller(stub_options());
  ASSERT_FALSE(controller->set_background_path("/srv/good.png"));
  // The bytes ff and fe cannot occur in UTF-8, so the JSON library throws when it writes the
  // string. The caller gets an error code instead of that exception.
  EXPECT_EQ(controller->set_background_path("/srv/\xff\xfe.png"), code(velmora_errc::kSendConfigFailed));
  // The text for a relaunch still holds the last path that could be sent, so the refused one has
  // not replaced it.
  const std::string provided = controller->provide_config();
  EXPECT_NE(provided.find("/srv/good.png"), std::string::npos);
  // A relaunch still gets a command line.
  EXPECT_NO_THROW((void)controller->process_manager()->build_command_line());
  ASSERT_TRUE(shut_down(*controller));
  note_topics(*controller);
}

// --- the settings interface's conformance suite, run on the controller.

class ControllerHarness {
 public:
  // Failures are thrown or recorded with EXPECT, because the ASSERT macros contain a return
  // statement that does not compile in a constructor.
  ControllerHarness() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/velmora_conformance_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    // The directory must exist and the environment variable must name it before the controller is
    // created. The variable is shared by the whole process, so each harness overwrites it.
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir_ / "crash");
    ::setenv("PARLUNE_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    ControllerOptions options;
    // One letter plus 11 random digits gives 12 characters, as long as the topics the factory
    // generates. Fresh names keep one harness from meeting the channels of another.
    options.send_topic = "c" + generate_unique_id(11);
    options.recv_topic = "c" + generate_unique_id(11);
    options.heartbeat_interval_ms = 200;
    options.heartbeat_timeout_ms = 5000;
    options.log_path = (dir_ / "velmora.log").string();
    options.crash_path = (dir_ / "crash" / "crash.dmp").string();
    options.resource_path = dir_.string();
    options.processor_path = VELMORA_STUB_PROCESSOR;
    controller_ = std::dynamic_pointer_cast<VelmoraControllerImpl>(VelmoraController::create(options));
    // The lambda holds its own shared pointer to the events, so a late info text never reaches a
    // destroyed list. Without this callback applied() would wait in vain for its marker.
    controller_->set_info_callback([events = events_](std::string text) { events->add(text); });
    EXPECT_FALSE(controller_->init());
    EXPECT_FALSE(controller_->start(false));
    EXPECT_FALSE(controller_->wait_until_ready(10000));
  }
  // The order matters: the child and the controller use files in this directory, so both are
  // finished before it is removed. The error_code overload keeps a failed removal from throwing
  // out of a destructor.
  ~ControllerHarness() {
    (void)controller_->shutdown();
    controller_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  settings::VelmoraSettings& settings() { return *controller_; }
  // Settles first, so the list includes the settings calls made just before this one.
  std::vector<VelmoraConfig> applied() {
    settle(*controller_, *events_);
    return reported_settings(*events_);
  }
  // Tells the suite where implementations may differ: here selecting an effects stream sends
  // nothing, and errors use the controller's own codes.
  static settings::testing::SettingsBehaviour behaviour() {
    settings::testing::SettingsBehaviour b;
    b.effects_stream_applies = false;
    b.preset_parse_error = code(velmora_errc::kPresetParseFailed);
    b.index_error = code(velmora_errc::kStreamOutOfRange);
    b.missing_image_error = code(velmora_errc::kInvalidImage);
    return b;
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<StubEvents> events_ = std::make_shared<StubEvents>();
  std::shared_ptr<VelmoraControllerImpl> controller_;
  // Members are built before the constructor body runs, so the capture also covers the
  // controller's start-up.
  velmora::testing::LogCapture log_;  // keeps the suite's output readable
};

}  // namespace
}  // namespace velmora::control::testing

namespace velmora::settings::testing {
using ControllerHarnesses = ::testing::Types<velmora::control::testing::ControllerHarness>;
// This has to stand in the namespace that declares the suite, because the macro looks up its names
// there. That namespace is itself called testing, so the library's type list above needs the
// leading colons.
INSTANTIATE_TYPED_TEST_SUITE_P(Controller, VelmoraSettingsConformance, ControllerHarnesses);
}  // namespace velmora::settings::testing
