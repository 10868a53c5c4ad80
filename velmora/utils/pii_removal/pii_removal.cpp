#include "velmora/utils/pii_removal/pii_removal.h"

namespace velmora::utils::pii_removal {

std::string remove_pii_from_path(std::string_view text) {
  std::string masked(kPathMarker);
  const std::size_t dot = text.rfind('.');
  if (dot != std::string_view::npos) masked.append(text.substr(dot));
  return masked;
}

std::string strip_path_pii(std::string_view path) {
  if (path.empty()) return std::string();
  return remove_pii_from_path(path);
}

}  // namespace velmora::utils::pii_removal
