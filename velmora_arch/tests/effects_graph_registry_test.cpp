// Every calculator that the embedded graphs name is registered in the program
// that links the graph with its calculators (the processor's set): the nodes
// of the main graph and, through the subgraph registry, of every subgraph it
// expands into, switch containers and the nodes they hold included.
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deps/mediapipe/framework/calculator.pb.h"
#include "deps/mediapipe/framework/calculator_registry.h"
#include "deps/mediapipe/framework/port/parse_text_proto.h"
#include "deps/mediapipe/framework/subgraph.h"
#include "velmora_arch/effects_graph.h"

namespace effects_graph_registry_test {
namespace {

using mediapipe::CalculatorGraphConfig;
using mediapipe::internal::CalculatorRegistry;
using mediapipe::internal::SubgraphRegistry;

// The names a graph refers to, by where they were found ("graph/calculator"
// for each node), and those that resolve to neither registry.
struct Walk {
  std::set<std::string> names;
  std::vector<std::string> unregistered;
};

// Visits every node of `config` (named `where` in messages); a node naming a
// subgraph is expanded as graph initialisation would, with the node as its
// options, and its nodes are visited in turn.
void walk(const CalculatorGraphConfig& config, const std::string& where, int depth, Walk* out) {
  ASSERT_LT(depth, 8) << "subgraphs nest too deep at " << where;
  for (const auto& node : config.node()) {
    const std::string& name = node.calculator();
    out->names.insert(name);
    if (CalculatorRegistry::IsRegistered(name)) continue;
    if (!SubgraphRegistry::IsRegistered(name)) {
      out->unregistered.push_back(where + "/" + name);
      continue;
    }
    auto expanded = SubgraphRegistry::Create(name)->GetConfig(node);
    ASSERT_TRUE(expanded.ok()) << where << "/" << name << ": " << expanded.status();
    walk(*expanded, where + "/" + name, depth + 1, out);
  }
}

TEST(EffectsGraphRegistryTest, EveryCalculatorTheGraphsNameIsRegistered) {
  CalculatorGraphConfig main_graph;
  ASSERT_TRUE(mediapipe::ParseTextProto(std::string(velmora::effects_graph_text()), &main_graph));
  Walk found;
  walk(main_graph, "main", 0, &found);

  EXPECT_THAT(found.unregistered, ::testing::IsEmpty());
  // The walk reached every subgraph and went inside the switch containers.
  EXPECT_THAT(found.names, ::testing::IsSupersetOf({"EffectsStreamSubgraph", "VelmoraBusinessLogicSubgraph",
                                                    "VelmoraCompositorSubgraph", "VelmoraInferenceSubgraph",
                                                    "SwitchContainer", "ZRKInference",
                                                    "VelmoraEffectsCompositorCalculator", "VpCompositorCalculator"}));

  // A name off by one letter is reported, with where it was found.
  CalculatorGraphConfig misspelt;
  ASSERT_TRUE(mediapipe::ParseTextProto(std::string(R"pb(node { calculator: "SkipDurationCalc" })pb"), &misspelt));
  Walk wrong;
  walk(misspelt, "test", 0, &wrong);
  EXPECT_THAT(wrong.unregistered, ::testing::ElementsAre("test/SkipDurationCalc"));
}

}  // namespace
}  // namespace effects_graph_registry_test
