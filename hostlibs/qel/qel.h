// Our layer for the client's window library: the application object that
// loads a module's window resources and skins, and the current theme.
//
// Threads: the UI thread only.
#ifndef HOSTLIBS_QEL_QEL_H_
#define HOSTLIBS_QEL_QEL_H_

#include <cstdint>
#include <string>

#include "hostlibs/plugin_host/module_resources.h"

namespace QEL {

enum Theme : std::int32_t { kThemeDefault = 0, kThemeDistinct = 1, kThemeDark = 2 };

class Application {
 public:
  // The process's application object (never null).
  static Application* current();

  // With a name: loads the resource XML `name` (type HTML) of `instance`
  // under `selector`. Without a name: applies the skin resource `skinName`.
  // False when the module has no such resource.
  bool loadResource(HINSTANCE instance, const char* name, std::int32_t selector, const char* skinName = nullptr);

 private:
  Application() = default;
};

// The client's current theme and the name of its skin resource
// ("SKIN_DEFAULT", "SKIN_DISTINCT", "SKIN_DARK").
Theme getTheme();
const char* getThemeSkinName();

}  // namespace QEL

#endif  // HOSTLIBS_QEL_QEL_H_
