// Our layer for the client's utility library: the client's default log folder.
#ifndef HOSTLIBS_PARLUNE_UTILS_PARLUNE_UTILS_H_
#define HOSTLIBS_PARLUNE_UTILS_PARLUNE_UTILS_H_

#include <string>

namespace parluneutils {

class FileUtils {
 public:
  // $PARLUNE_LOG_DIR when set, else <state home>/parlune/logs (<state home> is
  // $XDG_STATE_HOME or ~/.local/state). Not created here.
  static std::string getLogDirectory();
};

}  // namespace parluneutils

#endif  // HOSTLIBS_PARLUNE_UTILS_PARLUNE_UTILS_H_
