/*
 * Keeps one mutex-guarded map from unqualified calculator name to its entry, filled by
 * registration and read by lookups.
 */
#include "deps/mediapipe/framework/calculator_registry.h"

#include <map>
#include <mutex>

#include "platform/no_destructor.h"
#include "deps/mediapipe/framework/port/logging.h"

namespace mediapipe::internal {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, CalculatorEntry> entries;
};

// Built on first call, so registrations from static initialisers in other source files find it
// ready whatever their order.
Registry& GetRegistry() {
  static parlune::NoDestructor<Registry> r;  // lives to the end of the process
  return *r;
}

}  // namespace

std::string UnqualifiedName(const char* name) {
  std::string s(name);
  size_t pos = s.rfind("::");
  // The last "::" counts: "a::b::Foo" has it at 4, so the result starts at 6, "Foo".
  return pos == std::string::npos ? s : s.substr(pos + 2);
}

void CalculatorRegistry::Register(const std::string& name, CalculatorEntry entry) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.entries.count(name)) LOG(WARNING) << "Calculator \"" << name << "\" is registered twice";
  r.entries[name] = std::move(entry);
}

const CalculatorEntry* CalculatorRegistry::Find(const std::string& name) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.entries.find(name);
  // The pointer outlives the lock because map nodes never move and nothing erases entries;
  // registering the name again overwrites the entry in place.
  return it == r.entries.end() ? nullptr : &it->second;
}

std::vector<std::string> CalculatorRegistry::Names() {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<std::string> names;
  for (auto& [n, e] : r.entries) names.push_back(n);
  return names;
}

}  // namespace mediapipe::internal
