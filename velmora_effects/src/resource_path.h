// Where the effects engine's resource files (shaders, textures, scenes,
// models, background media) are found: a resource name such as
// "textures/x.dds" becomes a path to open. Process-wide state, set once on
// the main thread before any graph runs.
#ifndef VELMORA_EFFECTS_SRC_RESOURCE_PATH_H_
#define VELMORA_EFFECTS_SRC_RESOURCE_PATH_H_

#include <string>

namespace velmora::effects {

// The path under which resource `name` is to be opened. An absolute name
// comes back unchanged; any other name is put below the resources folder:
// the one set with set_resources_dir, else $VELMORA_EFFECTS_RESOURCES, else
// the "resources/<name>" entry of ./MANIFEST, else ./resources, else the
// "resources" folder beside the nearest ".runfiles" ancestor of the current
// folder, else "resources/<name>". Never fails.
std::string get_resource_path(const std::string& name, bool prefixed = true);

// The resources folder for all later lookups.
void set_resources_dir(const std::string& dir);

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_RESOURCE_PATH_H_
