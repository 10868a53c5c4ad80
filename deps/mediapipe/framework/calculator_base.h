// CalculatorBase: the classic calculator interface.
//
// A calculator class declares `static absl::Status GetContract(CalculatorContract*)`
// and overrides Process (and Open/Close when needed). The graph creates one
// object per node and per run; Open, Process and Close of one object never
// run concurrently.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_BASE_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_BASE_H_

#include "absl/status/status.h"
#include "deps/mediapipe/framework/calculator_context.h"
#include "deps/mediapipe/framework/calculator_contract.h"

namespace mediapipe {

class CalculatorBase {
 public:
  CalculatorBase() = default;
  virtual ~CalculatorBase() = default;
  CalculatorBase(const CalculatorBase&) = delete;
  CalculatorBase& operator=(const CalculatorBase&) = delete;

  // Called once before the first Process; may set output side packets.
  virtual absl::Status Open(CalculatorContext* /*cc*/) { return absl::OkStatus(); }
  // Called for each input set the input stream handler makes ready. A node
  // without input streams (a source) is called repeatedly until it returns
  // tool::StatusStop(). Returning an error fails the graph run.
  virtual absl::Status Process(CalculatorContext* cc) = 0;
  // Called once after the inputs are done or the run fails.
  virtual absl::Status Close(CalculatorContext* /*cc*/) { return absl::OkStatus(); }
};

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_BASE_H_
