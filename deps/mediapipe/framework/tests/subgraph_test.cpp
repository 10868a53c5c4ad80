// Subgraph expansion: registered classes, text and binary configurations.
#include "deps/mediapipe/framework/subgraph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/tests/test_calculators.h"

namespace mediapipe {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// OUT = IN + 1 + 1000, through two inner nodes; untagged SIDE is unused.
class AddTwiceSubgraph : public Subgraph {
 public:
  // IN and OUT are the ports a using node binds to, while x, y and z are names private to this
  // configuration. The first inner node is unnamed and the second is named, so expansion has to
  // prefix an inner stream name as well as an inner node name.
  absl::StatusOr<CalculatorGraphConfig> GetConfig(const SubgraphOptions&) override {
    return test::ParseGraph(R"pb(
      input_stream: "IN:x"
      output_stream: "OUT:z"
      node {
        calculator: "AddOptionCalculator"
        input_stream: "x"
        output_stream: "y"
        options { [mediapipe.TestCalculatorOptions.ext] { value: 1 } }
      }
      node {
        name: "second"
        calculator: "AddOptionCalculator"
        input_stream: "y"
        output_stream: "z"
        options { [mediapipe.TestCalculatorOptions.ext] { value: 1000 } }
      }
    )pb");
  }
};
REGISTER_MEDIAPIPE_GRAPH(AddTwiceSubgraph);

// Nests AddTwiceSubgraph and binds untagged streams by position.
class NestedSubgraph : public Subgraph {
 public:
  // The ports have no tags, so the using node's first input becomes first and its next one becomes
  // second. Only first passes through AddTwiceSubgraph, which makes sum = first + 1001 + second.
  // One inner node is itself a subgraph, so expansion has to continue until only calculators
  // remain.
  absl::StatusOr<CalculatorGraphConfig> GetConfig(const SubgraphOptions&) override {
    return test::ParseGraph(R"pb(
      input_stream: "first"
      input_stream: "second"
      output_stream: "sum"
      node { calculator: "AddTwiceSubgraph" input_stream: "IN:first" output_stream: "OUT:inner" }
      node { calculator: "SumCalculator" input_stream: "inner" input_stream: "second" output_stream: "sum" }
    )pb");
  }
};
REGISTER_MEDIAPIPE_GRAPH(NestedSubgraph);

// Parses its configuration from protobuf binary form on every call.
class BinarySubgraph : public Subgraph {
 public:
  // One string is shared by all instances of the class and is created on first use. A test must
  // fill it before it initializes a graph with a BinarySubgraph node, and whatever it leaves here
  // is still present for later tests in the same process.
  static std::string& Bytes() {
    static std::string bytes;
    return bytes;
  }
  absl::StatusOr<CalculatorGraphConfig> GetConfig(const SubgraphOptions&) override {
    CalculatorGraphConfig config;
    // A parse failure becomes an error status, and a test matches this text, so the wording must
    // stay in step with it.
    if (!config.ParseFromString(Bytes())) return absl::InternalError("Could not parse subgraph.");
    return config;
  }
};
REGISTER_MEDIAPIPE_GRAPH(BinarySubgraph);

TEST(SubgraphTest, RegisteredSubgraphExpandsWithPrefixedNames) {
  GraphRunner runner(R"pb(
    input_stream: "in"
    output_stream: "out"
    node { name: "adder" calculator: "AddTwiceSubgraph" input_stream: "IN:in" output_stream: "OUT:out" }
  )pb");
  ASSERT_TRUE(runner.Run({{"in", {MakePacket<int>(5).At(Timestamp(1))}}}).ok());
  EXPECT_THAT(test::Values<int>(runner.Output("out").packets), ElementsAre(1006));
  // Config() returns the graph after expansion, where the single adder node has become two. Names
  // bound to a port take the outer stream name, so x becomes in and z becomes out; the unbound y
  // and the node name second get the prefix adder__ instead.
  const CalculatorGraphConfig& expanded = runner.graph()->Config();
  ASSERT_EQ(expanded.node_size(), 2);
  EXPECT_EQ(expanded.node(0).input_stream(0), "in");
  EXPECT_EQ(expanded.node(0).output_stream(0), "adder__y");
  EXPECT_EQ(expanded.node(1).name(), "adder__second");
  EXPECT_EQ(expanded.node(1).output_stream(0), "out");
}

TEST(SubgraphTest, NestedSubgraphsAndPositionalBinding) {
  GraphRunner runner(R"pb(
    input_stream: "a"
    input_stream: "b"
    output_stream: "s"
    node { calculator: "NestedSubgraph" input_stream: "a" input_stream: "b" output_stream: "s" }
  )pb");
  // The value 1 on a becomes 2 and then 1002 inside the nested subgraph, and adding 10 from b
  // gives 1012. Both packets carry timestamp 1 so that SumCalculator sees them in the same call.
  ASSERT_TRUE(runner.Run({{"a", {MakePacket<int>(1).At(Timestamp(1))}}, {"b", {MakePacket<int>(10).At(Timestamp(1))}}}).ok());
  EXPECT_THAT(test::Values<int>(runner.Output("s").packets), ElementsAre(1012));
}

TEST(SubgraphTest, BinaryConfigurationParsedOnEveryExpansion) {
  CalculatorGraphConfig inner = test::ParseGraph(R"pb(
    input_stream: "IN:x"
    output_stream: "OUT:y"
    node { calculator: "PassThroughCalculator" input_stream: "x" output_stream: "y" }
  )pb");
  // The bytes must be stored before the graph is built, because GetConfig reads them during
  // expansion. Both nodes below then expand from the same bytes, chained through mid, and the 3
  // comes out unchanged.
  ASSERT_TRUE(inner.SerializeToString(&BinarySubgraph::Bytes()));
  GraphRunner runner(R"pb(
    input_stream: "in"
    output_stream: "out"
    node { name: "one" calculator: "BinarySubgraph" input_stream: "IN:in" output_stream: "OUT:mid" }
    node { name: "two" calculator: "BinarySubgraph" input_stream: "IN:mid" output_stream: "OUT:out" }
  )pb");
  ASSERT_TRUE(runner.Run({{"in", {MakePacket<int>(3).At(Timestamp(2))}}}).ok());
  EXPECT_THAT(test::Values<int>(runner.Output("out").packets), ElementsAre(3));

  // Changing the bytes after a successful run shows that the next expansion parses them again
  // instead of reusing an earlier result. The error comes back from Initialize, so no run is
  // needed to see it.
  BinarySubgraph::Bytes() = "\xff\xff not a config";
  CalculatorGraph graph;
  absl::Status s = graph.Initialize(test::ParseGraph(R"pb(
    input_stream: "in"
    node { calculator: "BinarySubgraph" input_stream: "IN:in" output_stream: "OUT:out" }
  )pb"));
  EXPECT_THAT(std::string(s.message()), HasSubstr("Could not parse subgraph."));
}

TEST(SubgraphTest, RegisteredGraphConfigByType) {
  CalculatorGraphConfig config = test::ParseGraph(R"pb(
    type: "SerializedPassThrough"
    input_stream: "IN:x"
    output_stream: "OUT:y"
    node { calculator: "PassThroughCalculator" input_stream: "x" output_stream: "y" }
  )pb");
  // The type field supplies the name under which the configuration is registered, so the node
  // below can use it as a calculator without a C++ subgraph class. Malformed bytes are reported
  // through the returned status.
  ASSERT_TRUE(RegisterSerializedGraphConfig(config.SerializeAsString()).ok());
  EXPECT_FALSE(RegisterSerializedGraphConfig("\xff garbage").ok());
  GraphRunner runner(R"pb(
    input_stream: "in"
    output_stream: "out"
    node { calculator: "SerializedPassThrough" input_stream: "IN:in" output_stream: "OUT:out" }
  )pb");
  ASSERT_TRUE(runner.Run({{"in", {MakePacket<int>(9).At(Timestamp(1))}}}).ok());
  EXPECT_THAT(test::Values<int>(runner.Output("out").packets), ElementsAre(9));
}

// Binding a tag that the subgraph does not declare fails in Initialize. The message gives the port
// as tag and index, and a tag written without an index counts as index 0, hence NOPE:0.
TEST(SubgraphTest, UnknownPortOfSubgraphFails) {
  CalculatorGraph graph;
  absl::Status s = graph.Initialize(test::ParseGraph(R"pb(
    input_stream: "in"
    node { calculator: "AddTwiceSubgraph" input_stream: "NOPE:in" output_stream: "OUT:out" }
  )pb"));
  EXPECT_THAT(std::string(s.message()), HasSubstr("has no input stream \"NOPE:0\""));
}

// The loop stream is made from the output of the node that consumes it, so the graph has a cycle,
// and the second input is marked as the back edge that closes it.
TEST(SubgraphTest, BackEdgeOnSubgraphNodeReachesInnerConsumer) {
  GraphRunner runner(R"pb(
    input_stream: "in"
    output_stream: "out"
    node {
      calculator: "NestedSubgraph"
      input_stream: "in"
      input_stream: "loop"
      output_stream: "out"
      input_stream_info { tag_index: "1" back_edge: true }
    }
    node { calculator: "PassThroughCalculator" input_stream: "out" output_stream: "loop" }
  )pb");
  ASSERT_TRUE(runner.StartRun().ok());
  const CalculatorGraphConfig& expanded = runner.graph()->Config();
  bool found = false;
  // The mark was put on the outer node, which no longer exists after expansion, so it has to be
  // carried over to the inner node that reads second. Searching all nodes is enough because the
  // graph text sets no other back edge.
  for (const auto& n : expanded.node()) {
    for (const auto& info : n.input_stream_info()) found |= info.back_edge();
  }
  EXPECT_TRUE(found);
  ASSERT_TRUE(runner.AddPacket("in", MakePacket<int>(1).At(Timestamp(1))).ok());
  ASSERT_TRUE(runner.Finish().ok());
  // The result is 1 + 1 + 1000 with nothing added from loop, since the loop packet is itself made
  // from this output.
  EXPECT_THAT(test::Values<int>(runner.Output("out").packets), ElementsAre(1002));
}

}  // namespace
}  // namespace mediapipe
