// Typed packets of the node API. Packet<T> is a mediapipe::Packet known to
// hold a T (or nothing); Packet<AnyType> is an untyped one.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_API2_PACKET_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_API2_PACKET_H_

#include <memory>
#include <utility>

#include "deps/mediapipe/framework/packet.h"

namespace mediapipe::api2 {

// Port type that accepts every packet type.
struct AnyType {};

// Port type that accepts any of the listed types.
template <class... T>
struct OneOf {};

using PacketBase = mediapipe::Packet;

// The constructors from the base packet are explicit and check nothing, so the promise that the
// payload is a T rests on whoever converts.
template <class T = AnyType>
class Packet : public mediapipe::Packet {
 public:
  Packet() = default;
  explicit Packet(const mediapipe::Packet& p) : mediapipe::Packet(p) {}
  explicit Packet(mediapipe::Packet&& p) : mediapipe::Packet(std::move(p)) {}

  const T& Get() const { return mediapipe::Packet::Get<T>(); }
  const T& operator*() const { return Get(); }
  const T* operator->() const { return &Get(); }
  Packet<T> At(mediapipe::Timestamp t) const& { return Packet<T>(mediapipe::Packet::At(t)); }
  // The qualified call is needed: a plain At on the moved object would pick this same overload and
  // recurse without end.
  Packet<T> At(mediapipe::Timestamp t) && { return Packet<T>(std::move(*this).mediapipe::Packet::At(t)); }
};

template <>
class Packet<AnyType> : public mediapipe::Packet {
 public:
  Packet() = default;
  Packet(const mediapipe::Packet& p) : mediapipe::Packet(p) {}  // NOLINT: any packet converts
  Packet(mediapipe::Packet&& p) : mediapipe::Packet(std::move(p)) {}  // NOLINT
  template <class U>
  Packet(const Packet<U>& p) : mediapipe::Packet(p) {}  // NOLINT

  using mediapipe::Packet::Get;
  template <class U>
  Packet<U> As() const {
    // No type test happens here, so a wrong U is not noticed at the conversion itself. Has() on a
    // OneOf packet is the way to ask first.
    return Packet<U>(static_cast<const mediapipe::Packet&>(*this));
  }
  Packet<AnyType> At(mediapipe::Timestamp t) const& { return Packet<AnyType>(mediapipe::Packet::At(t)); }
  Packet<AnyType> At(mediapipe::Timestamp t) && { return Packet<AnyType>(std::move(*this).mediapipe::Packet::At(t)); }
};

template <class... T>
class Packet<OneOf<T...>> : public mediapipe::Packet {
 public:
  Packet() = default;
  explicit Packet(const mediapipe::Packet& p) : mediapipe::Packet(p) {}
  template <class U>
  bool Has() const {
    // The null test must come before the dereference. The match is on the exact type, so a payload
    // of a class derived from U does not count.
    return GetTypeInfo() != nullptr && *GetTypeInfo() == typeid(U);
  }
  using mediapipe::Packet::Get;
};

template <class T, class... Args>
Packet<T> MakePacket(Args&&... args) {
  return Packet<T>(mediapipe::MakePacket<T>(std::forward<Args>(args)...));
}

template <class T>
Packet<T> PacketAdopting(std::unique_ptr<T> ptr) {
  // release() ends the unique_ptr's ownership, so the object is not deleted a second time when ptr
  // goes out of scope.
  return Packet<T>(mediapipe::Adopt(ptr.release()));
}

// Takes ownership of ptr; the caller must not delete it afterwards.
template <class T>
Packet<T> PacketAdopting(T* ptr) {
  return Packet<T>(mediapipe::Adopt(ptr));
}

}  // namespace mediapipe::api2

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_API2_PACKET_H_
