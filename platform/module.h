// Where code lives on disk, and loading shared libraries by full path.
#ifndef PLATFORM_MODULE_H_
#define PLATFORM_MODULE_H_

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace platform::module {

// Absolute path of the running program (/proc/self/exe).
std::filesystem::path program_path(std::error_code& ec);

// Absolute path of the shared object (or program) that contains `address`,
// typically the address of a function of the calling library.
std::filesystem::path module_path_of(const void* address, std::error_code& ec);

// The folder of module_path_of(address).
std::filesystem::path module_folder_of(const void* address, std::error_code& ec);

// A library opened with dlopen. Only absolute paths are accepted, so the search
// path never decides which file is loaded. Closed when destroyed.
class Library {
 public:
  // Returns nullptr and sets *error (when given) to the loader's message.
  static std::unique_ptr<Library> open(const std::filesystem::path& path, std::string* error = nullptr);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // nullptr when the library has no such symbol.
  void* symbol(const char* name) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  Library(void* handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::filesystem::path path_;
};

}  // namespace platform::module

#endif  // PLATFORM_MODULE_H_
