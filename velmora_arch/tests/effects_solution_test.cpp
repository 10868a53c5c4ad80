// AsyncVelmora and BlockingVelmora over a small graph of pass-through nodes:
// how frames enter the graph, what the results carry, and the results whose
// frame cannot be found.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deps/mediapipe/framework/calculator_framework.h"
#include "deps/mediapipe/framework/calculator_graph.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "velmora_arch/effects_solution.h"
#include "velmora_arch/graph_container.h"
#include "velmora_arch/graph_streams.h"

namespace {

using velmora::AsyncVelmora;
using velmora::BlockingVelmora;
using velmora::SolutionImage;
using velmora::comms::media::ImageFormat;
namespace streams = velmora::graph_streams;

// The container's inputs, "input_video" passed to the composite, mask and
// second-stream outputs.
constexpr char kSolutionGraph[] = R"pb(
  input_stream: "input_video"
  input_stream: "selected_quality"
  input_stream: "velmora_config"
  input_stream: "background_stream"
  input_stream: "background_stream_two"
  output_stream: "composite_image"
  output_stream: "composite_image_two"
  output_stream: "bg_mask"
  node { calculator: "PassThroughCalculator" input_stream: "input_video" output_stream: "composite_image" }
  node { calculator: "PassThroughCalculator" input_stream: "input_video" output_stream: "composite_image_two" }
  node { calculator: "PassThroughCalculator" input_stream: "input_video" output_stream: "bg_mask" }
  node { calculator: "PassThroughCalculator" input_stream: "selected_quality" output_stream: "q" }
  node { calculator: "PassThroughCalculator" input_stream: "velmora_config" output_stream: "c" }
  node { calculator: "PassThroughCalculator" input_stream: "background_stream" output_stream: "b1" }
  node { calculator: "PassThroughCalculator" input_stream: "background_stream_two" output_stream: "b2" }
)pb";

constexpr auto kPatience = std::chrono::seconds(30);  // only catches a hang

// Builds a picture whose buffer is zeroed and then filled with the low byte of its timestamp, so
// frames with different timestamps usually differ in content too. Timestamp 4242 gives 4242 & 0xff
// = 146 in each byte. The fill is uniform, so a comparison of contents shows which frame the bytes
// came from, not where in the frame.
SolutionImage camera_frame(ImageFormat format, std::uint64_t width, std::uint64_t height, std::uint64_t timestamp) {
  SolutionImage image;
  image.details.format = format;
  image.details.width = width;
  image.details.height = height;
  image.details.timestamp = timestamp;
  // I420 holds a full-size luma plane and two quarter-size chroma planes, hence 3/2 bytes per
  // pixel: 64 x 48 gives 4608 bytes. Every other format gets the four bytes per pixel of BGRA.
  const std::size_t size = format == ImageFormat::I420 ? width * height * 3 / 2 : width * height * 4;
  // The array deleter is needed because a shared_ptr to a plain unsigned char would otherwise
  // release the buffer with delete instead of delete[].
  image.data = std::shared_ptr<unsigned char>(new unsigned char[size](), std::default_delete<unsigned char[]>());
  std::memset(image.data.get(), static_cast<int>(timestamp & 0xff), size);
  return image;
}

// Collects what the solution's callbacks deliver, so that the test's thread can wait for it. One
// mutex and one condition variable serve all three lists. The methods take the list by reference,
// and it has to be a member of this same object, or the lock would not guard it. While callbacks
// may still arrive, read a list through copy(), not directly.
class Results {
 public:
  // Notifies on every addition, whichever list it went to. A waiter for another list wakes as
  // well, finds its own count unchanged and goes back to sleep.
  void add(std::vector<SolutionImage>& list, SolutionImage image) {
    std::lock_guard lock(mutex_);
    list.push_back(std::move(image));
    changed_.notify_all();
  }
  // The count is the total since the fixture was set up, not the number of new results: a test
  // that pushes a second frame waits for 2. Returns false if the count is not reached within
  // kPatience, and returns at once if it already has been.
  bool wait_for(const std::vector<SolutionImage>& list, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return list.size() >= count; });
  }
  // The snapshot copies the list's entries under the lock, but their pixel buffers stay shared
  // with the originals, so pointer comparisons on the copy still hold.
  std::vector<SolutionImage> copy(const std::vector<SolutionImage>& list) {
    std::lock_guard lock(mutex_);
    return list;
  }

  std::vector<SolutionImage> composites;
  std::vector<SolutionImage> second;
  std::vector<SolutionImage> masks;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

class AsyncVelmoraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    solution_ = std::make_unique<AsyncVelmora>();
    // The order matters: the graph is loaded first, then the callbacks are set, and only then is
    // it started, so that no result can come out before there is a callback to take it.
    const auto init = solution_->GetGraphContainer()->Initialize(kSolutionGraph);
    ASSERT_TRUE(init.ok()) << init.text();
    // The last argument chooses the stream: 0 delivers the composites of stream one, 1 those of
    // stream two.
    ASSERT_TRUE(solution_->SetFinalImageCallback([this](SolutionImage i) { results_.add(results_.composites, i); }, 0)
                    .ok());
    ASSERT_TRUE(solution_->SetFinalImageCallback([this](SolutionImage i) { results_.add(results_.second, i); }, 1)
                    .ok());
    ASSERT_TRUE(solution_->SetMaskCallback([this](SolutionImage i) { results_.add(results_.masks, i); }, false).ok());
    const auto started = solution_->Start();
    ASSERT_TRUE(started.ok()) << started.text();
  }
  // The callbacks hold this fixture and write to results_. Members are destroyed in reverse order
  // of declaration, so results_ would go before solution_. Resetting the solution here ends it
  // while results_ still exists.
  void TearDown() override { solution_.reset(); }

  std::unique_ptr<AsyncVelmora> solution_;
  Results results_;
};

TEST_F(AsyncVelmoraTest, FramesEnterWithoutACopyAndResultsCarryTheirFramesTimestamp) {
  struct Case {
    ImageFormat format;
    std::uint64_t width, height;
    int graph_height, stride;
  };
  // Both cases run through the same solution, so a change of format and of row layout in
  // mid-stream is covered too.
  const Case cases[] = {{ImageFormat::I420, 1280, 720, 1080, 1280}, {ImageFormat::BGRA, 1280, 720, 720, 5120}};
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    const SolutionImage frame = camera_frame(c.format, c.width, c.height, 4242 + n);
    ASSERT_TRUE(solution_->PushFrame(frame).ok());
    // From here n is the number of frames pushed so far. It is the count to wait for in each list,
    // n - 1 is the index of this frame's result, and 4242 + n - 1 is its timestamp: 4242 for the
    // I420 frame, 4243 for the BGRA one.
    ++n;
    ASSERT_TRUE(results_.wait_for(results_.composites, n));
    // The three outputs come from separate nodes and callbacks, so a composite's arrival says
    // nothing about the other two. Each list needs its own wait before it is indexed.
    ASSERT_TRUE(results_.wait_for(results_.second, n));
    ASSERT_TRUE(results_.wait_for(results_.masks, n));
    const SolutionImage composite = results_.copy(results_.composites)[n - 1];
    // The graph passed the camera frame's own bytes through.
    EXPECT_EQ(composite.data.get(), frame.data.get());
    EXPECT_EQ(composite.details.format, c.format);
    EXPECT_EQ(composite.details.width, c.width);
    EXPECT_EQ(composite.details.height, c.height);
    EXPECT_EQ(composite.details.timestamp, 4242 + n - 1);
    EXPECT_EQ(composite.details.stream_id, 0);
    EXPECT_FALSE(composite.details.pixel_size().has_value());
    const SolutionImage second = results_.copy(results_.second)[n - 1];
    EXPECT_EQ(second.details.stream_id, 1);
    EXPECT_EQ(second.details.timestamp, 4242 + n - 1);
    const SolutionImage mask = results_.copy(results_.masks)[n - 1];
    EXPECT_EQ(mask.details.format, ImageFormat::Mask);
    EXPECT_EQ(mask.details.stream_id, 0);
  }
}

TEST_F(AsyncVelmoraTest, OtherFormatsAndFramesWithoutPixelsAreRefused) {
  for (const ImageFormat format : {ImageFormat::Mask, ImageFormat::PNG, ImageFormat::Unknown}) {
    SolutionImage frame = camera_frame(ImageFormat::BGRA, 8, 8, 1);
    // The frame is built as valid BGRA and only then relabelled, so its pixels and size are in
    // order and the format alone can cause the refusal.
    frame.details.format = format;
    EXPECT_FALSE(solution_->PushFrame(frame).ok()) << static_cast<int>(format);
  }
  SolutionImage empty = camera_frame(ImageFormat::BGRA, 8, 8, 1);
  empty.data.reset();
  EXPECT_FALSE(solution_->PushFrame(empty).ok());
}

