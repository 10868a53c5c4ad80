// GraphContainer against a recording graph: timestamps, what each operation
// puts into the graph, refusals, the resource provider, and the settings
// conformance suite.
#include "velmora_arch/graph_container.h"
#include "velmora_arch/graph_streams.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "deps/mediapipe/framework/calculator_framework.h"
#include "deps/mediapipe/framework/calculator_graph.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/util/resource_util.h"
#include "platform/clock.h"
#include "testkit/temp_dir/temp_dir.h"
#include "velmora/settings/testing/settings_conformance.h"
#include "velmora/utils/time/testing/manual_clock.h"
#include "velmora_arch/tests/graph_test_support.h"
#include "velmora_comms/controller/velmora_error.h"
#include "velmora_effects/src/resource_path.h"

namespace {

using velmora::GraphContainer;
using velmora::VelmoraConfig;
using velmora::comms::errc::velmora_errc;
using velmora::test::bgra_image;
using velmora::test::kRecordingGraph;
using velmora::test::LogCapture;
namespace streams = velmora::graph_streams;

// Fails every packet it receives: a graph that goes into error.
class FailOnPacketCalculator : public mediapipe::CalculatorBase {
 public:
  // Accepts packets of any type on its one input, so it can hang on input_video, where the tests
  // send plain ints.
  static absl::Status GetContract(mediapipe::CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    return absl::OkStatus();
  }
  // The returned error puts the whole graph into its error state; the failure test looks for this
  // exact text in the combined errors.
  absl::Status Process(mediapipe::CalculatorContext*) override { return absl::InternalError("frame refused"); }
};
// Registration makes the class available by name, which is how the graph text in the failure test
// refers to it.
REGISTER_CALCULATOR(FailOnPacketCalculator);

// One packet seen at a graph output. The stream field holds the input's name without the "_out"
// suffix, so it compares directly with the graph_streams constants.
struct Recorded {
  std::string stream;
  std::int64_t timestamp;
  mediapipe::Packet packet;
};

// A started container over the recording graph, with every input recorded.
class Recorder {
 public:
  // Order matters here: Initialize builds the graph, the observers are attached next, and Start
  // comes last. Attaching them before Start is what lets the packets that Start itself inserts be
  // recorded. A failed EXPECT does not leave the constructor, hence the explicit return when
  // initialization fails.
  explicit Recorder(const std::string& graph_text = kRecordingGraph) : container(std::make_shared<GraphContainer>()) {
    const auto init = container->Initialize(graph_text);
    EXPECT_TRUE(init.ok()) << init.text();
    if (!init.ok()) return;
    for (const char* input : streams::kInputs) {
      const std::string name = input;
      // The name is captured by value because the loop variable is gone by the time packets
      // arrive. The captured this pointer ties the callback to the Recorder's lifetime.
      const auto observed = container->ObserveOutputStream(name + "_out", [this, name](const mediapipe::Packet& p) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back({name, p.Timestamp().Value(), p});
        return absl::OkStatus();
      });
      EXPECT_TRUE(observed.ok()) << observed.text();
    }
    const auto started = container->Start();
    EXPECT_TRUE(started.ok()) << started.text();
  }
  // Members are destroyed in reverse order, so records_ and mutex_ would go before the container
  // whose observers write to them. Stopping in the destructor body happens while all of them still
  // exist.
  ~Recorder() { container->Stop(); }

