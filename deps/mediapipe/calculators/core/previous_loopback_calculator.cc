// PreviousLoopbackCalculator: for every MAIN packet, sends on PREV_LOOP the
// LOOP packet of the previous MAIN timestamp, at the current MAIN timestamp.
// The first MAIN packet, and any whose previous LOOP timestamp passed without
// a packet, only move PREV_LOOP's bound. LOOP is normally a back edge.
#include <deque>
#include <utility>

#include "deps/mediapipe/framework/calculator_framework.h"

namespace mediapipe {

class PreviousLoopbackCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Tag("MAIN").SetAny();
    cc->Inputs().Tag("LOOP").SetAny();
    cc->Outputs().Tag("PREV_LOOP").SetSameAs(&cc->Inputs().Tag("LOOP"));
    RET_CHECK(cc->Inputs().HasTag("MAIN") && cc->Inputs().HasTag("LOOP") && cc->Outputs().HasTag("PREV_LOOP"))
        << "PreviousLoopbackCalculator needs MAIN, LOOP and PREV_LOOP";
    cc->SetInputStreamHandler("ImmediateInputStreamHandler");
    cc->SetProcessTimestampBounds(true);
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    const InputStreamShard& main = cc->Inputs().Tag("MAIN");
    const InputStreamShard& loop = cc->Inputs().Tag("LOOP");
    if (!main.IsEmpty()) {
      pending_.push_back({main.Value().Timestamp(), previous_main_});
      previous_main_ = main.Value().Timestamp();
    }
    if (!loop.IsEmpty()) loop_packets_.push_back(loop.Value());
    Timestamp loop_at = loop.Value().Timestamp();
    if (loop_at > loop_settled_ && loop_at != Timestamp::Unset()) loop_settled_ = loop_at;

    OutputStreamShard& out = cc->Outputs().Tag("PREV_LOOP");
    while (!pending_.empty()) {
      auto [t, previous] = pending_.front();
      if (previous != Timestamp::Unstarted()) {
        if (loop_settled_ < previous) break;  // the loop has not answered yet
        while (!loop_packets_.empty() && loop_packets_.front().Timestamp() < previous) loop_packets_.pop_front();
        if (!loop_packets_.empty() && loop_packets_.front().Timestamp() == previous) {
          out.AddPacket(loop_packets_.front().At(t));
          loop_packets_.pop_front();
        }
      }
      out.SetNextTimestampBound(t.NextAllowedInStream());
      pending_.pop_front();
    }
    return absl::OkStatus();
  }

 private:
  Timestamp previous_main_ = Timestamp::Unstarted();
  Timestamp loop_settled_ = Timestamp::Unstarted();
  std::deque<std::pair<Timestamp, Timestamp>> pending_;  // MAIN timestamp, previous MAIN timestamp
  std::deque<Packet> loop_packets_;
};
REGISTER_CALCULATOR(PreviousLoopbackCalculator);

}  // namespace mediapipe
