// FlowLimiterCalculator: admits frames into a pipeline while fewer than
// `max_in_flight` admitted frames are unacknowledged; every packet on the
// FINISHED back edge acknowledges one. Frames that arrive while the limit is
// reached wait (at most `max_in_queue`, the oldest dropped first) or are
// dropped. Input 0 decides admission; further inputs pass at admitted
// timestamps. The optional ALLOW output tells for every frame whether it was
// admitted.
#include <deque>
#include <set>

#include "deps/mediapipe/calculators/core/flow_limiter_calculator.pb.h"
#include "deps/mediapipe/framework/calculator_framework.h"

namespace mediapipe {

class FlowLimiterCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    int data = cc->Inputs().NumEntries("");
    RET_CHECK_GE(data, 1) << "FlowLimiterCalculator needs an untagged input";
    RET_CHECK_EQ(data, cc->Outputs().NumEntries("")) << "FlowLimiterCalculator needs one output per input";
    for (int i = 0; i < data; ++i) {
      cc->Inputs().Index(i).SetAny();
      cc->Outputs().Index(i).SetSameAs(&cc->Inputs().Index(i));
    }
    RET_CHECK(cc->Inputs().HasTag("FINISHED")) << "FlowLimiterCalculator needs a FINISHED input";
    cc->Inputs().Tag("FINISHED").SetAny();
    if (cc->Outputs().HasTag("ALLOW")) cc->Outputs().Tag("ALLOW").Set<bool>();
    cc->SetInputStreamHandler("ImmediateInputStreamHandler");
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    const auto& options = cc->Options<FlowLimiterCalculatorOptions>();
    max_in_flight_ = options.max_in_flight() > 0 ? options.max_in_flight() : 1;
    max_in_queue_ = options.max_in_queue();
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    const int data = cc->Inputs().NumEntries("");
    if (!cc->Inputs().Tag("FINISHED").IsEmpty() && in_flight_ > 0) --in_flight_;
    const InputStreamShard& frame = cc->Inputs().Index(0);
    if (!frame.IsEmpty()) {
      queue_.push_back(frame.Value());
      while (static_cast<int>(queue_.size()) > max_in_queue_ + (in_flight_ < max_in_flight_ ? 1 : 0)) {
        Drop(cc, queue_.front().Timestamp());
        queue_.pop_front();
      }
    }
    for (int i = 1; i < data; ++i) {
      const InputStreamShard& in = cc->Inputs().Index(i);
      if (!in.IsEmpty() && admitted_.count(in.Value().Timestamp())) {
        OutputStreamShard& out = cc->Outputs().Index(i);
        if (in.Value().Timestamp() >= out.NextTimestampBound()) out.AddPacket(in.Value());
      }
    }
    while (!queue_.empty() && in_flight_ < max_in_flight_) {
      Packet p = queue_.front();
      queue_.pop_front();
      ++in_flight_;
      admitted_.insert(p.Timestamp());
      while (admitted_.size() > 64) admitted_.erase(admitted_.begin());
      for (int i = 0; i < data; ++i) cc->Outputs().Index(i).SetNextTimestampBound(p.Timestamp());
      cc->Outputs().Index(0).AddPacket(p);
      if (cc->Outputs().HasTag("ALLOW")) cc->Outputs().Tag("ALLOW").AddPacket(MakePacket<bool>(true).At(p.Timestamp()));
    }
    return absl::OkStatus();
  }

 private:
  void Drop(CalculatorContext* cc, Timestamp t) {
    for (int i = 0; i < cc->Inputs().NumEntries(""); ++i) {
      cc->Outputs().Index(i).SetNextTimestampBound(t.NextAllowedInStream());
    }
    if (cc->Outputs().HasTag("ALLOW")) cc->Outputs().Tag("ALLOW").AddPacket(MakePacket<bool>(false).At(t));
  }

  int max_in_flight_ = 1;
  int max_in_queue_ = 0;
  int in_flight_ = 0;
  std::deque<Packet> queue_;
  std::set<Timestamp> admitted_;
};
REGISTER_CALCULATOR(FlowLimiterCalculator);

}  // namespace mediapipe