  // Every packet that has reached the graph so far, in timestamp order (the
  // order of insertion; the streams are observed on separate threads).
  std::vector<Recorded> records() {
    // Lets packets already inserted travel through to the observers before reading. The wait must
    // come before taking mutex_, since the observers need that mutex to finish. The status is
    // dropped because a failed graph is a legitimate state in these tests.
    if (container->graph() != nullptr) (void)container->graph()->WaitUntilIdle();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Recorded> sorted = records_;
    // Arrival order across the observed streams is not dependable, so sorting by timestamp is what
    // makes indexes such as added[0] meaningful to the callers.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Recorded& a, const Recorded& b) { return a.timestamp < b.timestamp; });
    return sorted;
  }
  // The records added after the first `from`.
  std::vector<Recorded> since(std::size_t from) {
    // The clamp keeps the start iterator inside the vector: with 6 records and from = 2 the last
    // four are returned, and with from = 9 the result is empty.
    std::vector<Recorded> all = records();
    return std::vector<Recorded>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }
  std::vector<std::string> streams_since(std::size_t from) {
    std::vector<std::string> names;
    for (const Recorded& r : since(from)) names.push_back(r.stream);
    return names;
  }

  std::shared_ptr<GraphContainer> container;

 private:
  std::mutex mutex_;
  std::vector<Recorded> records_;
};


// Real steady clock in microseconds, the unit of the graph's timestamps, so the result can be
// compared with stamps the container has already given out.
std::int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(platform::Clock::real().steady_now().time_since_epoch())
      .count();
}

// The generic-category code behind the "gives 22" in the case names below.
const std::error_code kInvalid = std::make_error_code(std::errc::invalid_argument);
// Log records are expected under this prefix followed by the name of the method that wrote them.
constexpr char kTag[] = "velmora::GraphContainer::";

