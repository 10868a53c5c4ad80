// ImmediateMuxCalculator: forwards every packet of any of its inputs to its
// one output as soon as it arrives. A packet whose timestamp is not above the
// last one sent is dropped.
#include "deps/mediapipe/framework/calculator_framework.h"

namespace mediapipe {

class ImmediateMuxCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    RET_CHECK(cc->Outputs().NumEntries() == 1) << "ImmediateMuxCalculator has exactly one output";
    RET_CHECK(cc->Inputs().NumEntries() >= 1) << "ImmediateMuxCalculator needs an input";
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) {
      cc->Inputs().Get(id).SetAny();
    }
    cc->Outputs().Get(CollectionItemId(0)).SetAny();
    cc->SetInputStreamHandler("ImmediateInputStreamHandler");
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    OutputStreamShard& out = cc->Outputs().Get(CollectionItemId(0));
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) {
      const InputStreamShard& in = cc->Inputs().Get(id);
      if (in.IsEmpty()) continue;
      if (in.Value().Timestamp() >= out.NextTimestampBound()) {
        out.AddPacket(in.Value());
      } else {
        VLOG(1) << "ImmediateMuxCalculator drops a packet at " << in.Value().Timestamp();
      }
    }
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(ImmediateMuxCalculator);

}  // namespace mediapipe
