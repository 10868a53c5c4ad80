// PassThroughCalculator: forwards every input stream (and input side packet)
// unchanged to the output stream (side packet) of the same tag and index.
#include "deps/mediapipe/framework/calculator_framework.h"

namespace mediapipe {

// Pairs ports by tag and index and holds no state of its own. GetContract establishes that each
// input has its counterpart and ties their types, which lets Open and Process look outputs up
// without checking again. Side packets are handed over once in Open, stream packets on each
// Process call.
class PassThroughCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    RET_CHECK_EQ(cc->Inputs().NumEntries(), cc->Outputs().NumEntries())
        << "PassThroughCalculator needs one output stream per input stream";
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) {
      auto [tag, index] = cc->Inputs().TagMap()->TagAndIndexFromId(id);
      CollectionItemId out = cc->Outputs().GetId(tag, index);
      // Together with the equal counts above, this makes the match one to one: distinct inputs
      // have distinct tag and index pairs, so no output stream is left over.
      RET_CHECK(out.IsValid()) << "no output stream for input " << tool::TagIndexString(tag, index);
      cc->Inputs().Get(id).SetAny();
      cc->Outputs().Get(out).SetSameAs(&cc->Inputs().Get(id));
    }
    for (CollectionItemId id = cc->InputSidePackets().BeginId(); id < cc->InputSidePackets().EndId(); ++id) {
      auto [tag, index] = cc->InputSidePackets().TagMap()->TagAndIndexFromId(id);
      CollectionItemId out = cc->OutputSidePackets().GetId(tag, index);
      RET_CHECK(out.IsValid()) << "no output side packet for " << tool::TagIndexString(tag, index);
      cc->InputSidePackets().Get(id).SetAny();
      cc->OutputSidePackets().Get(out).SetSameAs(&cc->InputSidePackets().Get(id));
    }
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    // Side packets hold for the whole run and have no timestamp, so they are set here, before the
    // first Process call.
    for (CollectionItemId id = cc->InputSidePackets().BeginId(); id < cc->InputSidePackets().EndId(); ++id) {
      auto [tag, index] = cc->InputSidePackets().TagMap()->TagAndIndexFromId(id);
      cc->OutputSidePackets().Get(tag, index).Set(cc->InputSidePackets().Get(id));
    }
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) {
      const InputStreamShard& in = cc->Inputs().Get(id);
      // Inputs need not all have a packet at a timestamp; an empty one must not stop the others
      // from being forwarded.
      if (in.IsEmpty()) continue;
      auto [tag, index] = cc->Inputs().TagMap()->TagAndIndexFromId(id);
      cc->Outputs().Get(tag, index).AddPacket(in.Value());
    }
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(PassThroughCalculator);

}  // namespace mediapipe