TEST_F(AsyncVelmoraTest, AResultWithoutItsEntryIsDroppedAndTheGraphGoesOn) {
  // Straight into the container: no entry is recorded for this frame.
  const SolutionImage untracked = camera_frame(ImageFormat::BGRA, 16, 16, 7);
  // The frame borrows the pixels of untracked: the empty deleter leaves freeing them to that
  // image, which therefore has to outlive the graph's use of them. The row step of 64 bytes is 16
  // pixels of 4 bytes, without padding.
  auto frame = std::make_unique<mediapipe::ImageFrame>(mediapipe::ImageFormat::SBGRA, 16, 16, 64,
                                                       untracked.data.get(), [](std::uint8_t*) {});
  ASSERT_TRUE(solution_->GetGraphContainer()
                  ->AddPacketToInputStream(streams::kInputVideo, mediapipe::Adopt(frame.release()))
                  .ok());
  const SolutionImage tracked = camera_frame(ImageFormat::BGRA, 16, 16, 8);
  ASSERT_TRUE(solution_->PushFrame(tracked).ok());
  // One composite is enough to go on, but a second might still be on its way. Only after the graph
  // is idle does a list of size 1 prove that the untracked frame gave no result, and timestamp 8
  // that the one received belongs to the tracked frame.
  ASSERT_TRUE(results_.wait_for(results_.composites, 1));
  (void)solution_->GetGraphContainer()->graph()->WaitUntilIdle();
  const std::vector<SolutionImage> composites = results_.copy(results_.composites);
  ASSERT_EQ(composites.size(), 1u);
  EXPECT_EQ(composites[0].details.timestamp, 8u);
  // Dropping the result must not show up as a graph error either, since an error would end the run
  // for later frames.
  EXPECT_TRUE(solution_->GetGraphContainer()->GetCombinedErrors("graph").ok());
}

TEST(EffectsSolutionImageTest, PaddedRowsAreCopiedContiguousAndPlainFramesShared) {
  constexpr int kWidth = 3, kHeight = 2, kStep = 16;
  // The last argument is the alignment of the rows: 3 pixels take 12 bytes, which are rounded up
  // to a step of 16, leaving 4 bytes of padding in each row.
  auto padded = std::make_unique<mediapipe::ImageFrame>(mediapipe::ImageFormat::SBGRA, kWidth, kHeight, kStep);
  for (int y = 0; y < kHeight; ++y) {
    // The padding is filled as well, so a copy that took it along would be noticed. Row 1 holds
    // 100 to 115, which still fits in a byte.
    for (int x = 0; x < kStep; ++x) padded->MutablePixelData()[y * kStep + x] = static_cast<std::uint8_t>(y * 100 + x);
  }
  const mediapipe::Packet packet = mediapipe::Adopt(padded.release()).At(mediapipe::Timestamp(5));
  const SolutionImage image = velmora::effects_solution_internal::image_from_frame_packet(packet, false);
  ASSERT_NE(image.data.get(), packet.Get<mediapipe::ImageFrame>().PixelData());
  for (int y = 0; y < kHeight; ++y) {
    // Rows in the result follow each other every 12 bytes. For y = 1 and x = 2, the byte at 18 in
    // the padded frame has to appear at 14, with the value 102.
    for (int x = 0; x < kWidth * 4; ++x) EXPECT_EQ(image.data.get()[y * kWidth * 4 + x], y * 100 + x) << y << "," << x;
  }

  // Four one-byte pixels with an alignment of 4 leave no padding, so the image can point straight
  // at the packet's pixels.
  auto plain = std::make_unique<mediapipe::ImageFrame>(mediapipe::ImageFormat::GRAY8, 4, 2, 4);
  const mediapipe::Packet plain_packet = mediapipe::Adopt(plain.release()).At(mediapipe::Timestamp(6));
  SolutionImage shared = velmora::effects_solution_internal::image_from_frame_packet(plain_packet, true);
  EXPECT_EQ(shared.data.get(), plain_packet.Get<mediapipe::ImageFrame>().PixelData());
  EXPECT_EQ(shared.details.format, ImageFormat::Mask);
  // A GRAY8 frame counts as a mask only when the caller says so with the flag; without it the
  // format has no counterpart and becomes Unknown.
  EXPECT_EQ(velmora::effects_solution_internal::image_from_frame_packet(plain_packet, false).details.format,
            ImageFormat::Unknown);
}

