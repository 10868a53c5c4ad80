/*
 * Finds desktop entries by scanning folders on disk again at each call, and reads a product's name
 * out of its entry file. Both public lookups walk the same folder list in the same order, so the
 * name read belongs to the entry that wins its id. The only shared state is the override list,
 * which is copied under its mutex, so no lock is held during disk access.
 */
#include "platform/installed_products.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

namespace platform::installed_products {
namespace {

std::mutex g_mutex;
std::vector<std::filesystem::path> g_folders;  // guarded by g_mutex

std::vector<std::filesystem::path> folders() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_folders.empty()) return g_folders;
  }
  std::vector<std::filesystem::path> out;
  const char* home = std::getenv("XDG_DATA_HOME");
  // A relative or empty value counts as unset and falls through to HOME; with neither usable, the
  // user's folder is left out.
  if (home != nullptr && home[0] == '/') {
    out.emplace_back(std::filesystem::path(home) / "applications");
  } else if (const char* user = std::getenv("HOME"); user != nullptr && user[0] == '/') {
    out.emplace_back(std::filesystem::path(user) / ".local/share/applications");
  }
  std::string dirs = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = dirs.find(':', start);
    // For "/a:/b" the first pass takes two characters and moves start to 3; the second finds no
    // colon, takes the rest and ends the loop.
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && dir[0] == '/') out.emplace_back(std::filesystem::path(dir) / "applications");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Entries directly in `folder` (sub-folders are not walked), by id.
std::vector<std::pair<std::string, std::filesystem::path>> entries(const std::filesystem::path& folder) {
  std::vector<std::pair<std::string, std::filesystem::path>> out;
  std::error_code ec;
  // A missing or unreadable folder sets ec on construction, so it counts as empty instead of
  // throwing.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (path.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
    out.emplace_back(path.stem().string(), path);
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::filesystem::path> find(const std::string& code) {
  for (const auto& folder : folders()) {
    for (const auto& [id, path] : entries(folder)) {
      if (id == code) return path;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> product_codes() {
  std::vector<std::string> codes;
  std::set<std::string> seen;
  for (const auto& folder : folders()) {
    for (const auto& [id, path] : entries(folder)) {
      if (seen.insert(id).second) codes.push_back(id);
    }
  }
  return codes;
}

std::optional<std::string> product_name(const std::string& product_code) {
  auto path = find(product_code);
  if (!path) return std::nullopt;
  std::ifstream in(*path);
  std::string line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Another group's header turns this off again, so a Name= further down in an action group is
      // not taken.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    // A localized key such as "Name[de]=" differs at the fifth character and is passed over.
    if (inEntry && line.rfind("Name=", 0) == 0) return line.substr(5);
  }
  return std::nullopt;
}

void set_folders(std::vector<std::filesystem::path> folders) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_folders = std::move(folders);
}

}  // namespace platform::installed_products
