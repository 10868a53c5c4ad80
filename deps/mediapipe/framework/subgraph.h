// Subgraphs: a node whose calculator names a registered subgraph is replaced,
// when the graph is initialised, by the nodes of the subgraph's configuration.
// Its streams and side packets are bound to the subgraph's declared ones by
// tag and index (untagged ones by position); everything internal is renamed
// with a prefix made from the node's name.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_SUBGRAPH_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_SUBGRAPH_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "deps/mediapipe/framework/calculator.pb.h"
#include "deps/mediapipe/framework/calculator_registry.h"
#include "deps/mediapipe/framework/tool/options_map.h"

namespace mediapipe {

// The subgraph node as it appears in the enclosing graph.
using SubgraphOptions = CalculatorGraphConfig::Node;

class Subgraph {
 public:
  virtual ~Subgraph() = default;
  // The configuration that replaces `options` (the node). Called once per
  // expansion, on a fresh object.
  virtual absl::StatusOr<CalculatorGraphConfig> GetConfig(const SubgraphOptions& options) = 0;

  // Typed options of the subgraph node.
  template <class T>
  static T GetOptions(const SubgraphOptions& options) {
    tool::OptionsMap map(std::make_shared<SubgraphOptions>(options));
    return map.Get<T>();
  }
};

// A subgraph given by a fixed configuration.
class ProtoSubgraph : public Subgraph {
 public:
  explicit ProtoSubgraph(CalculatorGraphConfig config) : config_(std::move(config)) {}
  absl::StatusOr<CalculatorGraphConfig> GetConfig(const SubgraphOptions&) override { return config_; }

 private:
  CalculatorGraphConfig config_;
};

namespace internal {

class SubgraphRegistry {
 public:
  using Factory = std::function<std::unique_ptr<Subgraph>()>;
  static void Register(const std::string& name, Factory factory);
  static bool IsRegistered(const std::string& name);
  static std::unique_ptr<Subgraph> Create(const std::string& name);
};

struct SubgraphRegistration {
  SubgraphRegistration(const char* name, SubgraphRegistry::Factory factory) {
    SubgraphRegistry::Register(UnqualifiedName(name), std::move(factory));
  }
};

}  // namespace internal

// Registers `config` as a subgraph under its `type`. Fails when `type` is empty.
absl::Status RegisterGraphConfig(const CalculatorGraphConfig& config);
// The same for a configuration in protobuf binary form.
absl::Status RegisterSerializedGraphConfig(std::string_view serialized);

}  // namespace mediapipe

#define REGISTER_MEDIAPIPE_GRAPH(name)                                            \
  [[maybe_unused]] static const ::mediapipe::internal::SubgraphRegistration      \
      MP_REGISTRY_CONCAT(mp_subgraph_registration_, __COUNTER__)(#name, [] {      \
        return std::unique_ptr<::mediapipe::Subgraph>(new name());                \
      })

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_SUBGRAPH_H_
