// ToImageCalculator: wraps the ImageFrame of IMAGE_CPU (or passes the Image
// of IMAGE) into a mediapipe::Image on IMAGE, sharing the pixels.
#include <memory>

#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/formats/image.h"
#include "deps/mediapipe/framework/formats/image_frame.h"

namespace mediapipe {
namespace api2 {

class ToImageCalculator : public Node {
 public:
  static constexpr Input<ImageFrame>::Optional kCpu{"IMAGE_CPU"};
  static constexpr Input<mediapipe::Image>::Optional kImageIn{"IMAGE_IN"};
  static constexpr Output<mediapipe::Image> kOut{"IMAGE"};
  MEDIAPIPE_NODE_CONTRACT(kCpu, kImageIn, kOut);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(kCpu(cc).IsConnected() != kImageIn(cc).IsConnected()) << "ToImageCalculator takes one input";
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    if (!kImageIn(cc).IsEmpty()) {
      kOut(cc).Send(kImageIn(cc).packet());
      return absl::OkStatus();
    }
    if (kCpu(cc).IsEmpty()) return absl::OkStatus();
    // The image keeps the packet, and with it the frame, alive.
    mediapipe::Packet holder = kCpu(cc).packet();
    std::shared_ptr<ImageFrame> frame(const_cast<ImageFrame*>(&holder.Get<ImageFrame>()),
                                      [holder](ImageFrame*) mutable { holder = mediapipe::Packet(); });
    kOut(cc).Send(mediapipe::Image(std::move(frame)));
    return absl::OkStatus();
  }
};
MEDIAPIPE_REGISTER_NODE(ToImageCalculator);

}  // namespace api2
}  // namespace mediapipe
