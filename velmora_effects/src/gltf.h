// GLTF: one glTF 2.0 file, ".gltf" (JSON text) or ".glb" (binary container),
// loaded at construction with the process-wide tinygltf loader: the parsed
// model (buffers read, images decoded with their own channel counts), an
// error flag and the loader's error and warning texts.
//
// Scene files and their names come from settings, so from outside: external
// buffer and image files are read only from the file's own folder and below
// it (checked after resolving links); data URIs are decoded in memory.
//
// Thread rules: any thread; loads are serialised on the one loader.
#ifndef VELMORA_EFFECTS_SRC_GLTF_H_
#define VELMORA_EFFECTS_SRC_GLTF_H_

#include <tiny_gltf.h>

#include <string>

namespace velmora::effects {

class GLTF {
 public:
  // Never throws for a bad file: has_error is set and error says why
  // ("Unsupported file extension: <ext>" for anything but ".gltf" or ".glb",
  // compared exactly).
  explicit GLTF(const std::string& path);

  tinygltf::Model model;
  bool has_error = false;
  std::string error;
  std::string warning;
};

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_GLTF_H_
