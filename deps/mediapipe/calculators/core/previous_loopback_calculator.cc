// PreviousLoopbackCalculator: for every MAIN packet, sends on PREV_LOOP the
// LOOP packet of the previous MAIN timestamp, at the current MAIN timestamp.
// The first MAIN packet, and any whose previous LOOP timestamp passed without
// a packet, only move PREV_LOOP's bound. A MAIN timestamp that passes without
// a packet (an upstream node dropped the frame) moves PREV_LOOP's bound past
// it in its turn, so that nodes joining PREV_LOOP with MAIN's other streams
// are not left waiting for the next MAIN packet. LOOP is normally a back edge.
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
    const Timestamp main_at = main.Value().Timestamp();
    if (!main.IsEmpty()) {
      pending_.push_back({main_at, previous_main_, false});
      previous_main_ = main_at;
      main_seen_ = main_at;
    } else if (main_at.IsRangeValue() && (main_seen_ == Timestamp::Unstarted() || main_at > main_seen_)) {
      pending_.push_back({main_at, Timestamp::Unset(), true});
      main_seen_ = main_at;
    }
    if (!loop.IsEmpty()) loop_packets_.push_back(loop.Value());
    Timestamp loop_at = loop.Value().Timestamp();
    if (loop_at > loop_settled_ && loop_at != Timestamp::Unset()) loop_settled_ = loop_at;

    OutputStreamShard& out = cc->Outputs().Tag("PREV_LOOP");
    while (!pending_.empty()) {
      auto [t, previous, bound_only] = pending_.front();
      if (!bound_only && previous != Timestamp::Unstarted()) {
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
  struct Pending {
    Timestamp main;
    Timestamp previous;  // of the MAIN packet before it
    bool bound_only;     // MAIN settled here without a packet
  };
  Timestamp previous_main_ = Timestamp::Unstarted();
  Timestamp main_seen_ = Timestamp::Unstarted();  // latest MAIN packet or settled bound taken
  Timestamp loop_settled_ = Timestamp::Unstarted();
  std::deque<Pending> pending_;  // in MAIN order
  std::deque<Packet> loop_packets_;
};
REGISTER_CALCULATOR(PreviousLoopbackCalculator);

}  // namespace mediapipe