// Table of independent scenarios, each run against a newly started Recorder. An ASSERT that fails
// inside a lambda returns from that lambda only, so the remaining cases still run.
TEST(GraphContainerTest, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(Recorder&, LogCapture&)> run;
  };
  const Case cases[] = {
      {"same microsecond gives t and t + 1, a clock going back never goes back",
       [](Recorder& r, LogCapture&) {
         // Start has already stamped two packets, so the manual clock begins ten seconds ahead of
         // the real one. Otherwise the first stamp could be pushed past base by the earlier ones
         // and t1 would not equal base.
         const std::int64_t base = steady_us() + 10'000'000;
         velmora::utils::time::ManualClock clock(base);
         r.container->set_clock_for_testing(&clock);
         std::int64_t t1 = 0, t2 = 0, t3 = 0, t4 = 0;
         ASSERT_TRUE(
             r.container->AddPacketToInputStream(streams::kInputVideo, mediapipe::MakePacket<int>(1), &t1).ok());
         // The clock has not moved and the stream is a different one, yet the stamp is base + 1:
         // the sequence is shared by the whole container, not kept per stream.
         ASSERT_TRUE(
             r.container->AddPacketToInputStream(streams::kSelectedQuality, mediapipe::MakePacket<int>(1), &t2).ok());
         // With the clock 500 microseconds behind, the last stamp wins over the clock: base + 1 is
         // followed by base + 2.
         clock.set(base - 500);
         ASSERT_TRUE(
             r.container->AddPacketToInputStream(streams::kInputVideo, mediapipe::MakePacket<int>(2), &t3).ok());
         // Now the clock is ahead of the last stamp, base + 2, so its value is used as it stands
         // and the sequence jumps to base + 100.
         clock.set(base + 100);
         ASSERT_TRUE(
             r.container->AddPacketToInputStream(streams::kInputVideo, mediapipe::MakePacket<int>(3), &t4).ok());
         EXPECT_EQ(t1, base);
         EXPECT_EQ(t2, base + 1);
         EXPECT_EQ(t3, base + 2);
         EXPECT_EQ(t4, base + 100);
         // The manual clock is local to this case while the Recorder lives on, so the container
         // must let go of the pointer before returning.
         r.container->set_clock_for_testing(nullptr);
       }},
      {"timestamp_out is the graph's timestamp",
       [](Recorder& r, LogCapture&) {
         // Start has already inserted packets, so each case counts what is there first and then
         // looks only at what its own calls added.
         const std::size_t before = r.records().size();
         std::int64_t stamp = 0;
         ASSERT_TRUE(
             r.container->AddPacketToInputStream(streams::kInputVideo, mediapipe::MakePacket<int>(7), &stamp).ok());
         const auto added = r.since(before);
         ASSERT_EQ(added.size(), 1u);
         EXPECT_EQ(added[0].timestamp, stamp);
         EXPECT_EQ(added[0].packet.Get<int>(), 7);
       }},
      {"Start puts one settings packet, then one quality packet",
       [](Recorder& r, LogCapture&) {
         const auto all = r.records();
         // Checked with ASSERT because the lines below index into the vector.
         ASSERT_EQ(all.size(), 2u);
         EXPECT_EQ(all[0].stream, streams::kVelmoraConfig);
         EXPECT_EQ(all[1].stream, streams::kSelectedQuality);
         EXPECT_LT(all[0].timestamp, all[1].timestamp);
         EXPECT_EQ(all[1].packet.Get<int>(), 1);
       }},
      {"update_all_settings puts two of each, alternating",
       [](Recorder& r, LogCapture&) {
         const std::size_t before = r.records().size();
         VelmoraConfig target;
         target.gesture_mode = 0;
         target.model_quality = velmora::ModelQuality::kHigh;
         // The setters return a std::error_code, which converts to true on an error, so
         // ASSERT_FALSE here means the call succeeded.
         ASSERT_FALSE(r.container->update_all_settings(target));
         const auto added = r.since(before);
         ASSERT_EQ(added.size(), 4u);
         const char* order[] = {streams::kVelmoraConfig, streams::kSelectedQuality, streams::kVelmoraConfig,
                                streams::kSelectedQuality};
         for (int i = 0; i < 4; ++i) EXPECT_EQ(added[i].stream, order[i]) << i;
         for (int i = 1; i < 4; ++i) EXPECT_LT(added[i - 1].timestamp, added[i].timestamp);
         // The last packet of each kind carries the target values: quality 2 for kHigh, and a
         // settings record with gesture_mode 0.
         EXPECT_EQ(added[3].packet.Get<int>(), 2);
         EXPECT_EQ(added[2].packet.Get<VelmoraConfig>().gesture_mode, 0);
       }},
      {"set_model_quality(2) leaves the record; the next push resends it",
       [](Recorder& r, LogCapture&) {
         std::size_t before = r.records().size();
         // Only a quality packet goes out, and the stored settings are not touched, so the getter
         // still reports 1.
         ASSERT_FALSE(r.container->set_model_quality(2));
         auto added = r.since(before);
         ASSERT_EQ(added.size(), 1u);
         EXPECT_EQ(added[0].stream, streams::kSelectedQuality);
         EXPECT_EQ(added[0].packet.Get<int>(), 2);
         EXPECT_EQ(r.container->get_model_quality(), 1);
         before = r.records().size();
         // An ordinary setter pushes the whole record followed by the record's own quality. The
         // graph, last told 2, is therefore sent 1 again.
         ASSERT_FALSE(r.container->set_render_fps(20.0f));
         added = r.since(before);
         ASSERT_EQ(added.size(), 2u);
         EXPECT_EQ(added[1].stream, streams::kSelectedQuality);
         EXPECT_EQ(added[1].packet.Get<int>(), 1);
       }},
      {"set_skip_frame pushes nothing; the next push carries it",
       [](Recorder& r, LogCapture&) {
         std::size_t before = r.records().size();
         // The value is only stored. It reaches the graph with the next setter that does push,
         // here set_mask_buffer, inside the same settings record.
         ASSERT_FALSE(r.container->set_skip_frame(1));
         EXPECT_TRUE(r.since(before).empty());
         ASSERT_FALSE(r.container->set_mask_buffer(1));
         const auto added = r.since(before);
         ASSERT_EQ(added.size(), 2u);
         EXPECT_EQ(added[0].packet.Get<VelmoraConfig>().skip_inference.skip_static_frame, 1);
       }},
      {"a background of stream id 1 goes to background_stream_two, unchanged and uncopied",
       [](Recorder& r, LogCapture&) {
         const std::size_t before = r.records().size();
         auto image = bgra_image(8, 4, 1);
         // Marks one byte of an otherwise zeroed image, so the content check below cannot pass on
         // a blank buffer.
         image->data.get()[5] = 77;
         // Keeping the raw address allows an identity check: the frame in the graph must point at
         // this very buffer, which a copy of the pixels would not.
         const unsigned char* pixels = image->data.get();
         ASSERT_FALSE(r.container->set_background_image(image));
         // The counterpart with stream id 0, which must land on the first background stream.
         ASSERT_FALSE(r.container->set_background_image(bgra_image(2, 2, 0)));
         const auto added = r.since(before);
         ASSERT_EQ(added.size(), 2u);
         EXPECT_EQ(added[0].stream, streams::kBackgroundStreamTwo);
         EXPECT_EQ(added[1].stream, streams::kBackgroundStream);
         const auto& frame = added[0].packet.Get<mediapipe::ImageFrame>();
         EXPECT_EQ(frame.Format(), mediapipe::ImageFormat::SBGRA);
         EXPECT_EQ(frame.Width(), 8);
         EXPECT_EQ(frame.Height(), 4);
         // 8 pixels of 4 bytes give 32, so the rows are described as tightly packed without
         // padding.
         EXPECT_EQ(frame.WidthStep(), 32);
         EXPECT_EQ(frame.PixelData(), pixels);
         EXPECT_EQ(frame.PixelData()[5], 77);
       }},
      {"an I420 background gives 22 and both log lines",
       [](Recorder& r, LogCapture& log) {
         const std::size_t before = r.records().size();
         auto image = bgra_image(4, 4, 0);
         // Only the format label changes; the buffer stays a BGRA one. The refusal is logged
         // twice, first by the conversion and then by the setter that called it.
         image->details.format = velmora::comms::media::ImageFormat::I420;
         EXPECT_EQ(r.container->set_background_image(image), kInvalid);
         EXPECT_TRUE(log.has(mediapipe::ERROR, std::string(kTag) + "velmora_image_to_bgra_image_frame",
                             "error: YUV format not supported for background images."))
             << log.dump();
         EXPECT_TRUE(
             log.has(mediapipe::ERROR, std::string(kTag) + "set_background_image", " - background decoding failed."))
             << log.dump();
         EXPECT_TRUE(r.since(before).empty());
       }},
      {"another format is refused with its name",
       [](Recorder& r, LogCapture& log) {
         auto image = bgra_image(4, 4, 0);
         image->details.format = velmora::comms::media::ImageFormat::Mask;
         EXPECT_EQ(r.container->set_background_image(image), kInvalid);
         EXPECT_TRUE(log.has(mediapipe::ERROR, std::string(kTag) + "velmora_image_to_bgra_image_frame",
                             "error: Unsupported background image format : Mask"))
             << log.dump();
         // A null image yields the same error code as an unsupported format.
         EXPECT_EQ(r.container->set_background_image(nullptr), kInvalid);
       }},
      {"after Stop an insertion succeeds with the warning naming the stream",
       [](Recorder& r, LogCapture& log) {
         r.container->Stop();
         // The repeated call checks that stopping an already stopped container does no harm; the
         // Recorder's destructor stops it once more.
         r.container->Stop();
         EXPECT_TRUE(r.container->AddPacketToInputStream(streams::kInputVideo, mediapipe::MakePacket<int>(1)).ok());
         EXPECT_TRUE(log.has(mediapipe::WARNING, std::string(kTag) + "AddPacketToInputStream",
                             "Dropping packet to input stream 'input_video' because the graph is no longer running"))
             << log.dump();
         // Settings pushes use insertion too, so a stopped container drops them and reports
         // success rather than an error.
         EXPECT_FALSE(r.container->set_gesture_mode(0));
       }},
      {"a second Initialize restores the defaults",
       [](Recorder& r, LogCapture&) {
         ASSERT_FALSE(r.container->set_gesture_mode(0));
         ASSERT_FALSE(r.container->set_blur_strength(4));
         // The running graph is stopped before the same container is initialized again.
         r.container->Stop();
         ASSERT_TRUE(r.container->Initialize(kRecordingGraph).ok());
         velmora::settings::testing::expect_same_settings(r.container->get_config(), VelmoraConfig());
         // The record holds a weak reference back to its container. Resetting the settings must
         // leave it pointing at this container, not empty.
         EXPECT_EQ(r.container->get_config().owner.lock(), r.container);
       }},
      {"channel indexes beyond the channels are refused as out of range, nothing pushed",
       [](Recorder& r, LogCapture&) {
         const std::size_t before = r.records().size();
         // Channel indexes start at 0 and there are two channels, so 2 is the first index outside
         // the range.
         const std::error_code out_of_range = make_error_code(velmora_errc::kStreamOutOfRange);
         EXPECT_EQ(r.container->set_effects_stream(2), out_of_range);
         EXPECT_EQ(r.container->enable_effect_stream(2, true), out_of_range);
         EXPECT_EQ(r.container->enable_render_for_stream(9, true), out_of_range);
         EXPECT_TRUE(r.since(before).empty());
         // A refused selection must not alter the stored settings either.
         EXPECT_EQ(r.container->get_config().active_effects_config, 0);
       }},
      {"a preset of the wrong shape gives 22, logged, nothing pushed",
       [](Recorder& r, LogCapture& log) {
         const std::size_t before = r.records().size();
         // Well-formed JSON with a string where a number belongs. The two calls after it cover
         // text that is not complete JSON and a file that cannot be opened; all three share one
         // error code.
         EXPECT_EQ(r.container->load_preset_from_json(R"({"preprocess": {"blur_strength": "high"}})"), kInvalid);
         EXPECT_TRUE(log.has_prefix(std::string(kTag) + "load_preset_from_json", "error: ")) << log.dump();
         EXPECT_EQ(r.container->load_preset_from_json("{"), kInvalid);
         EXPECT_EQ(r.container->load_preset_from_file("/nonexistent/preset.json"), kInvalid);
         EXPECT_TRUE(log.has_prefix(std::string(kTag) + "load_preset_from_file", "error: ")) << log.dump();
         EXPECT_TRUE(r.since(before).empty());
         // Bad input is turned away before the graph sees it, so the graph itself reports no
         // error.
         EXPECT_FALSE(r.container->GetCombinedErrors("").code);
       }},
      {"a settings record without two channels is refused and the graph stays well",
       [](Recorder& r, LogCapture&) {
         const std::size_t before = r.records().size();
         VelmoraConfig one_channel;
         one_channel.effects_config_channels.resize(1);
         EXPECT_EQ(r.container->update_all_settings(one_channel), make_error_code(velmora_errc::kStreamOutOfRange));
         EXPECT_TRUE(r.since(before).empty());
         EXPECT_TRUE(r.container->GetCombinedErrors("").ok());
         // A normal setter still works afterwards, which shows that the refused record did not
         // damage the container's state.
         EXPECT_FALSE(r.container->set_gesture_mode(0));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the recorder, so it is destroyed after it and captures log lines from
    // start-up and from the final Stop as well.
    LogCapture log;
    Recorder recorder;
    c.run(recorder, log);
  }
}

// Three threads insert on different streams while the main thread changes settings, so assigning a
// stamp and inserting the packet must behave as one step across the container.
TEST(GraphContainerTest, InsertionsFromManyThreadsGetDistinctIncreasingTimestamps) {
  Recorder r;
  const std::size_t before = r.records().size();
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (const char* stream : {streams::kInputVideo, streams::kBackgroundStream, streams::kBackgroundStreamTwo}) {
    threads.emplace_back([&r, stream] {
      std::int64_t previous = 0;
      for (int i = 0; i < kPerThread; ++i) {
        std::int64_t stamp = 0;
        EXPECT_TRUE(r.container->AddPacketToInputStream(stream, mediapipe::MakePacket<int>(i), &stamp).ok());
        // Within one thread the stamps must rise strictly, though not by one each time, since
        // other threads take values from the same sequence.
        EXPECT_GT(stamp, previous);
        previous = stamp;
      }
    });
  }
  // Settings pushes from the caller's thread meanwhile.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(r.container->set_render_fps(10.0f + static_cast<float>(i)));
  // The lambdas hold a reference to r and must be finished before the records are counted.
  for (std::thread& t : threads) t.join();
  const auto added = r.since(before);
  // 3 threads with 50 packets each give 150, and 10 setter calls with a settings and a quality
  // packet each give 20, so 170 in all.
  ASSERT_EQ(added.size(), 3u * kPerThread + 20u);
  // The records are already sorted, so the strict comparison is really a test for duplicates: two
  // equal stamps would end up side by side.
  for (std::size_t i = 1; i < added.size(); ++i) EXPECT_LT(added[i - 1].timestamp, added[i].timestamp);
  // MediaPipe treats a timestamp that does not increase on a stream as an error, so insertions out
  // of order would show up here.
  EXPECT_TRUE(r.container->GetCombinedErrors("").ok());
}

TEST(GraphContainerTest, GraphTextThatDoesNotParseIsAnErrorWithTheParsersMessage) {
  LogCapture log;
  auto container = std::make_shared<GraphContainer>();
  const auto result = container->Initialize("input_stream: \"a\"\nnode { calculator: }");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.code, 2);
  ASSERT_TRUE(result.message.has_value());
  EXPECT_NE(result.message->find("line 2"), std::string::npos) << *result.message;
  EXPECT_TRUE(log.has_prefix(std::string(kTag) + "Initialize", "error: ")) << log.dump();
  // A container whose Initialize failed must refuse to start.
  EXPECT_FALSE(container->Start().ok());
}

