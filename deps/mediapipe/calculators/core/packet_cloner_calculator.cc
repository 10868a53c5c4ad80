// PacketClonerCalculator: keeps the latest packet of each data input and, at
// every TICK packet, sends copies of them at the tick's timestamp. The tick is
// the TICK input, or the last untagged input when there is no TICK tag. With
// `output_only_when_all_inputs_received`, nothing is sent until every data
// input has delivered a packet; otherwise inputs without one only move their
// output's bound.
#include <vector>

#include "deps/mediapipe/calculators/core/packet_cloner_calculator.pb.h"
#include "deps/mediapipe/framework/calculator_framework.h"

namespace mediapipe {

class PacketClonerCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    CollectionItemId tick = TickId(cc->Inputs());
    RET_CHECK(tick.IsValid()) << "PacketClonerCalculator needs a TICK input";
    cc->Inputs().Get(tick).SetAny();
    int data = 0;
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) {
      if (id == tick) continue;
      RET_CHECK(data < cc->Outputs().NumEntries()) << "PacketClonerCalculator needs one output per data input";
      cc->Inputs().Get(id).SetAny();
      cc->Outputs().Get(CollectionItemId(data)).SetSameAs(&cc->Inputs().Get(id));
      ++data;
    }
    RET_CHECK_EQ(data, cc->Outputs().NumEntries()) << "PacketClonerCalculator needs one output per data input";
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    all_required_ = cc->Options<PacketClonerCalculatorOptions>().output_only_when_all_inputs_received() ||
                    cc->Options<PacketClonerCalculatorOptions>().output_packets_only_when_all_inputs_received();
    tick_ = TickId(cc->Inputs());
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) {
      if (id != tick_) data_.push_back(id);
    }
    current_.resize(data_.size());
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    for (size_t i = 0; i < data_.size(); ++i) {
      const InputStreamShard& in = cc->Inputs().Get(data_[i]);
      if (!in.IsEmpty()) current_[i] = in.Value();
    }
    if (cc->Inputs().Get(tick_).IsEmpty()) return absl::OkStatus();
    if (all_required_) {
      for (const Packet& p : current_) {
        if (p.IsEmpty()) return absl::OkStatus();
      }
    }
    for (size_t i = 0; i < current_.size(); ++i) {
      if (!current_[i].IsEmpty()) {
        cc->Outputs().Get(CollectionItemId(static_cast<int>(i))).AddPacket(current_[i].At(cc->InputTimestamp()));
      }
    }
    return absl::OkStatus();
  }

 private:
  static CollectionItemId TickId(const PacketTypeSet& inputs) {
    if (inputs.HasTag("TICK")) return inputs.GetId("TICK", 0);
    int untagged = inputs.NumEntries("");
    return untagged > 0 ? inputs.GetId("", untagged - 1) : CollectionItemId();
  }
  static CollectionItemId TickId(const InputStreamShardSet& inputs) {
    if (inputs.HasTag("TICK")) return inputs.GetId("TICK", 0);
    int untagged = inputs.NumEntries("");
    return untagged > 0 ? inputs.GetId("", untagged - 1) : CollectionItemId();
  }

  bool all_required_ = false;
  CollectionItemId tick_;
  std::vector<CollectionItemId> data_;
  std::vector<Packet> current_;
};
REGISTER_CALCULATOR(PacketClonerCalculator);

}  // namespace mediapipe
