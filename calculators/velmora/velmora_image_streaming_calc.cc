// VelmoraImageStreamingCalculator: moves the seldom background images onto
// the camera-frame timeline. Each image goes out once, sharing its payload,
// at the first CLOCK timestamp processed after it arrived; every other CLOCK
// timestamp only settles OUTPUT's bound so that consumers never wait for it.
// A CLOCK before any image sends one transparent placeholder, so that the
// compositor has a background from the first frame on.
//
// OUTPUT's bound follows the CLOCK timestamps only (no timestamp offset): the
// inputs are immediate, so an image may be handled alone before a frame of an
// earlier timestamp, and an offset of 0 would already have moved the bound
// past that frame.
#include <cstring>
#include <memory>

#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/formats/image_frame.h"

namespace velmora {

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::api2::AnyType;
using mediapipe::api2::Input;
using mediapipe::api2::Output;
using mediapipe::api2::StreamHandler;
using mediapipe::api2::TimestampChange;

// In a graph file:
//   node {
//     calculator: "VelmoraImageStreamingCalculator"
//     name: "BackgroundImageStreamWarmup"
//     input_stream: "CLOCK:input_video"
//     input_stream: "INPUT:background_stream"
//     output_stream: "OUTPUT:warm_background_stream_one"
//   }
class VelmoraImageStreamingCalculator : public mediapipe::api2::Node {
 public:
  static constexpr int kPlaceholderSize = 16;

  static constexpr Input<AnyType> clock{"CLOCK"};
  static constexpr Input<ImageFrame> input{"INPUT"};
  static constexpr Output<ImageFrame> output{"OUTPUT"};
  MEDIAPIPE_NODE_CONTRACT(clock, input, output, StreamHandler("ImmediateInputStreamHandler"),
                          TimestampChange::Arbitrary());

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(clock(cc).IsConnected());
    RET_CHECK(input(cc).IsConnected());
    RET_CHECK(output(cc).IsConnected());
    cc->SetProcessTimestampBounds(false);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return absl::OkStatus(); }

  absl::Status Process(CalculatorContext* cc) override {
    if (!input(cc).IsEmpty()) {
      image_ = input(cc).packet();
      placeholder_due_ = false;
      pending_ = true;
    }
    if (clock(cc).IsEmpty()) return absl::OkStatus();
    const mediapipe::Timestamp t = clock(cc).timestamp();
    if (placeholder_due_) {
      placeholder_due_ = false;
      auto placeholder = std::make_unique<ImageFrame>(ImageFormat::SBGRA, kPlaceholderSize, kPlaceholderSize);
      std::memset(placeholder->MutablePixelData(), 0, static_cast<size_t>(placeholder->PixelDataSize()));
      output(cc).Send(std::move(placeholder), t);
    } else if (pending_) {
      pending_ = false;
      output(cc).Send(mediapipe::Packet(image_), t);
    } else {
      output(cc).SetNextTimestampBound(t.NextAllowedInStream());
    }
    return absl::OkStatus();
  }

 private:
  bool placeholder_due_ = true;
  bool pending_ = false;
  mediapipe::Packet image_;  // the last received image; its payload is shared, never copied
};
MEDIAPIPE_REGISTER_NODE(VelmoraImageStreamingCalculator);

}  // namespace velmora
