/*
 * Refuses relative names that climb upward, then canonicalises the resolved path and accepts
 * regular files only.
 */
#include "calculators/trv_vp/media_file.h"

#include <filesystem>
#include <system_error>

namespace trv::vp {

std::string resolve_media_file(const std::string& name, const std::string& resolved) {
  namespace fs = std::filesystem;
  const fs::path given(name);
  if (given.is_relative()) {
    // Normalising exposes a hidden climb: "a/../../b" becomes "../b" and is refused, "a/../b"
    // becomes "b".
    const fs::path normal = given.lexically_normal();
    if (!normal.empty() && *normal.begin() == "..") return {};
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(resolved, ec);
  if (ec || !fs::is_regular_file(canonical, ec) || ec) return {};
  return canonical.string();
}

}  // namespace trv::vp
