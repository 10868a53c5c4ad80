// Graph solutions: the effects graph as its owner (the processor controller)
// sees it. A solution owns a graph container, builds and starts its graph,
// takes camera frames and hands the graph's results back.
//
//   Solution          the operations every solution has
//   AsyncSolution     results through callbacks run on the graph's threads;
//                     PushFrame returns once the frame is queued
//   BlockingSolution  ProcessFrame pushes one frame and waits for its results
//
// Lifecycle, in this order: construction (no graph), Initialize, callback
// registration (asynchronous kind; observers attach between Initialize and
// Start), Start, frames, Stop, destruction (which stops first). Initialize may
// run again; observers of the earlier graph are not carried over. What any
// other operation does before a successful Initialize is undefined.
//
// Every failure is a VelmoraResult with code 2 and a message; statuses of the
// container are passed on unchanged and not logged here. A frame pushed while
// the graph is not running is dropped by the container and reported as a
// success.
//
// Thread safety: Initialize, the setters, Start and Stop come from the
// owner's control path, PushFrame from its frame thread. Callbacks run on the
// graph's scheduler threads, concurrently with PushFrame and each other; they
// are set before Start and not changed while the graph runs, so observers
// read them without a lock. Stop must not be called from a callback: the
// graph waits for the thread that runs it.
#ifndef VELMORA_ARCH_SOLUTION_H_
#define VELMORA_ARCH_SOLUTION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmora_comms/controller/velmora_error.h"
#include "velmora_comms/controller/velmora_packet.h"

namespace velmora {

class GraphContainer;

using SolutionImage = comms::media::BaseImage<unsigned char>;

using GestureCallback = std::function<void(std::string)>;
using ImageCallback = std::function<void(SolutionImage)>;
using BRBCallback = std::function<void(bool)>;
using OverloadCallback = std::function<void(bool, bool)>;

class Solution {
 public:
  // Stops the graph (as Stop) before anything else goes, so that no result
  // reaches a half-destroyed solution.
  virtual ~Solution() = default;

  // Builds the graph from the embedded configuration.
  virtual comms::VelmoraResult Initialize() = 0;
  // Starts the graph run; the blocking kind attaches its pollers first.
  virtual comms::VelmoraResult Start() = 0;
  // Closes the graph's inputs and waits until it has finished; once the
  // inputs are closed a further call returns at once.
  virtual void Stop() = 0;
  // A new shared reference to the solution's container (its settings).
  virtual std::shared_ptr<GraphContainer> GetGraphContainer() = 0;
};

// Setters with `force_observe` hold at most one callback of their kind:
//  - an empty callback is refused (code 2, the kind named) and the held one
//    stays;
//  - with none held yet, or with force_observe, the new one is held and an
//    observer is registered on the kind's stream (the status is that of the
//    registration; the callback stays held when it fails);
//  - otherwise the new one replaces the held one from the next packet on.
// A forced second registration makes the held callback run once per
// observer. SetFinalImageCallback holds nothing: every non-empty callback
// gets an observer of its own.
class AsyncSolution : public Solution {
 public:
  virtual comms::VelmoraResult SetGestureCallback(GestureCallback callback, bool force_observe) = 0;
  virtual comms::VelmoraResult SetFinalImageCallback(ImageCallback callback, std::uint16_t stream) = 0;
  virtual comms::VelmoraResult SetMaskCallback(ImageCallback callback, bool force_observe) = 0;
  virtual comms::VelmoraResult SetBRBCallback(BRBCallback callback, bool force_observe) = 0;
  virtual comms::VelmoraResult SetOverloadCallback(OverloadCallback callback, bool force_observe) = 0;
  // Queues one camera frame on the graph; its pixels are shared, not copied.
  virtual comms::VelmoraResult PushFrame(const SolutionImage& frame) = 0;
};

// The results of one frame of the blocking kind.
struct BlockingOutput {
  std::optional<bool> brb;  // only when a be-right-back packet was waiting
  std::string gesture;
  SolutionImage mask;       // buffers of the solution's own
  SolutionImage composite;
};

struct ProcessFrameResult {
  comms::VelmoraResult status;
  // Only on success with every result collected; a poller that ended while
  // the graph reports no error gives success without output.
  std::optional<BlockingOutput> output;
};

class BlockingSolution : public Solution {
 public:
  // Queues one frame and waits until its results are available or a poller
  // ends.
  virtual ProcessFrameResult ProcessFrame(const SolutionImage& frame) = 0;
};

// The callback one setter kind holds, with the registration rule above.
// Not synchronised: set before the graph runs, called by observers after.
template <typename... Args>
class HeldCallback {
 public:
  using Callback = std::function<void(Args...)>;

  // `empty_message` is the refusal of an empty callback; `observe` registers
  // one observer on the kind's stream, which calls `call`.
  template <typename Observe>
  comms::VelmoraResult set(Callback callback, bool force_observe, std::string_view empty_message,
                           Observe&& observe) {
    if (!callback) return comms::VelmoraResult::failure(std::string(empty_message));
    const bool register_observer = !callback_ || force_observe;
    callback_ = std::move(callback);
    if (!register_observer) return comms::VelmoraResult::success();
    return std::forward<Observe>(observe)();
  }

  // Runs the held callback; nothing when none is held.
  void call(Args... args) const {
    if (callback_) callback_(std::forward<Args>(args)...);
  }

  bool held() const { return static_cast<bool>(callback_); }

 private:
  Callback callback_;
};

}  // namespace velmora

#endif  // VELMORA_ARCH_SOLUTION_H_
