// Typed ports of the node API.
//
//   static constexpr Input<ImageFrame> kIn{"IMAGE"};
//   static constexpr Input<int>::Optional kLimit{"LIMIT"};
//   static constexpr Input<AnyType>::Multiple kData{""};
//   static constexpr Output<int> kOut{"OUT"};
//   static constexpr SideInput<std::string> kPath{"PATH"};
//
// In GetContract/UpdateContract, kIn(cc) answers IsConnected(); in Open,
// Process and Close, kIn(cc) reads the current packet and kOut(cc) sends.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_API2_PORT_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_API2_PORT_H_

#include <memory>
#include <type_traits>
#include <utility>

#include "platform/no_destructor.h"
#include "deps/mediapipe/framework/api2/packet.h"
#include "deps/mediapipe/framework/calculator_context.h"
#include "deps/mediapipe/framework/calculator_contract.h"

namespace mediapipe::api2 {

namespace internal {

// One shared empty packet for the whole process. As a function-local static it is built on first
// use, even with several threads, and NoDestructor keeps references to it valid while other
// statics are being destroyed at exit.
inline const mediapipe::Packet& EmptyPacket() {
  static const parlune::NoDestructor<mediapipe::Packet> empty;
  return *empty;
}

// The numeric order is relied on: CheckPresent uses the value as an index into its table of names,
// so a new or moved entry needs the same change there.
enum class PortKind { kInput, kOutput, kSideInput, kSideOutput };

template <class T>
struct IsOneOf : std::false_type {};
template <class... T>
struct IsOneOf<OneOf<T...>> : std::true_type {};

// Turns the port's C++ type into the matching declaration on the contract's PacketType. The choice
// is made at compile time, so the branches not taken are not instantiated for T.
template <class T>
void SetType(PacketType& type) {
  if constexpr (std::is_same_v<T, AnyType>) {
    type.SetAny();
  } else if constexpr (IsOneOf<T>::value) {
    // The null pointer carries only a type and is not dereferenced. It lets the lambda deduce the
    // list: for OneOf<int, float>, U... becomes int, float and the call is SetOneOf<int, float>().
    []<class... U>(PacketType& t, OneOf<U...>*) { t.SetOneOf<U...>(); }(type, static_cast<T*>(nullptr));
  } else {
    type.Set<T>();
  }
}

// True when the port names one payload type, so that Get() and Send(value) know their type without
// being told.
template <class T>
constexpr bool kIsConcrete = !std::is_same_v<T, AnyType> && !IsOneOf<T>::value;

// Reads one input stream's packet, or one input side packet.
template <class T>
class InputAccess {
 public:
  // An unconnected port reads as an empty packet.
  InputAccess(const mediapipe::Packet* packet, bool connected)
      : packet_(packet != nullptr ? packet : &EmptyPacket()), connected_(connected) {}
  bool IsConnected() const { return connected_; }
  bool IsEmpty() const { return packet_->IsEmpty(); }
  // Tests for a packet, not for a connection: a connected input with nothing at this timestamp
  // converts to false.
  explicit operator bool() const { return !IsEmpty(); }

  const T& Get() const
    requires kIsConcrete<T>
  {
    return packet_->Get<T>();
  }
  const T& operator*() const
    requires kIsConcrete<T>
  {
    return Get();
  }
  const T* operator->() const
    requires kIsConcrete<T>
  {
    return &Get();
  }
  // A port of AnyType or OneOf has no single payload type, so the caller names it, normally after
  // Has<U>() has said yes.
  template <class U>
  const U& Get() const
    requires(!kIsConcrete<T>)
  {
    return packet_->Get<U>();
  }
  template <class U>
  bool Has() const {
    return packet_->GetTypeInfo() != nullptr && *packet_->GetTypeInfo() == typeid(U);
  }
  // Returns a packet object of its own, which can be kept after this access is gone.
  Packet<T> packet() const { return Packet<T>(*packet_); }
  Timestamp timestamp() const { return packet_->Timestamp(); }

 private:
  // Not owned. It points into the context's collections or at the shared empty packet and is never
  // null, which is why the readers above do not test it.
  const mediapipe::Packet* packet_;
  bool connected_;
};

// Sends on one output stream.
template <class T>
class OutputAccess {
 public:
  // A null stream stands for an unconnected port. The senders below test it and do nothing, so a
  // calculator can send on an optional output without asking IsConnected() first.
  OutputAccess(OutputStreamShard* stream, Timestamp input_timestamp, bool connected)
      : stream_(stream), input_timestamp_(input_timestamp), connected_(connected) {}
  bool IsConnected() const { return connected_; }

