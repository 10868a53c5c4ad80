// Shared by the graph-host tests: a capture of graph-framework log records
// and a recording graph whose outputs repeat every container input.
#ifndef VELMORA_ARCH_TESTS_GRAPH_TEST_SUPPORT_H_
#define VELMORA_ARCH_TESTS_GRAPH_TEST_SUPPORT_H_

#include <mutex>
#include <string>
#include <vector>

#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/testing/log_capture.h"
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

}  // namespace velmora::test

#endif  // VELMORA_ARCH_TESTS_GRAPH_TEST_SUPPORT_H_
