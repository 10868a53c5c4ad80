// A registry of the test's own: PARLUNE_REGISTRY_ROOT points at a fresh
// temporary folder for the fixture's life.
#ifndef COMMKIT_HTTP_TESTING_REGISTRY_ROOT_H_
#define COMMKIT_HTTP_TESTING_REGISTRY_ROOT_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/registry.h"

namespace cmtest {

// The environment variable belongs to the whole process, so two live instances do not nest: the
// later constructor's folder replaces the earlier one, and whichever destructor runs first unsets
// the variable for both.
class RegistryRoot {
 public:
  RegistryRoot() {
    std::string templ = (std::filesystem::temp_directory_path() / "cmreg-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    root_ = made ? made : templ;
    ::setenv("PARLUNE_REGISTRY_ROOT", root_.c_str(), 1);
  }
  ~RegistryRoot() {
    ::unsetenv("PARLUNE_REGISTRY_ROOT");
    // The error_code overload reports a failed removal through ec instead of throwing; an
    // exception leaving a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& path() const { return root_; }

  // Callers get one code for either failure: the status from create when no key comes back,
  // otherwise the result of the write.
  static long SetString(platform::registry::Hive hive, const std::string& key, const std::string& name,
                        const std::string& text) {
    long status = 0;
    auto k = platform::registry::Key::create(hive, key, status);
    return k ? k->set_string(name, text) : status;
  }
  static long SetDword(platform::registry::Hive hive, const std::string& key, const std::string& name,
                       uint32_t value) {
    long status = 0;
    auto k = platform::registry::Key::create(hive, key, status);
    return k ? k->set_value(name, platform::registry::kDword, &value, sizeof(value)) : status;
  }
  // Type and bytes are passed on independently, so a test can store a mismatched value, such as
  // three bytes typed as kDword.
  static long SetValue(platform::registry::Hive hive, const std::string& key, const std::string& name,
                       platform::registry::ValueType type, const std::string& bytes) {
    long status = 0;
    auto k = platform::registry::Key::create(hive, key, status);
    return k ? k->set_value(name, type, bytes.data(), bytes.size()) : status;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace cmtest

#endif  // COMMKIT_HTTP_TESTING_REGISTRY_ROOT_H_