TEST(GraphContainerTest, UnknownCalculatorFailsInitialize) {
  LogCapture log;
  auto container = std::make_shared<GraphContainer>();
  // This text parses correctly; the failure comes later, when the calculator's name is looked up
  // among the registered ones.
  const auto result = container->Initialize(R"pb(
    input_stream: "in"
    node { calculator: "NoSuchCalculator" input_stream: "in" }
  )pb");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.text().find("NoSuchCalculator"), std::string::npos) << result.text();
  EXPECT_TRUE(log.has_prefix(std::string(kTag) + "Initialize", "error: ")) << log.dump();
}

TEST(GraphContainerTest, FailedGraphShowsThroughInsertionAndCombinedErrors) {
  LogCapture log;
  // Graph text can be extended by appending, because a further node block adds to the repeated
  // node field. Video packets now reach both the pass-through and the failing calculator.
  Recorder r(std::string(kRecordingGraph) +
             R"pb(node { calculator: "FailOnPacketCalculator" input_stream: "input_video" })pb");
  // This insertion succeeds because the calculator fails only when the packet is processed. The
  // wait that follows makes sure the failure has happened before the errors are read.
  ASSERT_TRUE(r.container->AddPacketToInputStream(streams::kInputVideo, mediapipe::MakePacket<int>(1)).ok());
  (void)r.container->graph()->WaitUntilIdle();
  const auto errors = r.container->GetCombinedErrors("effects graph");
  ASSERT_FALSE(errors.ok());
  EXPECT_NE(errors.text().find("frame refused"), std::string::npos) << errors.text();
  // Once the graph has failed, the error comes back from the insertion itself, unlike after Stop,
  // where the packet is dropped with success.
  EXPECT_FALSE(r.container->AddPacketToInputStream(streams::kInputVideo, mediapipe::MakePacket<int>(2)).ok());
  EXPECT_TRUE(log.has_prefix(std::string(kTag) + "AddPacketToInputStream", "error: ")) << log.dump();
  // The settings path turns the same graph failure into the plain invalid-argument code and keeps
  // the details for its log line.
  EXPECT_EQ(r.container->set_gesture_mode(0), kInvalid);
  EXPECT_TRUE(log.has_prefix(std::string(kTag) + "update_graph_with_new_settings", "Failed updating graph settings: "))
      << log.dump();
}

