// SwitchMuxCalculator: forwards each output packet of the channel that was
// selected at the packet's timestamp to the container's output of the same
// tag and index; packets of other channels are dropped. An output's bound
// follows the currently selected channel.
#include "deps/mediapipe/framework/tool/switch_channel.h"

namespace mediapipe::tool {

// The reverse of the demultiplexer: the inputs of several channels converge on one output, so both
// methods walk the inputs and look up the output from the tag without its channel prefix. Process
// must update history_ before it reads a channel from it.
class SwitchMuxCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    DeclareControls(cc);
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) {
      auto [tag, index] = cc->Inputs().TagMap()->TagAndIndexFromId(id);
      if (tag == "SELECT" || tag == "ENABLE") continue;
      std::string rest;
      RET_CHECK_GE(ChannelOfTag(tag, &rest), 0) << "SwitchMuxCalculator input tag " << tag;
      CollectionItemId out = cc->Outputs().GetId(rest, index);
      RET_CHECK(out.IsValid()) << "SwitchMuxCalculator has no output " << TagIndexString(rest, index);
      cc->Inputs().Get(id).SetAny();
      // The first channel that reaches an output fixes its packet type; later channels find it
      // initialized and leave it alone.
      if (!cc->Outputs().Get(out).IsInitialized()) cc->Outputs().Get(out).SetSameAs(&cc->Inputs().Get(id));
    }
    for (CollectionItemId id = cc->Outputs().BeginId(); id < cc->Outputs().EndId(); ++id) {
      if (!cc->Outputs().Get(id).IsInitialized()) cc->Outputs().Get(id).SetAny();
    }
    cc->SetInputStreamHandler("ImmediateInputStreamHandler");
    cc->SetProcessTimestampBounds(true);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override { return history_.Open(cc); }

  absl::Status Process(CalculatorContext* cc) override {
    history_.Update(cc);
    // Packets are judged by the channel at their own timestamp, bounds by the channel selected
    // now, so both lookups are needed.
    const int current = history_.Current();
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) {
      auto [tag, index] = cc->Inputs().TagMap()->TagAndIndexFromId(id);
      std::string rest;
      int channel = ChannelOfTag(tag, &rest);
      // SELECT and ENABLE carry no channel prefix and have no output to forward to.
      if (channel < 0) continue;
      const InputStreamShard& in = cc->Inputs().Get(id);
      OutputStreamShard& out = cc->Outputs().Get(rest, index);
      Timestamp t = in.Value().Timestamp();
      if (!in.IsEmpty()) {
        if (history_.ChannelAt(t) == channel && t >= out.NextTimestampBound()) out.AddPacket(in.Value());
      } else if (channel == current && t.IsAllowedInStream() && t != Timestamp::PostStream()) {
        out.SetNextTimestampBound(t.NextAllowedInStream());
      }
    }
    return absl::OkStatus();
  }

 private:
  ChannelHistory history_;
};
REGISTER_CALCULATOR(SwitchMuxCalculator);

}  // namespace mediapipe::tool
