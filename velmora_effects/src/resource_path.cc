#include "velmora_effects/src/resource_path.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace velmora::effects {
namespace {

namespace fs = std::filesystem;

std::string& resources_dir() {
  static std::string dir;
  return dir;
}

bool manifest_loaded = false;
std::map<std::string, std::string>& manifest() {
  static std::map<std::string, std::string> entries;
  return entries;
}

void load_manifest() {
  manifest_loaded = true;
  std::ifstream in("MANIFEST");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    manifest()[line.substr(0, space)] = line.substr(space + 1);
  }
}

// A name the client's platform writes as absolute: "/x", or "C:/x", "C:\x".
bool is_absolute(const std::string& name) {
  if (fs::path(name).is_absolute()) return true;
  return name.size() >= 3 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
         name[1] == ':' && (name[2] == '/' || name[2] == '\\');
}

}  // namespace

std::string get_resource_path(const std::string& name, bool /*prefixed*/) {
  if (is_absolute(name)) return name;
  if (!resources_dir().empty()) return resources_dir() + "/" + name;
  if (const char* env = std::getenv("VELMORA_EFFECTS_RESOURCES"); env != nullptr) return std::string(env) + "/" + name;
  if (!manifest_loaded) load_manifest();
  if (auto it = manifest().find("resources/" + name); it != manifest().end()) return it->second;
  // A current folder that is gone leaves only the last answer, not an exception
  // on a graph thread.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return "resources/" + name;
  if (fs::exists(cwd / "resources", ec)) return cwd.string() + "/resources/" + name;
  for (fs::path at = cwd; !at.empty() && at.parent_path() != at;) {
    at = at.parent_path();
    const std::string s = at.string();
    if (s.size() >= 9 && s.compare(s.size() - 9, 9, ".runfiles") == 0) return s + "/resources/" + name;
  }
  return "resources/" + name;
}

void set_resources_dir(const std::string& dir) { resources_dir() = dir; }

}  // namespace velmora::effects
