// Typed access to a node's options: the `ext` extension of its `options`
// field, or the `node_options` entry of that message type; both are merged
// when both are given. Absent options read as the message defaults.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_TOOL_OPTIONS_MAP_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_TOOL_OPTIONS_MAP_H_

#include <map>
#include <memory>
#include <mutex>

namespace google::protobuf {
class Message;
class Descriptor;
}  // namespace google::protobuf

namespace mediapipe {
class CalculatorGraphConfig_Node;

namespace tool {

class OptionsMap {
 public:
  OptionsMap();
  explicit OptionsMap(std::shared_ptr<const CalculatorGraphConfig_Node> node);
  ~OptionsMap();

  // The options of type T. The reference stays valid as long as the map.
  template <class T>
  const T& Get() const {
    return static_cast<const T&>(Get(T::default_instance()));
  }
  template <class T>
  bool Has() const {
    return Has(T::default_instance());
  }

  const google::protobuf::Message& Get(const google::protobuf::Message& prototype) const;
  bool Has(const google::protobuf::Message& prototype) const;

 private:
  std::shared_ptr<const CalculatorGraphConfig_Node> node_;
  mutable std::mutex mu_;  // guards cache_
  mutable std::map<const google::protobuf::Descriptor*, std::unique_ptr<google::protobuf::Message>> cache_;
};

}  // namespace tool
}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_TOOL_OPTIONS_MAP_H_
