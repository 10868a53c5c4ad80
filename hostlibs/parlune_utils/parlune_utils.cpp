#include "hostlibs/parlune_utils/parlune_utils.h"

#include <cstdlib>

namespace parluneutils {

std::string FileUtils::getLogDirectory() {
  if (const char* dir = std::getenv("PARLUNE_LOG_DIR"); dir && *dir) return dir;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) return std::string(xdg) + "/parlune/logs";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/parlune/logs";
  return "/tmp/parlune/logs";
}

}  // namespace parluneutils
