// The process-wide calculator registry and REGISTER_CALCULATOR.
//
// Registration runs during static initialisation; the registry is only read
// afterwards. Names are registered unqualified ("ns::Foo" registers "Foo").
// Classic calculators provide a static GetContract; typed nodes (api2) a
// contract from MEDIAPIPE_NODE_CONTRACT. Both register with the same macro.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_REGISTRY_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_REGISTRY_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "deps/mediapipe/framework/calculator_base.h"

namespace mediapipe {

namespace api2::internal {
// Defined in deps/mediapipe/framework/api2/node.h.
template <class T>
absl::Status NodeGetContract(CalculatorContract* cc);
}  // namespace api2::internal

namespace internal {

struct CalculatorEntry {
  std::function<std::unique_ptr<CalculatorBase>()> create;
  absl::Status (*get_contract)(CalculatorContract*) = nullptr;
};

class CalculatorRegistry {
 public:
  // A second registration of a name replaces the first and is logged.
  static void Register(const std::string& name, CalculatorEntry entry);
  static const CalculatorEntry* Find(const std::string& name);
  static bool IsRegistered(const std::string& name) { return Find(name) != nullptr; }
  static std::vector<std::string> Names();
};

std::string UnqualifiedName(const char* name);

template <class T>
concept TypedNode = requires { T::kContract; };

template <class T>
absl::Status GetContractOf(CalculatorContract* cc) {
  if constexpr (TypedNode<T>) {
    return api2::internal::NodeGetContract<T>(cc);
  } else {
    return T::GetContract(cc);
  }
}

template <class T>
CalculatorEntry MakeCalculatorEntry() {
  CalculatorEntry e;
  e.create = [] { return std::unique_ptr<CalculatorBase>(new T()); };
  e.get_contract = &GetContractOf<T>;
  return e;
}

struct CalculatorRegistration {
  CalculatorRegistration(const char* name, CalculatorEntry entry) {
    CalculatorRegistry::Register(UnqualifiedName(name), std::move(entry));
  }
};

}  // namespace internal
}  // namespace mediapipe

#define MP_REGISTRY_CONCAT_INNER(a, b) a##b
#define MP_REGISTRY_CONCAT(a, b) MP_REGISTRY_CONCAT_INNER(a, b)

#define REGISTER_CALCULATOR(name)                                                          \
  [[maybe_unused]] static const ::mediapipe::internal::CalculatorRegistration              \
      MP_REGISTRY_CONCAT(mp_calculator_registration_, __COUNTER__)(#name,                  \
                                                                   ::mediapipe::internal:: \
                                                                       MakeCalculatorEntry<name>())

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_REGISTRY_H_
