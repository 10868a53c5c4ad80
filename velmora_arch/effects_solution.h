// The effects graph as a graph solution: AsyncVelmora (results through
// callbacks, what the processor uses) and BlockingVelmora (one call per frame
// that waits for the frame's results).
//
// Camera frames enter "input_video" without a copy: a BGRA frame as SBGRA
// (stride width x 4), an I420 frame as one YCBCR420P plane of width x
// height * 3 / 2 (stride width). The graph frame keeps the camera frame's
// bytes alive until the graph lets go of it. Other formats are refused.
//
// Every result image carries the timestamp of the camera frame it was made
// from and, in processing_time_us, the microseconds from the frame's entry
// into the graph to the result. A result whose entry cannot be found is
// dropped with a log line; the graph goes on.
//
// Thread safety: as the solution interfaces say. The gesture observer reads
// the container's gesture mode through an atomic.
#ifndef VELMORA_ARCH_EFFECTS_SOLUTION_H_
#define VELMORA_ARCH_EFFECTS_SOLUTION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "velmora/utils/time/graph_timestamp_tracker.h"
#include "velmora_arch/graph_container.h"
#include "velmora_arch/solution.h"

namespace mediapipe {
class OutputStreamPoller;
class Packet;
}  // namespace mediapipe

namespace velmora {

using utils::time::GraphTimestampTrackerCollection;
using utils::time::TrackerChannel;

class AsyncVelmora final : public AsyncSolution {
 public:
  // `clock` times the trackers (it outlives the solution).
  explicit AsyncVelmora(const platform::Clock& clock = platform::Clock::real());
  ~AsyncVelmora() override;
  AsyncVelmora(const AsyncVelmora&) = delete;
  AsyncVelmora& operator=(const AsyncVelmora&) = delete;

  comms::VelmoraResult Initialize() override;
  comms::VelmoraResult Start() override;
  void Stop() override;
  std::shared_ptr<GraphContainer> GetGraphContainer() override;

  comms::VelmoraResult SetGestureCallback(GestureCallback callback, bool force_observe) override;
  comms::VelmoraResult SetFinalImageCallback(ImageCallback callback, std::uint16_t stream) override;
  comms::VelmoraResult SetMaskCallback(ImageCallback callback, bool force_observe) override;
  comms::VelmoraResult SetBRBCallback(BRBCallback callback, bool force_observe) override;
  comms::VelmoraResult SetOverloadCallback(OverloadCallback callback, bool force_observe) override;
  comms::VelmoraResult PushFrame(const SolutionImage& frame) override;

 private:
  std::shared_ptr<GraphContainer> container_;
  HeldCallback<SolutionImage> mask_callback_;
  HeldCallback<bool> brb_callback_;
  HeldCallback<bool, bool> overload_callback_;
  HeldCallback<std::string> gesture_callback_;
  GraphTimestampTrackerCollection trackers_;
};

class BlockingVelmora final : public BlockingSolution {
 public:
  explicit BlockingVelmora(const platform::Clock& clock = platform::Clock::real());
  ~BlockingVelmora() override;
  BlockingVelmora(const BlockingVelmora&) = delete;
  BlockingVelmora& operator=(const BlockingVelmora&) = delete;

  comms::VelmoraResult Initialize() override;
  // Attaches the pollers, then starts the graph. A poller that cannot be
  // attached leaves as absl::BadStatusOrAccess; the graph is not started.
  comms::VelmoraResult Start() override;
  void Stop() override;
  std::shared_ptr<GraphContainer> GetGraphContainer() override;

  ProcessFrameResult ProcessFrame(const SolutionImage& frame) override;

 private:
  std::shared_ptr<GraphContainer> container_;
  std::unique_ptr<mediapipe::OutputStreamPoller> composite_poller_;
  std::unique_ptr<mediapipe::OutputStreamPoller> gesture_poller_;
  std::unique_ptr<mediapipe::OutputStreamPoller> brb_poller_;
  std::unique_ptr<mediapipe::OutputStreamPoller> mask_poller_;
  GraphTimestampTrackerCollection trackers_;
};

namespace effects_solution_internal {

// A result image over the graph frame in `packet` (an ImageFrame), which it
// keeps alive; padded rows are copied into a contiguous buffer of its own.
// Format by the frame's (`mask`: always Mask); the timestamps are the
// caller's.
SolutionImage image_from_frame_packet(const mediapipe::Packet& packet, bool mask);

}  // namespace effects_solution_internal

}  // namespace velmora

#endif  // VELMORA_ARCH_EFFECTS_SOLUTION_H_
