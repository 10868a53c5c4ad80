// PacketType: what a calculator's contract says one of its ports carries.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_PACKET_TYPE_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_PACKET_TYPE_H_

#include <string>
#include <typeinfo>
#include <vector>

#include "absl/status/status.h"
#include "deps/mediapipe/framework/collection.h"
#include "deps/mediapipe/framework/packet.h"

namespace mediapipe {

class PacketType {
 public:
  PacketType() = default;
  PacketType(const PacketType&) = delete;
  PacketType& operator=(const PacketType&) = delete;

  // Accepts packets of every type.
  PacketType& SetAny();
  // Accepts packets of type T only.
  template <class T>
  PacketType& Set() {
    return SetTypes({&typeid(T)});
  }
  // Accepts packets of any of the types listed.
  template <class... T>
  PacketType& SetOneOf() {
    return SetTypes({&typeid(T)...});
  }
  // Carries whatever `other` carries (resolved when the graph is built).
  PacketType& SetSameAs(const PacketType* other);
  // The port need not be connected.
  PacketType& Optional();

  bool IsInitialized() const { return kind_ != Kind::kUnset; }
  bool IsOptional() const { return optional_; }
  bool IsAny() const;
  // The concrete types accepted after following SameAs links; empty for "any".
  std::vector<const std::type_info*> AcceptedTypes() const;

  // OK when `packet` (non-empty) is acceptable.
  absl::Status Validate(const Packet& packet) const;
  // Whether a stream typed `producer` may feed a port typed like this one.
  bool IsConsistentWith(const PacketType& producer) const;
  std::string DebugTypeName() const;

 private:
  enum class Kind { kUnset, kAny, kTypes, kSameAs };
  PacketType& SetTypes(std::vector<const std::type_info*> types);
  const PacketType* Resolve() const;

  Kind kind_ = Kind::kUnset;
  std::vector<const std::type_info*> types_;
  const PacketType* same_as_ = nullptr;
  bool optional_ = false;
};

using PacketTypeSet = Collection<PacketType>;

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_PACKET_TYPE_H_
