// MakePairCalculator: pairs the packets of its two inputs at each timestamp
// into one std::pair<Packet, Packet> (either packet may be empty).
#include <utility>

#include "deps/mediapipe/framework/calculator_framework.h"

namespace mediapipe {

class MakePairCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    RET_CHECK_EQ(cc->Inputs().NumEntries(), 2) << "MakePairCalculator takes two inputs";
    RET_CHECK_EQ(cc->Outputs().NumEntries(), 1) << "MakePairCalculator has one output";
    cc->Inputs().Get(CollectionItemId(0)).SetAny();
    cc->Inputs().Get(CollectionItemId(1)).SetAny();
    cc->Outputs().Get(CollectionItemId(0)).Set<std::pair<Packet, Packet>>();
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    cc->Outputs().Get(CollectionItemId(0)).AddPacket(
        MakePacket<std::pair<Packet, Packet>>(cc->Inputs().Get(CollectionItemId(0)).Value(),
                                              cc->Inputs().Get(CollectionItemId(1)).Value())
            .At(cc->InputTimestamp()));
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(MakePairCalculator);

}  // namespace mediapipe
