// TimingCalculator: a sink that ticks a named rate counter once per processed
// timestamp, whatever its inputs carry, and registers the counter in the
// process-wide table under the name from its options.
#include <memory>
#include <string>

#include "calculators/velmora/velmora_timing_calc.pb.h"
#include "deps/mediapipe/framework/calculator_framework.h"
#include "deps/mediapipe/framework/tool/status_util.h"
#include "velmora/utils/perf/perf_manager.h"

namespace mediapipe {

// In a graph file:
//   node {
//     calculator: "TimingCalculator"
//     name: "InferenceTiming"
//     input_stream: "gated_need_inference"
//     options {
//       [mediapipe.TimingCalculatorOptions.ext] { fps_counter_name: "velmora_inference_fps" }
//     }
//   }
class TimingCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) {
      cc->Inputs().Get(id).SetAny();
    }
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    const std::string fps_counter_name = cc->Options<TimingCalculatorOptions>().fps_counter_name();
    RET_CHECK(!fps_counter_name.empty()) << "fps_counter_name must be set";
    perf::register_counter(fps_counter_name, counter_);
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    if (cc->Inputs().NumEntries() == 0) return tool::StatusStop();
    counter_->tick();
    return absl::OkStatus();
  }

 private:
  std::shared_ptr<perf::FPSCounter> counter_ = std::make_shared<perf::FPSCounter>();
};
REGISTER_CALCULATOR(TimingCalculator);

}  // namespace mediapipe
