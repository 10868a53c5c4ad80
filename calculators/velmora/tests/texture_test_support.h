// Renderer set-up, frames and the upload node, shared by the texture tests.
#ifndef CALCULATORS_VELMORA_TESTS_TEXTURE_TEST_SUPPORT_H_
#define CALCULATORS_VELMORA_TESTS_TEXTURE_TEST_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "calculators/velmora/frame_texture.h"
#include "deps/bgfx/bgfx.h"
#include "deps/bgfx/testing/recorder.h"
#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/packet.h"

namespace velmora::test {

inline bool init_renderer(bgfx::RendererType::Enum type) {
  bgfx::renderFrame();
  bgfx::Init in;
  in.type = type;
  in.resolution.width = 64;
  in.resolution.height = 64;
  in.resolution.reset = BGFX_RESET_NONE;
  return bgfx::init(in);
}

// A frame whose pixel bytes count up from `seed` and whose row padding is 0xEE.
inline std::unique_ptr<mediapipe::ImageFrame> make_frame(mediapipe::ImageFormat::Format format, int width, int height,
                                                         int seed = 0, uint32_t alignment = 1) {
  auto frame = std::make_unique<mediapipe::ImageFrame>(format, width, height, alignment);
  const int row_bytes = width * frame->NumberOfChannels() * frame->ByteDepth();
  for (int y = 0; y < height; ++y) {
    uint8_t* row = frame->MutablePixelData() + static_cast<std::ptrdiff_t>(y) * frame->WidthStep();
    for (int x = 0; x < row_bytes; ++x) row[x] = static_cast<uint8_t>(seed + 7 * y + x);
    for (int x = row_bytes; x < frame->WidthStep(); ++x) row[x] = 0xEE;
  }
  return frame;
}

inline mediapipe::Packet frame_packet(std::unique_ptr<mediapipe::ImageFrame> frame, int64_t ts) {
  return mediapipe::Adopt(frame.release()).At(mediapipe::Timestamp(ts));
}

inline std::string upload_node(bool interpolation = false) {
  return std::string(
             "calculator: \"BgfxTextureUploadCalculator\" input_stream: \"INPUT_IMAGE:in\" "
             "output_stream: \"OUTPUT_TEXTURE:out\" ") +
         (interpolation ? "options { [mediapipe.BgfxTextureUploadCalculatorOptions.ext] { interpolation: true } }"
                        : "");
}

inline FrameTexturePair& pair_of(const mediapipe::Packet& packet) {
  return *packet.Get<std::unique_ptr<FrameTexturePair>>();
}

// The recorded events of `kind` on resource "texture".
inline std::vector<bgfx::testing::Event> texture_events(bgfx::testing::EventKind kind) {
  std::vector<bgfx::testing::Event> out;
  for (const auto& e : bgfx::testing::recorded_events()) {
    if (e.kind == kind && e.resource == "texture") out.push_back(e);
  }
  return out;
}

}  // namespace velmora::test

#endif  // CALCULATORS_VELMORA_TESTS_TEXTURE_TEST_SUPPORT_H_
