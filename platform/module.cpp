/*
 * Maps code addresses to files through dladdr and wraps dlopen handles in an owning object.
 * Loading and unloading both end in crash::refresh_modules, called once the set of loaded modules
 * has changed.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include "platform/crash.h"

namespace platform::module {

std::filesystem::path program_path(std::error_code& ec) {
  ec.clear();
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path;
}

std::filesystem::path module_path_of(const void* address, std::error_code& ec) {
  ec.clear();
  Dl_info info{};
  // Unlike many C calls, dladdr returns 0 for failure, here an address inside no loaded object.
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  std::filesystem::path path(info.dli_fname);
  // The loader names the main program by the argv[0] it was started with, which
  // may be relative to a folder the process has since left.
  if (path.is_relative()) return program_path(ec);
  std::filesystem::path absolute = std::filesystem::weakly_canonical(path, ec);
  if (ec) return {};
  return absolute;
}

std::filesystem::path module_folder_of(const void* address, std::error_code& ec) {
  std::filesystem::path path = module_path_of(address, ec);
  if (ec) return {};
  return path.parent_path();
}

std::unique_ptr<Library> Library::open(const std::filesystem::path& path, std::string* error) {
  if (!path.is_absolute()) {
    if (error) *error = "not an absolute path: " + path.string();
    return nullptr;
  }
  // Drops any older pending error, so the message read after a failed dlopen belongs to this call.
  dlerror();
  // RTLD_NOW resolves symbols here, so an unresolved one fails the open rather than a later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error) {
      const char* message = dlerror();
      *error = message ? message : "cannot load " + path.string();
    }
    return nullptr;
  }
  crash::refresh_modules();
  return std::unique_ptr<Library>(new Library(handle, path));
}

// Pointers obtained from symbol() must not be used afterwards, since dlclose may unmap their code.
Library::~Library() {
  if (handle_ != nullptr) {
    dlclose(handle_);
    crash::refresh_modules();
  }
}

void* Library::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

}  // namespace platform::module
