// MergeCalculator: at each timestamp, forwards the packet of the first input
// (in input order) that has one.
#include "deps/mediapipe/framework/calculator_framework.h"

namespace mediapipe {

// Keeps no state between timestamps: GetContract asks for at least one input and exactly one
// output, and Process decides each timestamp afresh, so the order of the inputs is their priority.
class MergeCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    RET_CHECK_GT(cc->Inputs().NumEntries(), 0) << "MergeCalculator needs an input";
    RET_CHECK_EQ(cc->Outputs().NumEntries(), 1) << "MergeCalculator has one output";
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) {
      cc->Inputs().Get(id).SetAny();
    }
    cc->Outputs().Get(CollectionItemId(0)).SetAny();
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) {
      const InputStreamShard& in = cc->Inputs().Get(id);
      if (!in.IsEmpty()) {
        // Returning right after this drops the packets of later inputs at the same timestamp; a
        // second packet here would break the output's strictly increasing timestamps.
        cc->Outputs().Get(CollectionItemId(0)).AddPacket(in.Value());
        return absl::OkStatus();
      }
    }
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(MergeCalculator);

}  // namespace mediapipe