// For each frame a gesture label and a be-right-back flag at its timestamp.
class LabelAndFlagCalculator : public mediapipe::CalculatorBase {
 public:
  // Outputs are declared by index, so the order of the node's output_stream lines in the graph
  // text decides which stream gets the label and which the flag.
  static absl::Status GetContract(mediapipe::CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).Set<std::string>();
    cc->Outputs().Index(1).Set<bool>();
    return absl::OkStatus();
  }
  absl::Status Process(mediapipe::CalculatorContext* cc) override {
    // Both packets take the input's timestamp, which puts them in step with the composite and mask
    // of the same frame.
    cc->Outputs().Index(0).AddPacket(mediapipe::MakePacket<std::string>("wave").At(cc->InputTimestamp()));
    cc->Outputs().Index(1).AddPacket(mediapipe::MakePacket<bool>(true).At(cc->InputTimestamp()));
    return absl::OkStatus();
  }
};
// Registration is what lets the graph text below name this calculator.
REGISTER_CALCULATOR(LabelAndFlagCalculator);

TEST(BlockingVelmoraTest, ProcessFrameReturnsCopiesOfTheFramesResults) {
  constexpr char kGraph[] = R"pb(
    input_stream: "input_video"
    input_stream: "selected_quality"
    input_stream: "velmora_config"
    output_stream: "composite_image"
    output_stream: "gesture_label"
    output_stream: "brb_out"
    output_stream: "bg_mask"
    node { calculator: "PassThroughCalculator" input_stream: "input_video" output_stream: "composite_image" }
    node { calculator: "PassThroughCalculator" input_stream: "input_video" output_stream: "bg_mask" }
    node {
      calculator: "LabelAndFlagCalculator"
      input_stream: "input_video"
      output_stream: "gesture_label"
      output_stream: "brb_out"
    }
    node { calculator: "PassThroughCalculator" input_stream: "velmora_config" output_stream: "c" }
    node { calculator: "PassThroughCalculator" input_stream: "selected_quality" output_stream: "q" }
  )pb";
  BlockingVelmora solution;
  ASSERT_TRUE(solution.GetGraphContainer()->Initialize(kGraph).ok());
  const auto started = solution.Start();
  ASSERT_TRUE(started.ok()) << started.text();
  const SolutionImage frame = camera_frame(ImageFormat::I420, 64, 48, 99);
  const velmora::ProcessFrameResult result = solution.ProcessFrame(frame);
  ASSERT_TRUE(result.status.ok()) << result.status.text();
  ASSERT_TRUE(result.output.has_value());
  const velmora::BlockingOutput& out = *result.output;
  EXPECT_EQ(out.gesture, "wave");
  EXPECT_EQ(out.composite.details.format, ImageFormat::I420);
  // This is the height of the picture, not the 72 rows (48 * 3 / 2) that its I420 planes fill.
  EXPECT_EQ(out.composite.details.height, 48u);
  EXPECT_EQ(out.composite.details.timestamp, 99u);
  ASSERT_NE(out.composite.data, nullptr);
  EXPECT_NE(out.composite.data.get(), frame.data.get());  // a copy of its own
  // All 4608 bytes are compared, chroma included. Unlike the asynchronous results above, which
  // share the camera frame's buffer, this one has to match in content at a different address.
  EXPECT_EQ(std::memcmp(out.composite.data.get(), frame.data.get(), 64 * 48 * 3 / 2), 0);
  EXPECT_EQ(out.mask.details.format, ImageFormat::Mask);
  ASSERT_NE(out.mask.data, nullptr);
  solution.Stop();
  // A stopped graph: the pollers end without an error, so no output.
  const velmora::ProcessFrameResult after = solution.ProcessFrame(frame);
  // An ok status alone does not promise a result: callers have to check that output has a value
  // before using it.
  EXPECT_TRUE(after.status.ok()) << after.status.text();
  EXPECT_FALSE(after.output.has_value());
}

}  // namespace
