// GateCalculator: passes its data streams through while the gate is open.
//
// The gate is opened by a bool on the ALLOW stream (or closed by one on
// DISALLOW), or by an ALLOW/DISALLOW side packet, or by the `allow` option
// when neither is given. An empty ALLOW/DISALLOW input at a timestamp closes
// the gate for that timestamp unless `empty_packets_as_allow` is set. Data
// streams are every input other than ALLOW/DISALLOW, matched to the outputs
// by tag and index; the optional STATE_CHANGE output carries the new state
// whenever it changes. A closed gate only moves the outputs' bounds.
#include "deps/mediapipe/calculators/core/gate_calculator.pb.h"
#include "deps/mediapipe/framework/calculator_framework.h"

namespace mediapipe {

namespace {
constexpr char kAllow[] = "ALLOW";
constexpr char kDisallow[] = "DISALLOW";
constexpr char kStateChange[] = "STATE_CHANGE";
}  // namespace

class GateCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    int controls = (cc->Inputs().HasTag(kAllow) ? 1 : 0) + (cc->Inputs().HasTag(kDisallow) ? 1 : 0) +
                   (cc->InputSidePackets().HasTag(kAllow) ? 1 : 0) +
                   (cc->InputSidePackets().HasTag(kDisallow) ? 1 : 0);
    RET_CHECK_LE(controls, 1) << "GateCalculator takes only one of ALLOW and DISALLOW";
    if (cc->Inputs().HasTag(kAllow)) cc->Inputs().Tag(kAllow).Set<bool>();
    if (cc->Inputs().HasTag(kDisallow)) cc->Inputs().Tag(kDisallow).Set<bool>();
    if (cc->InputSidePackets().HasTag(kAllow)) cc->InputSidePackets().Tag(kAllow).Set<bool>();
    if (cc->InputSidePackets().HasTag(kDisallow)) cc->InputSidePackets().Tag(kDisallow).Set<bool>();
    if (cc->Outputs().HasTag(kStateChange)) cc->Outputs().Tag(kStateChange).Set<bool>();
    int data_inputs = 0;
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) {
      auto [tag, index] = cc->Inputs().TagMap()->TagAndIndexFromId(id);
      if (tag == kAllow || tag == kDisallow) continue;
      ++data_inputs;
      CollectionItemId out = cc->Outputs().GetId(tag, index);
      RET_CHECK(out.IsValid()) << "GateCalculator has no output for input " << tool::TagIndexString(tag, index);
      cc->Inputs().Get(id).SetAny();
      cc->Outputs().Get(out).SetSameAs(&cc->Inputs().Get(id));
    }
    RET_CHECK_EQ(data_inputs, cc->Outputs().NumEntries() - cc->Outputs().NumEntries(kStateChange))
        << "GateCalculator needs one output per data input";
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    const auto& options = cc->Options<GateCalculatorOptions>();
    empty_packets_as_allow_ = options.empty_packets_as_allow();
    if (cc->InputSidePackets().HasTag(kAllow)) {
      side_state_ = cc->InputSidePackets().Tag(kAllow).Get<bool>();
    } else if (cc->InputSidePackets().HasTag(kDisallow)) {
      side_state_ = !cc->InputSidePackets().Tag(kDisallow).Get<bool>();
    } else if (!cc->Inputs().HasTag(kAllow) && !cc->Inputs().HasTag(kDisallow)) {
      side_state_ = options.allow();
    }
    switch (options.initial_gate_state()) {
      case GateCalculatorOptions::GATE_ALLOW:
        last_state_ = 1;
        break;
      case GateCalculatorOptions::GATE_DISALLOW:
        last_state_ = 0;
        break;
      default:
        last_state_ = -1;
    }
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    bool allow;
    if (side_state_) {
      allow = *side_state_;
    } else {
      const bool is_allow = cc->Inputs().HasTag(kAllow);
      const InputStreamShard& control = cc->Inputs().Tag(is_allow ? kAllow : kDisallow);
      if (control.IsEmpty()) {
        allow = empty_packets_as_allow_;
      } else {
        allow = control.Get<bool>() == is_allow;
      }
    }
    int state = allow ? 1 : 0;
    if (cc->Outputs().HasTag(kStateChange) && last_state_ != state) {
      cc->Outputs().Tag(kStateChange).AddPacket(MakePacket<bool>(allow).At(cc->InputTimestamp()));
    }
    last_state_ = state;
    if (!allow) return absl::OkStatus();
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) {
      auto [tag, index] = cc->Inputs().TagMap()->TagAndIndexFromId(id);
      if (tag == kAllow || tag == kDisallow) continue;
      const InputStreamShard& in = cc->Inputs().Get(id);
      if (!in.IsEmpty()) cc->Outputs().Get(tag, index).AddPacket(in.Value());
    }
    return absl::OkStatus();
  }

 private:
  std::optional<bool> side_state_;
  bool empty_packets_as_allow_ = false;
  int last_state_ = -1;
};
REGISTER_CALCULATOR(GateCalculator);

}  // namespace mediapipe
