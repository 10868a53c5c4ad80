/*
 * Copies frames on the CPU, using just the image packet carried inside the incoming texture pair;
 * the other listed inputs are accepted but never read. Registration makes the node available by
 * name, then the framework checks its contract and runs it per input timestamp. No state is kept
 * between frames.
 */
#include "velmora_arch/tests/effects_graph_fakes.h"

#include <cstring>
#include <memory>

#include "calculators/velmora/frame_texture.h"
#include "deps/mediapipe/framework/calculator_framework.h"
#include "deps/mediapipe/framework/calculator_registry.h"
#include "deps/mediapipe/framework/formats/image_frame.h"

namespace velmora::test {

namespace {

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::ImageFrame;

constexpr const char* kInputs[] = {"IMAGE_TEXTURE",         "MASK_TEXTURE",       "BRB_TOGGLE",
                                   "MULTI_FACE_GEOMETRY",   "BACKGROUND_TEXTURE", "OVERLAY_COLOR_TEXTURE",
                                   "OVERLAY_ALPHA_TEXTURE", "VELMORA_CONFIG",     "REBUILD",
                                   "SKIP_INFERENCE"};

// Returns a pointer borrowed from the packet, so it is valid only while that packet lives; null
// means there is no frame to copy.
const ImageFrame* frame_of(const mediapipe::Packet& packet) {
  if (packet.IsEmpty()) return nullptr;
  const auto& pair = packet.Get<std::unique_ptr<FrameTexturePair>>();
  if (!pair || pair->frame.IsEmpty()) return nullptr;
  return &pair->frame.Get<ImageFrame>();
}

class FakeEffectsCompositorCalculator : public mediapipe::CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (const char* tag : kInputs) {
      if (cc->Inputs().HasTag(tag)) cc->Inputs().Tag(tag).SetAny();
    }
    cc->Outputs().Tag("OUTPUT_IMAGE").Set<ImageFrame>();
    // Output keeps the input's timestamp, so when Process emits nothing, downstream nodes still
    // learn that this timestamp is settled instead of waiting.
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    const ImageFrame* frame = frame_of(cc->Inputs().Tag("IMAGE_TEXTURE").Value());
    if (frame == nullptr) return absl::OkStatus();
    RET_CHECK_EQ(frame->Format(), mediapipe::ImageFormat::SBGRA);
    auto out = std::make_unique<ImageFrame>(mediapipe::ImageFormat::SBGRA, frame->Width(), frame->Height(), 1);
    // Rows are copied singly because the strides may differ: at width 3, 12 bytes are copied even
    // if the source stride is 16.
    for (int y = 0; y < frame->Height(); ++y) {
      std::memcpy(out->MutablePixelData() + static_cast<std::ptrdiff_t>(y) * out->WidthStep(),
                  frame->PixelData() + static_cast<std::ptrdiff_t>(y) * frame->WidthStep(),
                  static_cast<std::size_t>(frame->Width()) * 4);
    }
    // Add takes ownership of the released pointer.
    cc->Outputs().Tag("OUTPUT_IMAGE").Add(out.release(), cc->InputTimestamp());
    return absl::OkStatus();
  }
};

}  // namespace

void register_fake_compositor_if_missing() {
  constexpr char kName[] = "VelmoraEffectsCompositorCalculator";
  if (mediapipe::internal::CalculatorRegistry::IsRegistered(kName)) return;
  mediapipe::internal::CalculatorRegistry::Register(
      kName, mediapipe::internal::MakeCalculatorEntry<FakeEffectsCompositorCalculator>());
}

}  // namespace velmora::test
