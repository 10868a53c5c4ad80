/*
 * Keeps a process-wide table of subgraph factories and rewrites a graph configuration until no
 * node refers to a subgraph. ExpandSubgraphs works in passes: each pass copies ordinary nodes and
 * hands subgraph nodes to ExpandOne, which creates the subgraph, binds its declared names to the
 * node's through BuildMapping and appends the renamed inner nodes. Factories must be registered
 * before the expansion that needs them. The table is guarded by its own mutex, while the expansion
 * works on the caller's configuration without a lock.
 */
#include "deps/mediapipe/framework/subgraph.h"

#include <map>
#include <mutex>
#include <set>

#include "platform/no_destructor.h"
#include "deps/mediapipe/framework/collection.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/framework/port/status_macros.h"
#include "deps/mediapipe/framework/tool/status_util.h"
#include "deps/mediapipe/framework/tool/subgraph_expansion.h"

namespace mediapipe {
namespace internal {
namespace {

struct SubgraphTable {
  std::mutex mu;
  std::map<std::string, SubgraphRegistry::Factory> factories;
};

// The table is built on first use, so registrations made by static initialisers in other source
// files work whatever order those run in.
SubgraphTable& GetSubgraphTable() {
  static parlune::NoDestructor<SubgraphTable> r;  // lives to the end of the process
  return *r;
}

}  // namespace

void SubgraphRegistry::Register(const std::string& name, Factory factory) {
  SubgraphTable& r = GetSubgraphTable();
  std::lock_guard<std::mutex> lock(r.mu);
  // A duplicate name is logged but not refused: the later factory replaces the earlier one.
  if (r.factories.count(name)) LOG(WARNING) << "Subgraph \"" << name << "\" is registered twice";
  r.factories[name] = std::move(factory);
}

bool SubgraphRegistry::IsRegistered(const std::string& name) {
  SubgraphTable& r = GetSubgraphTable();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.factories.count(name) != 0;
}

std::unique_ptr<Subgraph> SubgraphRegistry::Create(const std::string& name) {
  SubgraphTable& r = GetSubgraphTable();
  // The factory is copied under the lock and called after its release. The mutex is not recursive,
  // so a factory that used the registry itself would deadlock if it were called while the lock was
  // held.
  Factory f;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.factories.find(name);
    if (it == r.factories.end()) return nullptr;
    f = it->second;
  }
  return f();
}

}  // namespace internal

absl::Status RegisterGraphConfig(const CalculatorGraphConfig& config) {
  if (config.type().empty()) return absl::InvalidArgumentError("A registered graph configuration needs a type");
  // Copies of the factory share this one configuration; each call gives its ProtoSubgraph a copy
  // of its own.
  auto shared = std::make_shared<CalculatorGraphConfig>(config);
  internal::SubgraphRegistry::Register(config.type(), [shared] {
    return std::unique_ptr<Subgraph>(new ProtoSubgraph(*shared));
  });
  return absl::OkStatus();
}

absl::Status RegisterSerializedGraphConfig(std::string_view serialized) {
  CalculatorGraphConfig config;
  if (!config.ParseFromArray(serialized.data(), static_cast<int>(serialized.size()))) {
    return absl::InvalidArgumentError("Could not parse the serialized graph configuration");
  }
  return RegisterGraphConfig(config);
}

