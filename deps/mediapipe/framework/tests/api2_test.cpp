// The typed node API: ports, contracts and sending.
#include "deps/mediapipe/framework/api2/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/tests/test_calculators.h"

namespace mediapipe {
namespace api2 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// CLOCK drives; optional SCALE multiplies; data inputs are summed; the OUT
// value is sent as a value, LABEL as a unique_ptr, RAW as a packet.
class TypedNode : public Node {
 public:
  static constexpr Input<AnyType> clock{"CLOCK"};
  static constexpr Input<int>::Optional scale{"SCALE"};
  static constexpr Input<int>::Multiple data{"DATA"};
  static constexpr SideInput<std::string>::Optional prefix{"PREFIX"};
  static constexpr Output<int> out{"OUT"};
  static constexpr Output<std::string>::Optional label{"LABEL"};
  static constexpr Output<AnyType>::Optional raw{"RAW"};
  MEDIAPIPE_NODE_CONTRACT(clock, scale, data, prefix, out, label, raw);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    // RET_CHECK puts the source text of its condition into the error, and the contract cases below
    // match on that text, so rewording this condition breaks them.
    RET_CHECK(clock(cc).IsConnected());
    RET_CHECK(out(cc).IsConnected());
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    // Without a CLOCK packet nothing is sent, even if DATA has packets at this timestamp.
    if (clock(cc).IsEmpty()) return absl::OkStatus();
    int sum = 0;
    for (const auto& d : data(cc)) {
      // A DATA stream with no packet at this timestamp adds nothing to the sum.
      if (!d.IsEmpty()) sum += *d;
    }
    // Connection is tested before emptiness, since SCALE may be missing from the node altogether.
    // In either case the sum stays unscaled.
    if (scale(cc).IsConnected() && !scale(cc).IsEmpty()) sum *= scale(cc).Get();
    out(cc).Send(sum);
    std::string p = prefix(cc).IsConnected() ? prefix(cc).Get() : "";
    // LABEL and RAW are sent without asking whether they are connected; OptionalPortsMayBeLeftOut
    // runs the node with neither and expects success.
    label(cc).Send(std::make_unique<std::string>(p + std::to_string(data(cc).Count())));
    raw(cc).Send(clock(cc).packet());
    return absl::OkStatus();
  }
};
MEDIAPIPE_REGISTER_NODE(TypedNode);

// Registered with the classic macro; uses OneOf and Arbitrary timestamps.
class OneOfNode : public Node {
 public:
  static constexpr Input<OneOf<int, std::string>> in{"IN"};
  static constexpr Output<std::string> out{"OUT"};
  // Arbitrary goes with the shifted timestamps that Process sends, which differ from the input's.
  MEDIAPIPE_NODE_CONTRACT(in, out, TimestampChange::Arbitrary(), StreamHandler("ImmediateInputStreamHandler"));
  absl::Status Process(CalculatorContext* cc) override {
    // The payload type has to be asked for first, as the stream may carry either type from one
    // packet to the next.
    std::string s = in(cc).Has<int>() ? "int " + std::to_string(in(cc).Get<int>()) : "string " + in(cc).Get<std::string>();
    out(cc).Send(s, cc->InputTimestamp() + 100);
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(OneOfNode);

TEST(Api2Test, PortsReadAndSendAllKinds) {
  CalculatorRunner runner(R"pb(
    calculator: "TypedNode"
    input_stream: "CLOCK:clock"
    input_stream: "SCALE:scale"
    input_stream: "DATA:0:a"
    input_stream: "DATA:1:b"
    input_side_packet: "PREFIX:prefix"
    output_stream: "OUT:out"
    output_stream: "LABEL:label"
    output_stream: "RAW:raw"
  )pb");
  ASSERT_TRUE(runner.InitStatus().ok());
  // The stream packets share timestamp 10, so one Process call sees them together and each output
  // holds a single packet.
  runner.MutableInputs()->Tag("CLOCK").packets.push_back(MakePacket<float>(1.5f).At(Timestamp(10)));
  runner.MutableInputs()->Tag("SCALE").packets.push_back(MakePacket<int>(3).At(Timestamp(10)));
  runner.MutableInputs()->Get("DATA", 0).packets.push_back(MakePacket<int>(2).At(Timestamp(10)));
  runner.MutableInputs()->Get("DATA", 1).packets.push_back(MakePacket<int>(5).At(Timestamp(10)));
  runner.MutableSidePackets()->Tag("PREFIX") = MakePacket<std::string>("n=");
  ASSERT_TRUE(runner.Run().ok());
  // (2 + 5) * 3 = 21: the scale applies to the sum of both DATA streams.
  EXPECT_THAT(test::Values<int>(runner.Outputs().Tag("OUT").packets), ElementsAre(21));
  EXPECT_THAT(test::Values<std::string>(runner.Outputs().Tag("LABEL").packets), ElementsAre("n=2"));
  EXPECT_THAT(test::Values<float>(runner.Outputs().Tag("RAW").packets), ElementsAre(1.5f));
  EXPECT_THAT(test::Timestamps(runner.Outputs().Tag("OUT").packets), ElementsAre(10));
}

TEST(Api2Test, OptionalPortsMayBeLeftOut) {
  // "DATA:a" has no index and so takes index 0 of the repeated port. CLOCK carries an int here and
  // a float in the test above, which its AnyType port allows.
  CalculatorRunner runner(R"pb(
    calculator: "TypedNode" input_stream: "CLOCK:clock" input_stream: "DATA:a" output_stream: "OUT:out"
  )pb");
  runner.MutableInputs()->Tag("CLOCK").packets.push_back(MakePacket<int>(0).At(Timestamp(1)));
  runner.MutableInputs()->Tag("DATA").packets.push_back(MakePacket<int>(4).At(Timestamp(1)));
  ASSERT_TRUE(runner.Run().ok());
  EXPECT_THAT(test::Values<int>(runner.Outputs().Tag("OUT").packets), ElementsAre(4));
}

// One faulty node configuration and a piece of the error text it must produce; `name` becomes the
// suffix of the test's name.
struct ContractCase {
  const char* name;
  const char* node;
  const char* message;
};
class Api2ContractTest : public ::testing::TestWithParam<ContractCase> {};

TEST_P(Api2ContractTest, ContractFailuresNameTheCondition) {
  // The faulty configuration does not stop the construction of the runner; the error is read from
  // Run.
  CalculatorRunner runner(GetParam().node);
  absl::Status s = runner.Run();
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), HasSubstr(GetParam().message));
}

