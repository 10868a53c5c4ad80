// Where the engine finds its models.
//
// A model id names a folder below "<resources>/models/velmora"; the folder
// holds the model file "model.tflite". The resources folder is, in order:
// the folder given to setResourcesFolder, else the folder named by the
// environment variable VELMORA_EFFECTS_RESOURCES, else the resources folder
// of the build tree, where the build installs the models.
//
// Thread-safe.
#ifndef HOSTLIBS_ZRK_MODEL_FOLDER_H_
#define HOSTLIBS_ZRK_MODEL_FOLDER_H_

#include <string>

namespace zrk {

// Sets the process's resources folder (the processor's resources root). An
// empty text returns to the fallbacks.
void setResourcesFolder(const std::string& folder);

// The resources folder in effect.
std::string resourcesFolder();

// Path of the model file for a model id. Throws std::invalid_argument for an
// id that is not a plain folder name (empty, ".", "..", or holding anything
// but letters, digits, '_', '-' and '.').
std::string modelFilePath(const std::string& modelId);

}  // namespace zrk

#endif  // HOSTLIBS_ZRK_MODEL_FOLDER_H_