namespace tool {
namespace {

// Maps the subgraph's declared names to the parent node's names, by tag/index.
absl::Status BuildMapping(const google::protobuf::RepeatedPtrField<std::string>& declared,
                          const google::protobuf::RepeatedPtrField<std::string>& bound, const std::string& what,
                          const std::string& subgraph, std::map<std::string, std::string>* mapping) {
  auto d = TagIndexNames(declared);
  if (!d.ok()) return AddStatusPrefix("Subgraph \"" + subgraph + "\": ", d.status());
  auto b = TagIndexNames(bound);
  if (!b.ok()) return b.status();
  std::map<std::pair<std::string, int>, std::string> declared_by_key;
  for (const TagIndexName& e : *d) declared_by_key[{e.tag, e.index}] = e.name;
  for (const TagIndexName& e : *b) {
    // Binding may be partial. A declared entry that the node leaves out gets no mapping, and
    // Rename then treats its name as internal; an entry on the node that the subgraph does not
    // declare is an error.
    auto it = declared_by_key.find({e.tag, e.index});
    if (it == declared_by_key.end()) {
      return absl::InvalidArgumentError("Subgraph \"" + subgraph + "\" has no " + what + " \"" +
                                        TagIndexString(e.tag, e.index) + "\"");
    }
    (*mapping)[it->second] = e.name;
  }
  return absl::OkStatus();
}

// Replaces the name after the last colon and keeps the tag and index. With b mapped to x,
// "DATA:1:b" becomes "DATA:1:x"; unmapped and with prefix "face__", it becomes "DATA:1:face__b".
std::string Rename(const std::string& entry, const std::map<std::string, std::string>& mapping,
                   const std::string& prefix) {
  size_t colon = entry.rfind(':');
  std::string head = colon == std::string::npos ? "" : entry.substr(0, colon + 1);
  std::string name = colon == std::string::npos ? entry : entry.substr(colon + 1);
  auto it = mapping.find(name);
  return head + (it != mapping.end() ? it->second : prefix + name);
}

std::string Lower(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      // An underscore goes in where a capital follows a character that is neither a capital nor an
      // underscore: "FaceMesh" gives "face_mesh", but a run of capitals stays together, so
      // "MyTFNode" gives "my_tfnode".
      if (i > 0 && !out.empty() && out.back() != '_' && !(s[i - 1] >= 'A' && s[i - 1] <= 'Z')) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Appends the inner nodes of one subgraph node to `out`. `node_prefix` goes before node names,
// `prefix` before internal stream and side packet names.
absl::Status ExpandOne(const CalculatorGraphConfig::Node& node, const std::string& node_prefix,
                       const std::string& prefix, std::vector<CalculatorGraphConfig::Node>* out) {
  std::unique_ptr<Subgraph> sub = internal::SubgraphRegistry::Create(node.calculator());
  if (!sub) return absl::NotFoundError("Unable to find subgraph \"" + node.calculator() + "\"");
  absl::StatusOr<CalculatorGraphConfig> config = sub->GetConfig(node);
  if (!config.ok()) {
    return AddStatusPrefix("Subgraph \"" + node.calculator() + "\" failed to give its configuration: ",
                           config.status());
  }
  // Input and output streams share a map because inner nodes refer to both by plain stream name.
  // Side packets have their own, so a stream and a side packet of the same name do not mix.
  std::map<std::string, std::string> streams, side_packets;
  MP_RETURN_IF_ERROR(
      BuildMapping(config->input_stream(), node.input_stream(), "input stream", node.calculator(), &streams));
  MP_RETURN_IF_ERROR(
      BuildMapping(config->output_stream(), node.output_stream(), "output stream", node.calculator(), &streams));
  MP_RETURN_IF_ERROR(BuildMapping(config->input_side_packet(), node.input_side_packet(), "input side packet",
                                  node.calculator(), &side_packets));
  MP_RETURN_IF_ERROR(BuildMapping(config->output_side_packet(), node.output_side_packet(),
                                  "output side packet", node.calculator(), &side_packets));

  // Back edges declared on the subgraph node move to the inner consumers.
  std::set<std::string> back_edge_streams;
  if (node.input_stream_info_size() > 0) {
    auto b = TagIndexNames(node.input_stream());
    if (!b.ok()) return b.status();
    for (const auto& info : node.input_stream_info()) {
      if (!info.back_edge()) continue;
      std::string tag;
      int index = 0;
      MP_RETURN_IF_ERROR(ParseTagIndex(info.tag_index(), &tag, &index));
      for (const TagIndexName& e : *b) {
        if (e.tag == tag && e.index == index) back_edge_streams.insert(e.name);
      }
    }
  }

  for (const auto& inner : config->node()) {
    CalculatorGraphConfig::Node n = inner;
    n.set_name(node_prefix + (inner.name().empty() ? inner.calculator() : inner.name()));
    for (auto& s : *n.mutable_input_stream()) s = Rename(s, streams, prefix);
    for (auto& s : *n.mutable_output_stream()) s = Rename(s, streams, prefix);
    for (auto& s : *n.mutable_input_side_packet()) s = Rename(s, side_packets, prefix);
    for (auto& s : *n.mutable_output_side_packet()) s = Rename(s, side_packets, prefix);
    if (!back_edge_streams.empty()) {
      // back_edge_streams holds names of the enclosing graph, so the comparison has to come after
      // the inner inputs were renamed.
      auto entries = TagIndexNames(n.input_stream());
      if (!entries.ok()) return entries.status();
      for (const TagIndexName& e : *entries) {
        if (back_edge_streams.count(e.name)) {
          auto* info = n.add_input_stream_info();
          info->set_tag_index(TagIndexString(e.tag, e.index));
          info->set_back_edge(true);
        }
      }
    }
    out->push_back(std::move(n));
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status ExpandSubgraphs(CalculatorGraphConfig* config) {
  // Kept across passes, so that a subgraph expanded later cannot reuse the prefix of an earlier
  // one.
  std::set<std::string> used_prefixes;
  // Each nesting level takes one pass, and a last pass must find nothing left to expand. So 31
  // levels succeed in 32 passes, while a subgraph that includes itself runs into the limit.
  for (int depth = 0; depth < 32; ++depth) {
    bool expanded = false;
    std::vector<CalculatorGraphConfig::Node> result;
    for (const auto& node : config->node()) {
      // A calculator takes precedence over a subgraph registered under the same name.
      bool is_subgraph = !internal::CalculatorRegistry::IsRegistered(node.calculator()) &&
                         internal::SubgraphRegistry::IsRegistered(node.calculator());
      if (!is_subgraph) {
        result.push_back(node);
        continue;
      }
      expanded = true;
      std::string base = node.name().empty() ? Lower(node.calculator()) : node.name();
      std::string unique = base;
      // A second node with base "face" gets "face_2", a third "face_3".
      for (int n = 2; used_prefixes.count(unique); ++n) unique = base + "_" + std::to_string(n);
      used_prefixes.insert(unique);
      MP_RETURN_IF_ERROR(ExpandOne(node, unique + "__", Lower(unique) + "__", &result));
    }
    if (!expanded) return absl::OkStatus();
    // The old nodes are cleared after the loop that reads them. If a pass fails, the configuration
    // keeps the nodes from the last completed pass.
    config->clear_node();
    for (auto& n : result) *config->add_node() = std::move(n);
  }
  return absl::InvalidArgumentError("Subgraphs are nested too deeply (or include themselves)");
}

}  // namespace tool
}  // namespace mediapipe
