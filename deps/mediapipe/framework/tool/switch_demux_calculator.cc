// SwitchDemuxCalculator: routes each input packet to the output
// "C<channel>__TAG:index" of the channel selected at the packet's timestamp,
// and moves the bounds of the other channels' outputs past it.
#include "deps/mediapipe/framework/tool/switch_channel.h"

namespace mediapipe::tool {

// Only history_ carries state between calls: Open prepares it, and Process updates it before
// asking which channel a timestamp belongs to. Both methods walk the outputs rather than the
// inputs, because one input feeds an output in every channel.
class SwitchDemuxCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    DeclareControls(cc);
    for (CollectionItemId id = cc->Outputs().BeginId(); id < cc->Outputs().EndId(); ++id) {
      auto [tag, index] = cc->Outputs().TagMap()->TagAndIndexFromId(id);
      std::string rest;
      RET_CHECK_GE(ChannelOfTag(tag, &rest), 0) << "SwitchDemuxCalculator output tag " << tag;
      // What follows the channel prefix names the input, so outputs C0__ and C1__ with index 0
      // both read untagged input 0 and take its packet type.
      CollectionItemId in = cc->Inputs().GetId(rest, index);
      RET_CHECK(in.IsValid()) << "SwitchDemuxCalculator has no input " << TagIndexString(rest, index);
      cc->Inputs().Get(in).SetAny();
      cc->Outputs().Get(id).SetSameAs(&cc->Inputs().Get(in));
    }
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) {
      if (!cc->Inputs().Get(id).IsInitialized()) cc->Inputs().Get(id).SetAny();
    }
    cc->SetInputStreamHandler("ImmediateInputStreamHandler");
    // With this handler the inputs do not wait for each other. Process also has to run when only a
    // bound moves, or the empty-input branch there would not pass bounds on.
    cc->SetProcessTimestampBounds(true);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override { return history_.Open(cc); }

  absl::Status Process(CalculatorContext* cc) override {
    history_.Update(cc);
    for (CollectionItemId id = cc->Outputs().BeginId(); id < cc->Outputs().EndId(); ++id) {
      auto [tag, index] = cc->Outputs().TagMap()->TagAndIndexFromId(id);
      std::string rest;
      int channel = ChannelOfTag(tag, &rest);
      const InputStreamShard& in = cc->Inputs().Get(rest, index);
      OutputStreamShard& out = cc->Outputs().Get(id);
      Timestamp t = in.Value().Timestamp();
      if (!in.IsEmpty()) {
        // With channel 1 selected at timestamp 3, a packet at 3 goes to the C1__ output, while the
        // C0__ output only gets bound 4, so nodes behind channel 0 need not wait for a packet at
        // 3.
        if (history_.ChannelAt(t) == channel && t >= out.NextTimestampBound()) {
          out.AddPacket(in.Value());
        } else {
          out.SetNextTimestampBound(t.NextAllowedInStream());
        }
      } else if (t.IsAllowedInStream() && t != Timestamp::PostStream()) {
        out.SetNextTimestampBound(t.NextAllowedInStream());
      }
    }
    return absl::OkStatus();
  }

 private:
  ChannelHistory history_;
};
REGISTER_CALCULATOR(SwitchDemuxCalculator);

}  // namespace mediapipe::tool
