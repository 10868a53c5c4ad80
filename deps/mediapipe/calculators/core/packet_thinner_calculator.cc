// PacketThinnerCalculator: lets through at most one packet per `period`
// microseconds (see the options for the two ways of counting periods).
#include "deps/mediapipe/calculators/core/packet_thinner_calculator.pb.h"
#include "deps/mediapipe/framework/calculator_framework.h"

namespace mediapipe {

// Decides packet by packet what one stream may pass on, remembering only what the last packet sent
// implies for the next. Open checks and copies the options; Process then applies the optional time
// range and after it one of two spacing rules. Dropped packets leave the state untouched.
class PacketThinnerCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    RET_CHECK_EQ(cc->Inputs().NumEntries(), 1) << "PacketThinnerCalculator takes one input";
    RET_CHECK_EQ(cc->Outputs().NumEntries(), 1) << "PacketThinnerCalculator has one output";
    cc->Inputs().Get(CollectionItemId(0)).SetAny();
    cc->Outputs().Get(CollectionItemId(0)).SetSameAs(&cc->Inputs().Get(CollectionItemId(0)));
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    const auto& options = cc->Options<PacketThinnerCalculatorOptions>();
    // Process divides by the period in SYNC mode, so zero has to be stopped here.
    RET_CHECK_GT(options.period(), 0) << "period must be positive";
    options_ = options;
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    const Packet& p = cc->Inputs().Get(CollectionItemId(0)).Value();
    if (p.IsEmpty()) return absl::OkStatus();
    const int64_t t = p.Timestamp().Value();
    if (options_.has_start_time() && t < options_.start_time()) return absl::OkStatus();
    // The range is half-open: a packet at start_time may pass, one at end_time may not.
    if (options_.has_end_time() && t >= options_.end_time()) return absl::OkStatus();
    bool pass;
    if (options_.thinner_type() == PacketThinnerCalculatorOptions::SYNC) {
      // Windows are fixed: with start 0 and period 10, both 12 and 18 give window 1, so only 12
      // passes.
      int64_t window = (t - options_.start_time()) / options_.period();
      pass = !has_last_ || window != last_window_;
      if (pass) last_window_ = window;
    } else {
      // Spacing runs from the last packet sent: after 12 with period 10, the next may come at 22.
      pass = !has_last_ || t >= next_allowed_;
      if (pass) next_allowed_ = t + options_.period();
    }
    if (pass) {
      has_last_ = true;
      cc->Outputs().Get(CollectionItemId(0)).AddPacket(p);
    }
    return absl::OkStatus();
  }

 private:
  PacketThinnerCalculatorOptions options_;
  bool has_last_ = false;
  int64_t next_allowed_ = 0;
  int64_t last_window_ = 0;
};
REGISTER_CALCULATOR(PacketThinnerCalculator);

}  // namespace mediapipe
