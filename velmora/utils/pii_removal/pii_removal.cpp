#include "velmora/utils/pii_removal/pii_removal.h"

namespace velmora::utils::pii_removal {

std::string remove_pii_from_path(std::string_view text) {
  std::string masked(kPathMarker);
  // Only the last component's extension survives: a dot in a folder name
  // would otherwise carry the rest of the path (folder and file names) along.
  // Both separators count, as outside paths may come in either form.
  const std::size_t separator = text.find_last_of("/\\");
  const std::size_t name_start = separator == std::string_view::npos ? 0 : separator + 1;
  const std::size_t dot = text.rfind('.');
  if (dot != std::string_view::npos && dot >= name_start) masked.append(text.substr(dot));
  return masked;
}

std::string strip_path_pii(std::string_view path) {
  if (path.empty()) return std::string();
  return remove_pii_from_path(path);
}

}  // namespace velmora::utils::pii_removal
