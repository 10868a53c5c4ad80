/*
 * Turns resource names into paths by trying several places in order, and holds the settings that
 * steer the search. The functions share one process-wide state without a lock, so setup has to be
 * finished before concurrent lookups begin. Only the runfiles step checks that the file itself
 * exists; a path from another step may still fail to open. The environment variable is read afresh
 * by each lookup that reaches it, while ./MANIFEST is cached.
 */
#include "velmora_effects/src/resource_path.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

namespace velmora::effects {
namespace {

namespace fs = std::filesystem;

struct Runfiles {
  std::string dir;                                // "<program>.runfiles", or empty
  std::map<std::string, std::string> manifest;  // used when dir is empty
};

struct LookupState {
  std::string resources_dir;
  Runfiles runfiles;
  bool runfiles_ok = false;
  std::map<std::string, std::string> manifest;
  bool manifest_loaded = false;
};

LookupState& state() {
  static LookupState s;
  return s;
}

// "<key> <value>" per line, split at the first space; a later key replaces an
// earlier one; lines without a space are skipped.
std::map<std::string, std::string> read_pairs(const std::string& path) {
  std::map<std::string, std::string> pairs;
  // A file that cannot be opened gives an empty map, not an error.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    // "a b c" gives key "a" and value "b c", so paths may contain spaces.
    pairs[line.substr(0, space)] = line.substr(space + 1);
  }
  return pairs;
}

// An empty result means not found. With a folder the path is only put together, so the caller has
// to check that it exists.
std::string runfiles_location(const Runfiles& runfiles, const std::string& key) {
  if (!runfiles.dir.empty()) return runfiles.dir + "/" + key;
  auto it = runfiles.manifest.find(key);
  return it == runfiles.manifest.end() ? std::string() : it->second;
}

}  // namespace

std::string get_resource_path(const std::string& name, bool prefixed) {
  LookupState& s = state();
  if (!name.empty() && name[0] == '/') return name;
  if (!s.resources_dir.empty()) return s.resources_dir + "/" + name;
  if (const char* env = std::getenv("VELMORA_EFFECTS_RESOURCES"); env != nullptr) return std::string(env) + "/" + name;
  std::error_code ec;
  if (s.runfiles_ok) {
    const std::string location = runfiles_location(s.runfiles, prefixed ? "resources/" + name : name);
    if (!location.empty() && fs::exists(location, ec)) return location;
  }
  if (!s.manifest_loaded) {
    // Set whatever the read finds, so a missing MANIFEST is not opened again at every lookup.
    s.manifest_loaded = true;
    s.manifest = read_pairs("MANIFEST");
  }
  if (auto it = s.manifest.find("resources/" + name); it != s.manifest.end()) return it->second;
  // A current folder that is gone leaves only the last answer, not an exception
  // on a graph thread.
  const fs::path cwd = fs::current_path(ec);
  if (ec) return "resources/" + name;
  if (fs::exists(cwd / "resources", ec)) return cwd.string() + "/resources/" + name;
  // Climbs from the current folder's parent and stops at the root, which is its own parent. From
  // /a/p.runfiles/main the first step reaches /a/p.runfiles, and its resources folder is used.
  for (fs::path at = cwd; !at.empty() && at.parent_path() != at;) {
    at = at.parent_path();
    const std::string p = at.string();
    // The size test must come first: for a shorter path size() - 9 would wrap around and compare
    // would throw.
    if (p.size() >= 9 && p.compare(p.size() - 9, 9, ".runfiles") == 0) return p + "/resources/" + name;
  }
  return "resources/" + name;
}

std::string init_runfiles(const std::string& program) {
  LookupState& s = state();
  Runfiles runfiles;
  std::string error;
  std::error_code ec;
  if (program.empty()) {
    error = "no program path to find runfiles for";
  } else if (fs::is_directory(program + ".runfiles", ec)) {
    runfiles.dir = program + ".runfiles";
  } else if (fs::is_regular_file(program + ".runfiles_manifest", ec)) {
    runfiles.manifest = read_pairs(program + ".runfiles_manifest");
  } else {
    error = "cannot find runfiles of " + program;
  }
  // Stored on failure too, so a failed call drops the earlier lookup and turns the runfiles rule
  // off.
  s.runfiles = std::move(runfiles);
  s.runfiles_ok = error.empty();
  return error;
}

void set_resources_dir(const std::string& dir) {
  if (!dir.empty()) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      std::cerr << "set_resources_dir: no such folder, keeping the earlier lookup: " << dir << std::endl;
      return;
    }
  }
  state().resources_dir = dir;
}

void reset_resource_lookup_for_testing() { state() = LookupState{}; }

}  // namespace velmora::effects