TEST(GraphContainerTest, ResourceProvider) {
  const testkit::TempDir dir("velmora_resources");
  const std::filesystem::path root = dir.path();
  std::filesystem::create_directories(root / "models");
  ASSERT_TRUE(velmora::settings::testing::write_text_file((root / "models" / "x.bin").string(), "abc"));
  // This setting lives outside the container, so it is replaced again at the end of the test,
  // before the temporary directory goes away.
  velmora::effects::set_resources_dir(root.string());
  auto container = std::make_shared<GraphContainer>();
  ASSERT_TRUE(container->Initialize(kRecordingGraph).ok());

  std::string content;
  // MediaPipe's own resource loader is called here rather than the container, so the checks show
  // what calculators get when they load a file.
  absl::Status status = mediapipe::GetResourceContents("", &content);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "Empty path supplied");
  // A relative name is resolved below the resources directory, while the absolute path further
  // down is opened as given.
  ASSERT_TRUE(mediapipe::GetResourceContents("models/x.bin", &content).ok());
  EXPECT_EQ(content, "abc");
  // Cleared so that the next comparison cannot pass on the content left by the previous read.
  content.clear();
  ASSERT_TRUE(mediapipe::GetResourceContents((root / "models" / "x.bin").string(), &content).ok());
  EXPECT_EQ(content, "abc");
  const std::string missing = (root / "missing.bin").string();
  status = mediapipe::GetResourceContents(missing, &content);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "Can't open file: " + missing);
  velmora::effects::set_resources_dir("");
}

