// Where the effects engine's resource files (shaders, textures, scenes,
// models, background media) are found: a resource name such as
// "textures/x.dds" becomes a path to open. Process-wide state, set once on
// the main thread before any graph runs; no lock guards it.
#ifndef VELMORA_EFFECTS_SRC_RESOURCE_PATH_H_
#define VELMORA_EFFECTS_SRC_RESOURCE_PATH_H_

#include <string>

namespace velmora::effects {

// The path under which resource `name` is to be opened; the first rule that
// applies wins:
//  1. a name beginning with "/" comes back unchanged;
//  2. below the folder set with set_resources_dir;
//  3. below $VELMORA_EFFECTS_RESOURCES;
//  4. the runfiles location of "resources/<name>" (of `name` alone when
//     `prefixed` is false), when init_runfiles succeeded and it exists;
//  5. the "resources/<name>" entry of ./MANIFEST (read once per process);
//  6. ./resources/<name> when ./resources exists;
//  7. "resources/<name>" beside the nearest ".runfiles" ancestor of the
//     current folder;
//  8. "resources/<name>".
// Never fails.
std::string get_resource_path(const std::string& name, bool prefixed = true);

// Builds the runfiles lookup of rule 4 for the program path: the folder
// "<program>.runfiles/" when it exists, else the file
// "<program>.runfiles_manifest" (lines "<key> <path>"). Returns the error
// text, empty on success; a new lookup replaces the old one.
std::string init_runfiles(const std::string& program);

// The resources folder of rule 2. A folder that does not exist is refused
// with a line on stderr and the earlier setting stays; an empty string clears
// the setting.
void set_resources_dir(const std::string& dir);

// Forgets the resources folder, the runfiles lookup and the manifest, so that
// a test can check that the manifest is read again on first need.
void reset_resource_lookup_for_testing();

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_RESOURCE_PATH_H_