  // A packet without a timestamp is sent at the input timestamp, unless it is
  // empty: an empty packet without timestamp changes nothing, one with a
  // timestamp only moves the bound.
  void Send(const mediapipe::Packet& packet) const {
    if (!stream_) return;
    // With an input timestamp of 500, a packet without timestamp leaves at 500 and a packet
    // already at 700 stays at 700. An empty packet without timestamp goes on unchanged, and the
    // shard then ignores it.
    if (packet.Timestamp() == Timestamp::Unset() && !packet.IsEmpty()) {
      stream_->AddPacket(packet.At(input_timestamp_));
    } else {
      stream_->AddPacket(packet);
    }
  }
  void Send(mediapipe::Packet&& packet) const {
    if (!stream_) return;
    if (packet.Timestamp() == Timestamp::Unset() && !packet.IsEmpty()) {
      // The packet is moved only here, after both tests have read it.
      stream_->AddPacket(std::move(packet).At(input_timestamp_));
    } else {
      stream_->AddPacket(std::move(packet));
    }
  }
  // The given t replaces the packet's own timestamp. An empty packet sent this way still has an
  // effect, since the shard moves its bound past t.
  void Send(const mediapipe::Packet& packet, Timestamp t) const {
    if (stream_) stream_->AddPacket(packet.At(t));
  }
  // Builds a new T payload from the value. Packets and classes derived from them are excluded, so
  // that they reach the packet overloads and are not wrapped as a payload when T could be
  // constructed from one.
  template <class U>
    requires(kIsConcrete<T> && std::is_convertible_v<U &&, T> &&
             !std::is_base_of_v<mediapipe::Packet, std::decay_t<U>>)
  void Send(U&& value, Timestamp t) const {
    if (stream_) stream_->AddPacket(mediapipe::MakePacket<T>(std::forward<U>(value)).At(t));
  }
  template <class U>
    requires(kIsConcrete<T> && std::is_convertible_v<U &&, T> &&
             !std::is_base_of_v<mediapipe::Packet, std::decay_t<U>>)
  void Send(U&& value) const {
    Send(std::forward<U>(value), input_timestamp_);
  }
  // Hands over the object without copying it. On a typed port U must be exactly T; on a OneOf port
  // the list is not consulted at compile time, and the shard validates the packet against its type
  // if it has one.
  template <class U>
    requires(std::is_same_v<T, U> || std::is_same_v<T, AnyType> || IsOneOf<T>::value)
  void Send(std::unique_ptr<U> value, Timestamp t) const {
    // Both tests come before release(): on an unconnected port the unique_ptr keeps the object and
    // deletes it on return. A null value sends nothing and does not move the bound.
    if (stream_ && value) stream_->AddPacket(mediapipe::Adopt(value.release()).At(t));
  }
  template <class U>
    requires(std::is_same_v<T, U> || std::is_same_v<T, AnyType> || IsOneOf<T>::value)
  void Send(std::unique_ptr<U> value) const {
    Send(std::move(value), input_timestamp_);
  }
  void SetNextTimestampBound(Timestamp bound) const {
    if (stream_) stream_->SetNextTimestampBound(bound);
  }
  // Unset is the answer for an unconnected port, so it must not be taken for a real bound.
  Timestamp NextTimestampBound() const { return stream_ ? stream_->NextTimestampBound() : Timestamp::Unset(); }
  void Close() const {
    if (stream_) stream_->Close();
  }
  // An unconnected port reads as closed, because nothing can be sent on it.
  bool IsClosed() const { return stream_ ? stream_->IsClosed() : true; }

 private:
  OutputStreamShard* stream_;
  Timestamp input_timestamp_;
  bool connected_;
};

template <class T>
class SideOutputAccess {
 public:
  SideOutputAccess(OutputSidePacketShard* side, bool connected) : side_(side), connected_(connected) {}
  bool IsConnected() const { return connected_; }
  // To be called once per packet name: on a second call the shard keeps the first value and
  // records an error.
  void Set(const mediapipe::Packet& packet) const {
    if (side_) side_->Set(packet);
  }
  template <class U>
    requires(kIsConcrete<T> && std::is_convertible_v<U &&, T> &&
             !std::is_base_of_v<mediapipe::Packet, std::decay_t<U>>)
  void Set(U&& value) const {
    if (side_) side_->Set(mediapipe::MakePacket<T>(std::forward<U>(value)));
  }

