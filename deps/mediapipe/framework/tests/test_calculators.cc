/*
 * Supplies small calculators with easily predicted results for tests to name in graph text, plus a
 * counter of Open calls. A contract declares the port types, Open reads options or side packets
 * that stay fixed for the run, and Process turns the current inputs into output. Registration
 * happens during static initialization, so linking this code is enough for a graph to find the
 * classes by name.
 */
#include "deps/mediapipe/framework/tests/test_calculators.h"

#include <map>
#include <mutex>

#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/tests/test_options.pb.h"

namespace mediapipe::test {

// The lock covers only the lookup or insertion in the map; the counter is atomic, so callers may
// change it after the lock is released. The returned reference stays valid because std::map does
// not move its elements when others are inserted. A name not seen before starts at 0.
std::atomic<int>& OpenCount(const std::string& calculator) {
  static std::mutex mu;
  static std::map<std::string, std::atomic<int>> counts;
  std::lock_guard<std::mutex> lock(mu);
  return counts[calculator];
}

// Adds the `value` option to every int packet.
class AddOptionCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).Set<int>();
    cc->Outputs().Index(0).Set<int>();
    // Offset 0 promises that output for an input timestamp comes at that same timestamp. When the
    // input bound advances without a packet, the output bound can follow, and downstream nodes
    // need not wait.
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    value_ = cc->Options<TestCalculatorOptions>().value();
    // The key is the node's name rather than the class name, so differently named nodes of this
    // class are counted apart.
    OpenCount(cc->NodeName())++;
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // MakePacket leaves the timestamp unset, so At has to supply the input's timestamp before the
    // packet can enter a stream.
    cc->Outputs().Index(0).AddPacket(
        MakePacket<int>(cc->Inputs().Index(0).Get<int>() + value_).At(cc->InputTimestamp()));
    return absl::OkStatus();
  }

 private:
  int value_ = 0;
};
REGISTER_CALCULATOR(AddOptionCalculator);

// Fails Process when it sees the int `value` option (default 7).
class FailOnValueCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).Set<int>();
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    int v = cc->Inputs().Index(0).Get<int>();
    // The check precedes the output, so the refused value does not go downstream. With the default
    // 7, inputs 5, 6 and 7 give 5 and 6, followed by the error "value 7 is refused".
    if (v == cc->Options<TestCalculatorOptions>().value()) {
      return absl::InvalidArgumentError("value " + std::to_string(v) + " is refused");
    }
    // Value() is the whole packet, timestamp included, so no At is needed here.
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(FailOnValueCalculator);

// Sums all inputs present at a timestamp; any number of untagged int inputs.
class SumCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    // The loop covers whatever number of inputs the node lists in the graph text.
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) cc->Inputs().Get(id).Set<int>();
    cc->Outputs().Index(0).Set<int>();
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    int sum = 0;
    for (const InputStreamShard& in : cc->Inputs()) {
      // A call may come with a packet on only some of the inputs. An empty one has no int to read
      // and adds nothing, so 1002 beside an empty input gives 1002.
      if (!in.IsEmpty()) sum += in.Get<int>();
    }
    cc->Outputs().Index(0).AddPacket(MakePacket<int>(sum).At(cc->InputTimestamp()));
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(SumCalculator);

// Emits COUNT ints 0..n-1 at timestamps 0..n-1 (n from the side packet N),
// then stops.
class CountingSourceCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->InputSidePackets().Tag("N").Set<int>();
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    n_ = cc->InputSidePackets().Tag("N").Get<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // Having no input streams makes this node a source, which is called repeatedly until it
    // returns the stop status. Testing before emitting means that n = 0 gives no packets; with n =
    // 3, three calls emit 0, 1 and 2 and the fourth stops.
    if (i_ >= n_) return tool::StatusStop();
    cc->Outputs().Index(0).AddPacket(MakePacket<int>(i_).At(Timestamp(i_)));
    ++i_;
    return absl::OkStatus();
  }

 private:
  int n_ = 0;
  int i_ = 0;
};
REGISTER_CALCULATOR(CountingSourceCalculator);

// Produces the output side packet OUT = IN side packet * 2 in Open.
class DoubleSidePacketCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->InputSidePackets().Tag("IN").Set<int>();
    cc->OutputSidePackets().Tag("OUT").Set<int>();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    cc->OutputSidePackets().Tag("OUT").Set(MakePacket<int>(cc->InputSidePackets().Tag("IN").Get<int>() * 2));
    return absl::OkStatus();
  }
  // The work is complete after Open, so this only reports success.
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(DoubleSidePacketCalculator);

// Adds side packet OFFSET to each input int.
class AddSidePacketCalculator : public api2::Node {
 public:
  static constexpr api2::Input<int> kIn{"IN"};
  static constexpr api2::SideInput<int> kOffset{"OFFSET"};
  static constexpr api2::Output<int> kOut{"OUT"};
  // The contract is generated from this list, so a new port has to be added here as well as
  // declared above.
  MEDIAPIPE_NODE_CONTRACT(kIn, kOffset, kOut);
  absl::Status Process(CalculatorContext* cc) override {
    // Send without a timestamp uses that of the current input. An input of 5 with an offset of 10
    // gives 15.
    kOut(cc).Send(*kIn(cc) + *kOffset(cc));
    return absl::OkStatus();
  }
};
MEDIAPIPE_REGISTER_NODE(AddSidePacketCalculator);

// Forwards only even ints; odd ones only move the bound (offset 0).
class EvenFilterCalculator : public api2::Node {
 public:
  static constexpr api2::Input<int> kIn{""};
  static constexpr api2::Output<int> kOut{""};
  MEDIAPIPE_NODE_CONTRACT(kIn, kOut);
  absl::Status Process(CalculatorContext* cc) override {
    // Comparing with 0 also works for negative ints, as -3 % 2 is -1. Sending the packet itself
    // keeps its timestamp.
    if (*kIn(cc) % 2 == 0) kOut(cc).Send(kIn(cc).packet());
    return absl::OkStatus();
  }
};
MEDIAPIPE_REGISTER_NODE(EvenFilterCalculator);

// Records the order of calls: "A@t" / "B@t" for each input present.
class RecordingCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    // Only timestamps are read from the inputs, so any payload type is accepted.
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) cc->Inputs().Get(id).SetAny();
    cc->Outputs().Index(0).Set<std::string>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    std::string s;
    for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId(); ++id) {
      if (cc->Inputs().Get(id).IsEmpty()) continue;
      auto [tag, index] = cc->Inputs().TagMap()->TagAndIndexFromId(id);
      if (!s.empty()) s += "+";
      // With packets at timestamp 5 on both A and B, the text becomes "A@5+B@5".
      s += tag + "@" + std::to_string(cc->Inputs().Get(id).Value().Timestamp().Value());
    }
    // A call without a packet on any input reports only that the bound has moved, so the timestamp
    // of the call is recorded.
    if (s.empty()) s = "bound@" + std::to_string(cc->InputTimestamp().Value());
    // Outputs are numbered 1, 2, 3 and so on instead of reusing the input timestamp. This keeps
    // the output stream strictly increasing even if the timestamps of successive calls repeat or
    // go back.
    cc->Outputs().Index(0).AddPacket(MakePacket<std::string>(s).At(Timestamp(++count_)));
    return absl::OkStatus();
  }

 private:
  int64_t count_ = 0;
};
REGISTER_CALCULATOR(RecordingCalculator);

}  // namespace mediapipe::test
