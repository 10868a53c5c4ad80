// The typed node API.
//
//   class MyNode : public mediapipe::api2::Node {
//    public:
//     static constexpr Input<int> kIn{"IN"};
//     static constexpr Output<int> kOut{"OUT"};
//     MEDIAPIPE_NODE_CONTRACT(kIn, kOut);
//     absl::Status Process(CalculatorContext* cc) override;
//   };
//   MEDIAPIPE_REGISTER_NODE(MyNode);   // or REGISTER_CALCULATOR(MyNode)
//
// The contract declares every listed port with its type, sets timestamp
// offset 0 (unless TimestampChange::Arbitrary() is listed), applies a listed
// StreamHandler, then calls the node's static UpdateContract when it has one.
// Last, every required (non-optional) port must be named by the node.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_API2_NODE_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_API2_NODE_H_

#include <tuple>
#include <type_traits>

#include "deps/mediapipe/framework/api2/packet.h"
#include "deps/mediapipe/framework/api2/port.h"
#include "deps/mediapipe/framework/calculator_framework.h"

namespace mediapipe::api2 {

class Node : public CalculatorBase {
 public:
  ~Node() override = default;
};

// The node's input stream handler, by registered name.
struct StreamHandler {
  constexpr explicit StreamHandler(const char* name) : name(name) {}
  const char* name;
};

struct TimestampChange {
  // Outputs may carry any timestamp: no offset is declared.
  static constexpr TimestampChange Arbitrary() { return TimestampChange{true, 0}; }
  static constexpr TimestampChange Offset(int64_t offset) { return TimestampChange{false, offset}; }
  bool arbitrary;
  int64_t offset;
};

namespace internal {

template <class T>
concept ContractPort = requires(const T& t, CalculatorContract* cc) {
  t.AddToContract(cc);
  t.CheckPresent(cc);
};

template <class... Items>
class Contract {
 public:
  constexpr explicit Contract(Items... items) : items_(items...) {}

  absl::Status AddToContract(CalculatorContract* cc) const {
    absl::Status status;
    bool offset_set = false;
    std::apply(
        [&](const auto&... item) {
          (
              [&](const auto& it) {
                using I = std::decay_t<decltype(it)>;
                if (!status.ok()) return;
                if constexpr (ContractPort<I>) {
                  status = it.AddToContract(cc);
                } else if constexpr (std::is_same_v<I, StreamHandler>) {
                  cc->SetInputStreamHandler(it.name);
                } else if constexpr (std::is_same_v<I, TimestampChange>) {
                  offset_set = true;
                  if (!it.arbitrary) cc->SetTimestampOffset(it.offset);
                }
              }(item),
              ...);
        },
        items_);
    if (status.ok() && !offset_set) cc->SetTimestampOffset(0);
    return status;
  }

  absl::Status CheckPresent(CalculatorContract* cc) const {
    absl::Status status;
    std::apply(
        [&](const auto&... item) {
          (
              [&](const auto& it) {
                using I = std::decay_t<decltype(it)>;
                if constexpr (ContractPort<I>) {
                  if (status.ok()) status = it.CheckPresent(cc);
                }
              }(item),
              ...);
        },
        items_);
    return status;
  }

 private:
  std::tuple<Items...> items_;
};

template <class... Items>
constexpr auto MakeContract(Items... items) {
  return Contract<Items...>(items...);
}

template <class T>
concept HasUpdateContract = requires(CalculatorContract* cc) {
  { T::UpdateContract(cc) } -> std::convertible_to<absl::Status>;
};

}  // namespace internal

namespace internal {
template <class T>
absl::Status NodeGetContract(CalculatorContract* cc) {
  MP_RETURN_IF_ERROR(T::kContract.AddToContract(cc));
  if constexpr (HasUpdateContract<T>) {
    MP_RETURN_IF_ERROR(T::UpdateContract(cc));
  }
  return T::kContract.CheckPresent(cc);
}
}  // namespace internal

}  // namespace mediapipe::api2

#define MEDIAPIPE_NODE_CONTRACT(...) \
  static constexpr auto kContract = ::mediapipe::api2::internal::MakeContract(__VA_ARGS__)
#define MEDIAPIPE_NODE_INTERFACE(name, ...) MEDIAPIPE_NODE_CONTRACT(__VA_ARGS__)
#define MEDIAPIPE_REGISTER_NODE(name) REGISTER_CALCULATOR(name)

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_API2_NODE_H_
