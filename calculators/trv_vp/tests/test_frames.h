// Frames, packets and log capture shared by the video-processing tests.
#ifndef CALCULATORS_TRV_VP_TESTS_TEST_FRAMES_H_
#define CALCULATORS_TRV_VP_TESTS_TEST_FRAMES_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/packet.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/testing/log_capture.h"

namespace trv::vp::test {

// A frame with the default 16-byte row alignment whose bytes are a smooth
// pattern (so that scalers on different roads stay close), seeded by `seed`.
std::unique_ptr<mediapipe::ImageFrame> make_frame(mediapipe::ImageFormat::Format format, int width, int height,
                                                  int seed = 0);
mediapipe::Packet frame_packet(mediapipe::ImageFormat::Format format, int width, int height, int64_t ts,
                               int seed = 0);
mediapipe::Packet size_packet(int width, int height, int64_t ts);

// The frame's bytes with rows packed.
std::vector<uint8_t> packed_bytes(const mediapipe::ImageFrame& frame);

// Every byte of the frame, or -1 when they differ (alpha included).
int solid_byte(const mediapipe::ImageFrame& frame);

// Runs `node` with `inputs` (tag -> packets); returns Run's status.
absl::Status run_node(mediapipe::CalculatorRunner& runner,
                      const std::vector<std::pair<std::string, mediapipe::Packet>>& inputs);

using LogCapture = mediapipe::testing::LogCapture;

}  // namespace trv::vp::test

#endif  // CALCULATORS_TRV_VP_TESTS_TEST_FRAMES_H_
