// Our layer for the client's core utilities: where the client's bootstrap
// property file is, and a reader of such "key=value" files.
#ifndef HOSTLIBS_TBM_CORE_UTILS_TBM_CORE_UTILS_H_
#define HOSTLIBS_TBM_CORE_UTILS_TBM_CORE_UTILS_H_

#include <map>
#include <string>

namespace TBMCoreUtils {

class FileUtils {
 public:
  // $PARLUNE_BOOTSTRAP_FILE when set, else <config home>/parlune/bootstrap.properties
  // (<config home> is $XDG_CONFIG_HOME or ~/.config).
  static std::string getBootstrapFilePath();
};

// Reads a property file once: one "key=value" per line, blanks around key and
// value trimmed, lines starting with '#' or '!' and lines without '=' ignored;
// a later line wins over an earlier one. A missing file reads as empty.
class PropertyFileUtil {
 public:
  explicit PropertyFileUtil(const std::string& path);
  // True and the value when the key is present.
  bool getValue(const std::string& key, std::string& value) const;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace TBMCoreUtils

#endif  // HOSTLIBS_TBM_CORE_UTILS_TBM_CORE_UTILS_H_
