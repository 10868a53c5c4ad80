/*
 * Records which payload types a port accepts and checks packets and producer streams against them.
 * Each rule setter replaces the previous rule but leaves the optional flag alone. Queries first
 * follow same-as links, and a chain that doesn't end in a type list places no restriction.
 */
#include "deps/mediapipe/framework/packet_type.h"

namespace mediapipe {

PacketType& PacketType::SetAny() {
  kind_ = Kind::kAny;
  types_.clear();
  same_as_ = nullptr;
  return *this;
}

PacketType& PacketType::SetTypes(std::vector<const std::type_info*> types) {
  kind_ = Kind::kTypes;
  types_ = std::move(types);
  same_as_ = nullptr;
  return *this;
}

PacketType& PacketType::SetSameAs(const PacketType* other) {
  // A null or self link has nothing to resolve to, so it becomes any. Other targets are stored
  // unowned and must stay alive while this object is queried.
  if (other == nullptr || other == this) return SetAny();
  kind_ = Kind::kSameAs;
  same_as_ = other;
  types_.clear();
  return *this;
}

PacketType& PacketType::Optional() {
  optional_ = true;
  return *this;
}

const PacketType* PacketType::Resolve() const {
  const PacketType* p = this;
  // Follows at most 64 links, so a cycle such as A to B to A ends and yields nullptr, which
  // callers treat as any.
  for (int guard = 0; p->kind_ == Kind::kSameAs && guard < 64; ++guard) p = p->same_as_;
  return p->kind_ == Kind::kSameAs ? nullptr : p;
}

bool PacketType::IsAny() const {
  const PacketType* r = Resolve();
  return r == nullptr || r->kind_ != Kind::kTypes;
}

std::vector<const std::type_info*> PacketType::AcceptedTypes() const {
  const PacketType* r = Resolve();
  if (r == nullptr || r->kind_ != Kind::kTypes) return {};
  return r->types_;
}

absl::Status PacketType::Validate(const Packet& packet) const {
  const std::type_info* t = packet.GetTypeInfo();
  if (t == nullptr) return absl::OkStatus();
  const PacketType* r = Resolve();
  if (r == nullptr || r->kind_ != Kind::kTypes) return absl::OkStatus();
  for (const std::type_info* a : r->types_) {
    if (*a == *t) return absl::OkStatus();
  }
  return absl::InvalidArgumentError("Packet type mismatch: the packet holds \"" + packet.DebugTypeName() +
                                    "\" but the port expects " + DebugTypeName());
}

bool PacketType::IsConsistentWith(const PacketType& producer) const {
  std::vector<const std::type_info*> mine = AcceptedTypes();
  std::vector<const std::type_info*> theirs = producer.AcceptedTypes();
  // An empty list means any. Otherwise one common type is enough: a producer of int or float may
  // feed a port taking float or string.
  if (mine.empty() || theirs.empty()) return true;
  for (const std::type_info* a : theirs) {
    for (const std::type_info* b : mine) {
      if (*a == *b) return true;
    }
  }
  return false;
}

std::string PacketType::DebugTypeName() const {
  std::vector<const std::type_info*> accepted = AcceptedTypes();
  if (accepted.empty()) return "[Any Type]";
  std::string s;
  for (size_t i = 0; i < accepted.size(); ++i) {
    if (i) s += " or ";
    s += "\"" + packet_internal::TypeName(*accepted[i]) + "\"";
  }
  return s;
}

}  // namespace mediapipe
