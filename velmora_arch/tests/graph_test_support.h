// Shared by the graph-host tests: a capture of graph-framework log records,
// a recording graph whose outputs repeat every container input, and BGRA
// background images.
#ifndef VELMORA_ARCH_TESTS_GRAPH_TEST_SUPPORT_H_
#define VELMORA_ARCH_TESTS_GRAPH_TEST_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/testing/log_capture.h"
#include "velmora_arch/graph_container.h"
#include "velmora_arch/graph_streams.h"

namespace velmora::test {

using LogCapture = mediapipe::testing::LogCapture;

// The container's five inputs (graph_streams::kInputs), each repeated on
// "<name>_out".
inline const char kRecordingGraph[] = R"pb(
  input_stream: "input_video"
  input_stream: "selected_quality"
  input_stream: "velmora_config"
  input_stream: "background_stream"
  input_stream: "background_stream_two"
  node { calculator: "PassThroughCalculator" input_stream: "input_video" output_stream: "input_video_out" }
  node { calculator: "PassThroughCalculator" input_stream: "selected_quality" output_stream: "selected_quality_out" }
  node { calculator: "PassThroughCalculator" input_stream: "velmora_config" output_stream: "velmora_config_out" }
  node { calculator: "PassThroughCalculator" input_stream: "background_stream" output_stream: "background_stream_out" }
  node {
    calculator: "PassThroughCalculator"
    input_stream: "background_stream_two"
    output_stream: "background_stream_two_out"
  }
)pb";

// A BGRA image of zero bytes for effects stream `stream_id`.
inline std::shared_ptr<GraphContainer::Image> bgra_image(std::uint64_t width, std::uint64_t height,
                                                         std::uint16_t stream_id) {
  auto image = std::make_shared<GraphContainer::Image>();
  image->details.width = width;
  image->details.height = height;
  image->details.format = comms::media::ImageFormat::BGRA;
  image->details.stream_id = stream_id;
  image->data =
      std::shared_ptr<unsigned char>(new unsigned char[width * height * 4](), std::default_delete<unsigned char[]>());
  return image;
}

}  // namespace velmora::test

#endif  // VELMORA_ARCH_TESTS_GRAPH_TEST_SUPPORT_H_