// The conformance suite: what reaches the graph on "velmora_config".
struct ContainerHarness {
  ContainerHarness() = default;
  // The suite works through the settings interface alone, so the container is handed out as its
  // base type.
  velmora::settings::VelmoraSettings& settings() { return *recorder.container; }
  // The settings packet inserted by Start is included, so the list already has one entry before
  // the suite makes a call.
  std::vector<VelmoraConfig> applied() {
    std::vector<VelmoraConfig> out;
    for (const Recorded& r : recorder.records()) {
      if (r.stream == streams::kVelmoraConfig) out.push_back(r.packet.Get<VelmoraConfig>());
    }
    return out;
  }
  // Tells the shared suite where this implementation differs: quality travels on its own stream
  // and not through the record, skip_frame waits for the next push, and refusals carry the error
  // codes checked in the cases above.
  static velmora::settings::testing::SettingsBehaviour behaviour() {
    velmora::settings::testing::SettingsBehaviour b;
    b.model_quality_in_record = false;
    b.skip_frame_applies = false;
    b.effects_stream_applies = true;
    b.preset_parse_error = kInvalid;
    b.index_error = make_error_code(velmora_errc::kStreamOutOfRange);
    b.missing_image_error = kInvalid;
    return b;
  }
  Recorder recorder;
};

}  // namespace

namespace velmora::settings::testing {
using ContainerHarnesses = ::testing::Types<ContainerHarness>;
// Done inside the suite's namespace because the macro refers to names that the suite's
// registration generated there.
INSTANTIATE_TYPED_TEST_SUITE_P(GraphContainer, VelmoraSettingsConformance, ContainerHarnesses);
}  // namespace velmora::settings::testing