// The first two cases use the same node, with CLOCK missing, and look at different parts of one
// message: the condition and the file. The file case depends on the path handed to the compiler,
// since the text comes from __FILE__. The other two leave out a required output and add an input
// that the contract does not name.
INSTANTIATE_TEST_SUITE_P(
    Cases, Api2ContractTest,
    ::testing::Values(ContractCase{"RetCheckText", R"pb(calculator: "TypedNode" output_stream: "OUT:out")pb",
                                   "clock(cc).IsConnected()"},
                      ContractCase{"RetCheckFile", R"pb(calculator: "TypedNode" output_stream: "OUT:out")pb",
                                   "RET_CHECK failure (deps/mediapipe/framework/tests/api2_test.cpp:"},
                      ContractCase{"RequiredPortMissing", R"pb(calculator: "OneOfNode" input_stream: "IN:in")pb",
                                   "Required output stream \"OUT\" is not connected"},
                      ContractCase{"UndeclaredPort",
                                   R"pb(calculator: "OneOfNode" input_stream: "IN:in" input_stream: "EXTRA:x" output_stream: "OUT:o")pb",
                                   "is not declared"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Api2Test, OneOfAndArbitraryTimestamps) {
  CalculatorRunner runner(R"pb(calculator: "OneOfNode" input_stream: "IN:in" output_stream: "OUT:out")pb");
  runner.MutableInputs()->Tag("IN").packets.push_back(MakePacket<int>(7).At(Timestamp(1)));
  runner.MutableInputs()->Tag("IN").packets.push_back(MakePacket<std::string>("x").At(Timestamp(2)));
  ASSERT_TRUE(runner.Run().ok());
  EXPECT_THAT(test::Values<std::string>(runner.Outputs().Tag("OUT").packets), ElementsAre("int 7", "string x"));
  // OneOfNode adds 100 to each input timestamp, so 1 and 2 become 101 and 102.
  EXPECT_THAT(test::Timestamps(runner.Outputs().Tag("OUT").packets), ElementsAre(101, 102));
}

TEST(Api2Test, TypedPacketsWrapUntypedOnes) {
  Packet<int> p = MakePacket<int>(3);
  EXPECT_EQ(*p, 3);
  // At gives a second packet with its own timestamp, while the payload stays shared with p rather
  // than being copied.
  Packet<int> q = p.At(Timestamp(5));
  EXPECT_EQ(q.Timestamp(), Timestamp(5));
  EXPECT_TRUE(q.SharesPayloadWith(p));
  // Dropping the static type keeps the payload: it can be read with an explicit type or through a
  // typed packet again.
  Packet<AnyType> any = q;
  EXPECT_EQ(any.Get<int>(), 3);
  EXPECT_EQ(any.As<int>().Get(), 3);
  // The packet takes over the string from the unique_ptr, and the untyped result converts to a
  // typed packet.
  Packet<std::string> adopted = PacketAdopting(std::make_unique<std::string>("own"));
  EXPECT_EQ(adopted.Get(), "own");
}

}  // namespace
}  // namespace api2
}  // namespace mediapipe
