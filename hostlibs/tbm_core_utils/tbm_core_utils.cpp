#include "hostlibs/tbm_core_utils/tbm_core_utils.h"

#include <cstdlib>
#include <fstream>

namespace TBMCoreUtils {
namespace {

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string FileUtils::getBootstrapFilePath() {
  if (const char* file = std::getenv("PARLUNE_BOOTSTRAP_FILE"); file && *file) return file;
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.config";
  } else {
    base = "/tmp";
  }
  return base + "/parlune/bootstrap.properties";
}

PropertyFileUtil::PropertyFileUtil(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == '!') continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    values_[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
  }
}

bool PropertyFileUtil::getValue(const std::string& key, std::string& value) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return false;
  value = it->second;
  return true;
}

}  // namespace TBMCoreUtils