 private:
  OutputSidePacketShard* side_;
  bool connected_;
};

// Contract-time view of a port.
class ContractAccess {
 public:
  explicit ContractAccess(bool connected) : connected_(connected) {}
  bool IsConnected() const { return connected_; }

 private:
  bool connected_;
};

// The view of a port that may have several entries under one tag. It owns its accesses, in index
// order, and is built anew by each call of the port.
template <class Access>
class MultipleAccess {
 public:
  explicit MultipleAccess(std::vector<Access> items) : items_(std::move(items)) {}
  int Count() const { return static_cast<int>(items_.size()); }
  // The index is not checked; i must lie in 0 to Count() - 1.
  const Access& operator[](int i) const { return items_[i]; }
  typename std::vector<Access>::const_iterator begin() const { return items_.begin(); }
  typename std::vector<Access>::const_iterator end() const { return items_.end(); }
  // Connected here means at least one entry, whatever the entries hold.
  bool IsConnected() const { return !items_.empty(); }

 private:
  std::vector<Access> items_;
};

// Picks the contract's collection for a port kind. For each K exactly one return survives
// compilation, so callers can treat the four kinds alike.
template <PortKind K>
PacketTypeSet& ContractSet(CalculatorContract* cc) {
  if constexpr (K == PortKind::kInput) return cc->Inputs();
  if constexpr (K == PortKind::kOutput) return cc->Outputs();
  if constexpr (K == PortKind::kSideInput) return cc->InputSidePackets();
  if constexpr (K == PortKind::kSideOutput) return cc->OutputSidePackets();
}

}  // namespace internal

// A port is a constant description: its kind, payload type and options are in the type, and the
// tag is its one data member. Everything about a particular node comes in through the contract or
// context, so one static constexpr port serves all nodes of a calculator.
template <internal::PortKind K, class T, bool kOptional, bool kMultiple>
class PortCommon {
 public:
  using value_type = T;
  static constexpr bool kIsOptional = kOptional;
  static constexpr bool kIsMultiple = kMultiple;
  static constexpr internal::PortKind kKind = K;

  // Keeps the pointer, not a copy of the text, so the tag must outlive the port; a string literal
  // does.
  constexpr explicit PortCommon(const char* tag) : tag_(tag) {}
  constexpr const char* Tag() const { return tag_; }

  // Declares the port's type(s) in the contract.
  absl::Status AddToContract(CalculatorContract* cc) const {
    PacketTypeSet& set = internal::ContractSet<K>(cc);
    if constexpr (kMultiple) {
      // Declares each entry under the tag: with DATA:0, DATA:1 and DATA:2 in the node, three ids
      // receive the type T.
      for (CollectionItemId id = set.BeginId(tag_); id < set.EndId(tag_); ++id) {
        internal::SetType<T>(set.Get(id));
        if (kOptional) set.Get(id).Optional();
      }
    } else if (set.HasTag(tag_)) {
      // Only index 0 is this port; other indexes of the tag stay undeclared.
      internal::SetType<T>(set.Get(tag_, 0));
      if (kOptional) set.Get(tag_, 0).Optional();
    }
    return absl::OkStatus();
  }
  // Fails for a required port that the node does not name.
  absl::Status CheckPresent(CalculatorContract* cc) const {
    // Optional ports may be absent and a multiple port may have zero entries, so neither can fail
    // here.
    if (kOptional || kMultiple) return absl::OkStatus();
    if (!internal::ContractSet<K>(cc).HasTag(tag_)) {
      // Listed in the order of PortKind: kSideInput has the value 2 and gives "input side packet".
      static const char* kWhat[] = {"input stream", "output stream", "input side packet", "output side packet"};
      return absl::InvalidArgumentError(std::string("Required ") + kWhat[static_cast<int>(K)] + " \"" + tag_ +
                                        "\" is not connected");
    }
    return absl::OkStatus();
  }

  // Contract-time call: there are no packets yet, so the result tells only which ports the node
  // names.
  auto operator()(CalculatorContract* cc) const {
    PacketTypeSet& set = internal::ContractSet<K>(cc);
    if constexpr (kMultiple) {
      std::vector<internal::ContractAccess> items;
      // An entry exists only because the node names it, so each one counts as connected.
      for (int i = 0; i < set.NumEntries(tag_); ++i) items.emplace_back(true);
      return internal::MultipleAccess<internal::ContractAccess>(std::move(items));
    } else {
      return internal::ContractAccess(set.HasTag(tag_));
    }
  }

