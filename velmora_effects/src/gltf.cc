#include "velmora_effects/src/gltf.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

namespace velmora::effects {
namespace {

namespace fs = std::filesystem;

// The folder a load may read from, canonical.
struct Confinement {
  fs::path root;
};

// `path` resolved (links included) when it names something inside the root.
bool resolve_inside(const std::string& path, const Confinement& confinement, fs::path* resolved) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return false;
  auto r = confinement.root.begin();
  auto p = canonical.begin();
  for (; r != confinement.root.end(); ++r, ++p) {
    if (p == canonical.end() || *p != *r) return false;
  }
  *resolved = canonical;
  return true;
}

bool file_exists(const std::string& path, void* user_data) {
  fs::path resolved;
  if (user_data == nullptr || !resolve_inside(path, *static_cast<Confinement*>(user_data), &resolved)) return false;
  std::error_code ec;
  return fs::is_regular_file(resolved, ec);
}

std::string expand_file_path(const std::string& path, void*) { return path; }

bool read_whole_file(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* user_data) {
  fs::path resolved;
  if (user_data == nullptr || !resolve_inside(path, *static_cast<Confinement*>(user_data), &resolved)) {
    if (err) *err += "File outside the scene's folder: " + path + "\n";
    return false;
  }
  std::ifstream in(resolved, std::ios::binary);
  if (!in) {
    if (err) *err += "File open error : " + path + "\n";
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool write_whole_file(std::string* err, const std::string& path, const std::vector<unsigned char>&, void*) {
  if (err) *err += "Writing is not supported: " + path + "\n";
  return false;
}

// The one loader of the process and the lock that serialises its loads (two
// compositor nodes may load scenes at the same time).
std::mutex loader_mutex;
tinygltf::TinyGLTF& loader() {
  static tinygltf::TinyGLTF instance;
  return instance;
}

}  // namespace

GLTF::GLTF(const std::string& path) {
  const std::string extension = fs::path(path).extension().string();
  if (extension != ".gltf" && extension != ".glb") {
    has_error = true;
    error = "Unsupported file extension: " + extension;
    return;
  }
  Confinement confinement;
  std::error_code ec;
  // The folder of the file itself, so a scene file reached through a link
  // reads the files beside its target.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(fs::path(path), ec), ec);
  confinement.root = resolved.parent_path();
  if (ec) {
    has_error = true;
    error = "File not found : " + path;
    return;
  }
  std::lock_guard<std::mutex> lock(loader_mutex);
  tinygltf::TinyGLTF& gltf = loader();
  gltf.SetPreserveImageChannels(true);
  gltf.SetFsCallbacks({&file_exists, &expand_file_path, &read_whole_file, &write_whole_file, &confinement});
  bool ok = false;
  try {
    ok = extension == ".gltf" ? gltf.LoadASCIIFromFile(&model, &error, &warning, resolved.string())
                              : gltf.LoadBinaryFromFile(&model, &error, &warning, resolved.string());
  } catch (const std::exception& e) {
    // Some damaged files make the loader throw (an index it looks up without
    // a check): a file that cannot be read, as any other.
    error += e.what();
    model = tinygltf::Model();
  }
  // The callbacks point at this frame's confinement: leave none behind.
  gltf.SetFsCallbacks({&file_exists, &expand_file_path, &read_whole_file, &write_whole_file, nullptr});
  has_error = !ok;
}

}  // namespace velmora::effects
