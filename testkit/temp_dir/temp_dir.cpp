/*
 * Makes a uniquely named folder and deletes its whole tree on destruction; an empty path_ means
 * there is nothing to remove.
 */
#include "testkit/temp_dir/temp_dir.h"

#include <stdlib.h>

#include <system_error>

namespace testkit {

TempDir::TempDir(std::string_view stem) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(stem) + "_XXXXXX")).string();
  // mkdtemp writes the final name into pattern itself.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace testkit
