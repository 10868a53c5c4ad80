// Packet: a shared, immutable payload of any type together with a timestamp.
//
// Copying a packet shares the payload (reference counted); the payload is
// never changed after it is wrapped. Packets are cheap to copy and may be used
// from several threads at once.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_PACKET_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_PACKET_H_

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/no_destructor.h"
#include "deps/mediapipe/framework/timestamp.h"

namespace mediapipe {

namespace packet_internal {

// The type-erased payload holder.
class HolderBase {
 public:
  explicit HolderBase(const std::type_info& type) : type_(type) {}
  virtual ~HolderBase() = default;
  const std::type_info& type() const { return type_; }
  virtual const void* get() const = 0;
  // Hands the payload over to the caller and leaves the holder empty. Only
  // called while the holder has a single owner.
  virtual void* release() = 0;

 private:
  const std::type_info& type_;
};

template <class T>
class ValueHolder final : public HolderBase {
 public:
  template <class... Args>
  explicit ValueHolder(std::in_place_t, Args&&... args)
      : HolderBase(typeid(T)), ptr_(new T(std::forward<Args>(args)...)) {}
  explicit ValueHolder(T* adopted) : HolderBase(typeid(T)), ptr_(adopted) {}
  ~ValueHolder() override = default;
  const void* get() const override { return ptr_.get(); }
  void* release() override { return ptr_.release(); }

 private:
  std::unique_ptr<T> ptr_;
};

// Points at an object owned elsewhere.
template <class T>
class ForeignHolder final : public HolderBase {
 public:
  explicit ForeignHolder(const T* ptr) : HolderBase(typeid(T)), ptr_(ptr) {}
  const void* get() const override { return ptr_; }
  void* release() override { return nullptr; }

 private:
  const T* ptr_;
};

// Readable (demangled) name of a type.
std::string TypeName(const std::type_info& type);

[[noreturn]] void DieOnTypeMismatch(const std::string& text);
void ReportTypeMismatch(const std::string& text);

}  // namespace packet_internal

template <class T>
std::string MediaPipeTypeStringOrDemangled() {
  return packet_internal::TypeName(typeid(T));
}

class Packet {
 public:
  Packet() = default;

  bool IsEmpty() const { return holder_ == nullptr; }
  class Timestamp Timestamp() const { return timestamp_; }

  // A copy of this packet (same payload) at timestamp `t`.
  Packet At(class Timestamp t) const& {
    Packet p(*this);
    p.timestamp_ = t;
    return p;
  }
  Packet At(class Timestamp t) && {
    timestamp_ = t;
    return std::move(*this);
  }

  // REQUIRES: the packet holds a T (ValidateAsType<T>().ok()). A wrong type or
  // an empty packet is a programming error: it is logged at fatal severity and,
  // for default-constructible types, a reference to a default value is returned.
  template <class T>
  const T& Get() const {
    if (holder_ != nullptr && holder_->type() == typeid(T)) {
      return *static_cast<const T*>(holder_->get());
    }
    return GetFailed<T>();
  }

  template <class T>
  absl::Status ValidateAsType() const {
    if (holder_ == nullptr) {
      return absl::InternalError("Expected a Packet of type: " + MediaPipeTypeStringOrDemangled<T>() +
                                 ", but received an empty Packet.");
    }
    if (holder_->type() != typeid(T)) {
      return absl::InvalidArgumentError("The Packet stores \"" + packet_internal::TypeName(holder_->type()) +
                                        "\", but \"" + MediaPipeTypeStringOrDemangled<T>() +
                                        "\" was requested.");
    }
    return absl::OkStatus();
  }

  // Takes the payload out of the packet when this packet is its only owner;
  // the packet is empty afterwards. Fails (and leaves the packet unchanged)
  // when the payload is shared, foreign or of another type.
  template <class T>
  absl::StatusOr<std::unique_ptr<T>> Consume() {
    absl::Status s = ValidateAsType<T>();
    if (!s.ok()) return s;
    if (holder_.use_count() != 1) {
      return absl::FailedPreconditionError(
          "Packet isn't the sole owner of the holder; it cannot be consumed.");
    }
    void* raw = std::const_pointer_cast<packet_internal::HolderBase>(holder_)->release();
    if (raw == nullptr) {
      return absl::FailedPreconditionError("The packet does not own its payload; it cannot be consumed.");
    }
    holder_.reset();
    return std::unique_ptr<T>(static_cast<T*>(raw));
  }

  // The payload's type, or nullptr for an empty packet.
  const std::type_info* GetTypeInfo() const { return holder_ ? &holder_->type() : nullptr; }
  std::string DebugTypeName() const {
    return holder_ ? packet_internal::TypeName(holder_->type()) : std::string("{empty}");
  }
  std::string DebugString() const;

  // Whether both packets share one payload.
  bool SharesPayloadWith(const Packet& other) const { return holder_ == other.holder_; }
  const void* RawPointer() const { return holder_ ? holder_->get() : nullptr; }

 private:
  template <class T, class... Args>
  friend Packet MakePacket(Args&&... args);
  template <class T>
  friend Packet Adopt(T* ptr);
  template <class T>
  friend Packet PointToForeign(const T* ptr);

  explicit Packet(std::shared_ptr<const packet_internal::HolderBase> holder) : holder_(std::move(holder)) {}

  template <class T>
  const T& GetFailed() const {
    std::string text = "Packet::Get() failed: the packet " +
                       (holder_ ? "holds \"" + packet_internal::TypeName(holder_->type()) + "\"" :
                                  std::string("is empty")) +
                       " but \"" + MediaPipeTypeStringOrDemangled<T>() + "\" was requested.";
    if constexpr (std::is_default_constructible_v<T>) {
      packet_internal::ReportTypeMismatch(text);
      static const parlune::NoDestructor<T> fallback;
      return *fallback;
    } else {
      packet_internal::DieOnTypeMismatch(text);
    }
  }

  std::shared_ptr<const packet_internal::HolderBase> holder_;
  class Timestamp timestamp_;
};

// A packet holding a T built from `args`; no timestamp.
template <class T, class... Args>
Packet MakePacket(Args&&... args) {
  return Packet(std::make_shared<packet_internal::ValueHolder<T>>(std::in_place, std::forward<Args>(args)...));
}

// A packet that takes ownership of `ptr` (which must come from new).
template <class T>
Packet Adopt(T* ptr) {
  return Packet(std::make_shared<packet_internal::ValueHolder<T>>(ptr));
}

// A packet that points at an object it does not own; the caller keeps the
// object alive for as long as any copy of the packet exists.
template <class T>
Packet PointToForeign(const T* ptr) {
  return Packet(std::make_shared<packet_internal::ForeignHolder<T>>(ptr));
}

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_PACKET_H_
