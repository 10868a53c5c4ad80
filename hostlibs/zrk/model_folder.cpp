/*
 * Turns a model id into a file path by checking the id and appending it to the resources folder,
 * which is looked up anew at each call, so a changed setting affects later paths only.
 */
#include "hostlibs/zrk/model_folder.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#ifndef ZRK_BUILD_RESOURCES_FOLDER
#define ZRK_BUILD_RESOURCES_FOLDER ""
#endif

namespace zrk {
namespace {

std::mutex folder_mutex;
std::string& explicit_folder() {
  static std::string folder;  // guarded by folder_mutex
  return folder;
}

bool plain_name(const std::string& id) {
  // With '/' refused below and ".." here, an id stays one folder deep under the models folder.
  if (id.empty() || id == "." || id == ".." || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void setResourcesFolder(const std::string& folder) {
  std::lock_guard lock(folder_mutex);
  explicit_folder() = folder;
}

std::string resourcesFolder() {
  {
    std::lock_guard lock(folder_mutex);
    if (!explicit_folder().empty()) return explicit_folder();
  }
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("VELMORA_EFFECTS_RESOURCES"); env && *env) return env;
  return ZRK_BUILD_RESOURCES_FOLDER;
}

std::string modelFilePath(const std::string& modelId) {
  if (!plain_name(modelId)) throw std::invalid_argument("zrk: model id \"" + modelId + "\" is not a plain name");
  std::string root = resourcesFolder();
  // No slash is added to an empty root, as that would make the path absolute.
  if (!root.empty() && root.back() != '/') root += '/';
  return root + "models/velmora/" + modelId + "/model.tflite";
}

}  // namespace zrk
