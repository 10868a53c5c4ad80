/*
 * Finds a node's options by message type, in the extensions of its options field and in its
 * node_options entries. Has only tests for presence, while Get builds one merged message per type
 * and keeps it in cache_, so later calls return the same object.
 */
#include "deps/mediapipe/framework/tool/options_map.h"

#include <string>
#include <vector>

#include "deps/mediapipe/framework/calculator.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"

namespace mediapipe::tool {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Only the part after the last slash counts, so "host/foo.Bar" names foo.Bar; without a slash the
// whole string is the name.
bool TypeUrlNames(const std::string& type_url, const std::string& full_name) {
  size_t slash = type_url.rfind('/');
  std::string name = slash == std::string::npos ? type_url : type_url.substr(slash + 1);
  return name == full_name;
}

// Finds the set extension field of `options` whose message type is `type`.
const Message* FindExtension(const CalculatorOptions& options, const google::protobuf::Descriptor* type) {
  const Reflection* reflection = options.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields reports only fields that are set, so an unset extension ends in nullptr.
  reflection->ListFields(options, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->is_extension() && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated() &&
        f->message_type() == type) {
      return &reflection->GetMessage(options, f);
    }
  }
  return nullptr;
}

}  // namespace

OptionsMap::OptionsMap() = default;
OptionsMap::OptionsMap(std::shared_ptr<const CalculatorGraphConfig_Node> node) : node_(std::move(node)) {}
OptionsMap::~OptionsMap() = default;

bool OptionsMap::Has(const Message& prototype) const {
  if (!node_) return false;
  const auto* type = prototype.GetDescriptor();
  if (node_->has_options() && FindExtension(node_->options(), type) != nullptr) return true;
  for (const auto& any : node_->node_options()) {
    // The type name alone decides; the payload is not parsed here.
    if (TypeUrlNames(any.type_url(), type->full_name())) return true;
  }
  return false;
}

const Message& OptionsMap::Get(const Message& prototype) const {
  const auto* type = prototype.GetDescriptor();
  // Held from lookup to insertion, so two threads asking for the same type cannot both build it.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = cache_.find(type);
  if (it != cache_.end()) return *it->second;
  std::unique_ptr<Message> result(prototype.New());
  if (node_) {
    if (node_->has_options()) {
      if (const Message* ext = FindExtension(node_->options(), type)) {
        // The extension may be a dynamic message; go through the wire form.
        result->ParseFromString(ext->SerializeAsString());
      }
    }
    // Merging after the extension lets singular fields set here override it, while repeated fields
    // are appended. The separate part is needed because ParseFromString clears its target; an
    // entry that does not parse leaves the result as it was.
    for (const auto& any : node_->node_options()) {
      if (TypeUrlNames(any.type_url(), type->full_name())) {
        std::unique_ptr<Message> part(prototype.New());
        if (part->ParseFromString(any.value())) result->MergeFrom(*part);
      }
    }
  }
  // Bound before the move, which leaves result null. The message keeps its heap address inside the
  // cache.
  const Message& ref = *result;
  cache_.emplace(type, std::move(result));
  return ref;
}

}  // namespace mediapipe::tool
