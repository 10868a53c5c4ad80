// ImagePropertiesCalculator: the size of each IMAGE (an ImageFrame or an
// Image) as SIZE, a std::pair<int, int> of width and height.
#include <utility>

#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/formats/image.h"
#include "deps/mediapipe/framework/formats/image_frame.h"

namespace mediapipe {
namespace api2 {

class ImagePropertiesCalculator : public Node {
 public:
  static constexpr Input<OneOf<ImageFrame, mediapipe::Image>> kIn{"IMAGE"};
  static constexpr Output<std::pair<int, int>> kOut{"SIZE"};
  MEDIAPIPE_NODE_CONTRACT(kIn, kOut);

  absl::Status Process(CalculatorContext* cc) override {
    if (kIn(cc).IsEmpty()) return absl::OkStatus();
    std::pair<int, int> size;
    if (kIn(cc).Has<ImageFrame>()) {
      const ImageFrame& frame = kIn(cc).Get<ImageFrame>();
      size = {frame.Width(), frame.Height()};
    } else {
      const mediapipe::Image& image = kIn(cc).Get<mediapipe::Image>();
      size = {image.width(), image.height()};
    }
    kOut(cc).Send(size);
    return absl::OkStatus();
  }
};
MEDIAPIPE_REGISTER_NODE(ImagePropertiesCalculator);

}  // namespace api2
}  // namespace mediapipe
