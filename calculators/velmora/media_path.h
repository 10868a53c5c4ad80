// How background and overlay media paths from the settings are classified.
// The client writes these paths in its own platform's form, so both '/' and
// '\' separate components, a leading drive ("C:") is a root name, and a colon
// inside the last component starts a stream suffix that is not part of the
// file name. The source select and the file sources must agree on every path,
// so all of them ask here.
#ifndef CALCULATORS_VELMORA_MEDIA_PATH_H_
#define CALCULATORS_VELMORA_MEDIA_PATH_H_

#include <string_view>

namespace velmora {

// The extension of the last component of `path`, from its last dot on (".mp4"),
// or empty when that component has none: "." and "..", a name whose only dot
// is its first character (".mp4"), a name without a dot, and a path that ends
// in a separator. The view points into `path`.
std::string_view media_extension(std::string_view path);

// True when `path` names a video by its extension: exactly ".mp4", ".gif" or
// ".mov", case-sensitive.
bool is_video_path(std::string_view path);

}  // namespace velmora

#endif  // CALCULATORS_VELMORA_MEDIA_PATH_H_
