#include "hostlibs/qel/qel.h"

#include <mutex>
#include <vector>

#include "hostlibs/qel/testing/qel_testing.h"

namespace QEL {
namespace {

struct State {
  std::mutex mutex;
  Theme theme = kThemeDefault;
  std::vector<testing::Load> loads;  // guarded by mutex
};

State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

Application* Application::current() {
  static Application application;
  return &application;
}

bool Application::loadResource(HINSTANCE instance, const char* name, std::int32_t selector, const char* skinName) {
  const char* wanted = name != nullptr ? name : skinName;
  bool found = instance != nullptr && wanted != nullptr && instance->find("HTML", wanted) != nullptr;
  std::lock_guard<std::mutex> lock(state().mutex);
  state().loads.push_back({instance, name ? name : "", selector, name ? "" : (skinName ? skinName : ""), found});
  return found;
}

Theme getTheme() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().theme;
}

const char* getThemeSkinName() {
  switch (getTheme()) {
    case kThemeDark:
      return "SKIN_DARK";
    case kThemeDistinct:
      return "SKIN_DISTINCT";
    default:
      return "SKIN_DEFAULT";
  }
}

namespace testing {

void setTheme(Theme theme) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().theme = theme;
}

std::vector<Load> loads() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().loads;
}

void reset() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().loads.clear();
  state().theme = kThemeDefault;
}

}  // namespace testing
}  // namespace QEL
