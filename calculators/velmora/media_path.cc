/*
 * Decides from the text of a path alone whether it names a video; the extension returned is a view
 * into the caller's characters.
 */
#include "calculators/velmora/media_path.h"

namespace velmora {

std::string_view media_extension(std::string_view path) {
  // The drive prefix goes first, or "C:a.mp4" would be cut down to "C" at the colon below.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  const std::size_t separator = path.find_last_of("/\\");
  std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  const std::size_t colon = name.find(':');
  if (colon != std::string_view::npos) name = name.substr(0, colon);
  if (name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  // A name such as ".mp4" has no extension, while "a.b.mp4" gives ".mp4".
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot);
}

bool is_video_path(std::string_view path) {
  const std::string_view ext = media_extension(path);
  return ext == ".mp4" || ext == ".gif" || ext == ".mov";
}

}  // namespace velmora