  // Run-time call: looks the port up in the context and returns a small access object. Each branch
  // passes a maker for one entry to Access, and an entry that is not found gets a null pointer,
  // which the access classes turn into an empty read or a send without effect.
  auto operator()(CalculatorContext* cc) const {
    if constexpr (K == internal::PortKind::kInput) {
      return Access(cc, [&](const std::string& tag, int i) {
        const InputStreamShardSet& s = cc->Inputs();
        bool connected = s.GetId(tag, i).IsValid();
        return internal::InputAccess<T>(connected ? &s.Get(tag, i).Value() : nullptr, connected);
      });
    } else if constexpr (K == internal::PortKind::kSideInput) {
      return Access(cc, [&](const std::string& tag, int i) {
        const PacketSet& s = cc->InputSidePackets();
        bool connected = s.GetId(tag, i).IsValid();
        return internal::InputAccess<T>(connected ? &s.Get(tag, i) : nullptr, connected);
      });
    } else if constexpr (K == internal::PortKind::kOutput) {
      return Access(cc, [&](const std::string& tag, int i) {
        OutputStreamShardSet& s = cc->Outputs();
        bool connected = s.GetId(tag, i).IsValid();
        // The input timestamp is read now, so an access kept from an earlier Process call would go
        // on sending at the old one. Call the port again in each call.
        return internal::OutputAccess<T>(connected ? &s.Get(tag, i) : nullptr, cc->InputTimestamp(), connected);
      });
    } else {
      return Access(cc, [&](const std::string& tag, int i) {
        OutputSidePacketSet& s = cc->OutputSidePackets();
        bool connected = s.GetId(tag, i).IsValid();
        return internal::SideOutputAccess<T>(connected ? &s.Get(tag, i) : nullptr, connected);
      });
    }
  }

 private:
  // Runs the maker once per entry for a multiple port, or once for index 0, the same index that
  // AddToContract declares for a single port.
  template <class F>
  auto Access(CalculatorContext* cc, F make) const {
    if constexpr (kMultiple) {
      int n = 0;
      if constexpr (K == internal::PortKind::kInput) n = cc->Inputs().NumEntries(tag_);
      if constexpr (K == internal::PortKind::kOutput) n = cc->Outputs().NumEntries(tag_);
      if constexpr (K == internal::PortKind::kSideInput) n = cc->InputSidePackets().NumEntries(tag_);
      if constexpr (K == internal::PortKind::kSideOutput) n = cc->OutputSidePackets().NumEntries(tag_);
      using Item = decltype(make(std::string(), 0));
      std::vector<Item> items;
      for (int i = 0; i < n; ++i) items.push_back(make(tag_, i));
      return internal::MultipleAccess<Item>(std::move(items));
    } else {
      return make(tag_, 0);
    }
  }

  const char* tag_;
};

// The three spellings differ only in the two flags passed to PortCommon. Optional and Multiple are
// PortCommon types of their own and do not derive from Input, so code that takes any port should
// be a template on the port type.
template <class T>
class Input : public PortCommon<internal::PortKind::kInput, T, false, false> {
 public:
  using PortCommon<internal::PortKind::kInput, T, false, false>::PortCommon;
  using Optional = PortCommon<internal::PortKind::kInput, T, true, false>;
  using Multiple = PortCommon<internal::PortKind::kInput, T, false, true>;
};

template <class T>
class Output : public PortCommon<internal::PortKind::kOutput, T, false, false> {
 public:
  using PortCommon<internal::PortKind::kOutput, T, false, false>::PortCommon;
  using Optional = PortCommon<internal::PortKind::kOutput, T, true, false>;
  using Multiple = PortCommon<internal::PortKind::kOutput, T, false, true>;
};

template <class T>
class SideInput : public PortCommon<internal::PortKind::kSideInput, T, false, false> {
 public:
  using PortCommon<internal::PortKind::kSideInput, T, false, false>::PortCommon;
  using Optional = PortCommon<internal::PortKind::kSideInput, T, true, false>;
  using Multiple = PortCommon<internal::PortKind::kSideInput, T, false, true>;
};

template <class T>
class SideOutput : public PortCommon<internal::PortKind::kSideOutput, T, false, false> {
 public:
  using PortCommon<internal::PortKind::kSideOutput, T, false, false>::PortCommon;
  using Optional = PortCommon<internal::PortKind::kSideOutput, T, true, false>;
  using Multiple = PortCommon<internal::PortKind::kSideOutput, T, false, true>;
};

}  // namespace mediapipe::api2

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_API2_PORT_H_
