// Masking of file paths before they reach a log: nothing of a path but the
// extension of its last component is written.
#ifndef VELMORA_UTILS_PII_REMOVAL_PII_REMOVAL_H_
#define VELMORA_UTILS_PII_REMOVAL_PII_REMOVAL_H_

#include <string>
#include <string_view>

namespace velmora::utils::pii_removal {

inline constexpr std::string_view kPathMarker = "{filepath}";

// "{filepath}" followed by the text from its last dot to its end when that
// dot is in the last component ('/' and '\\' both separate), else "{filepath}"
// alone (a text without a dot and the empty text included).
std::string remove_pii_from_path(std::string_view text);

// The same, except that an empty path stays empty (the controller side's
// convention for paths the caller chose).
std::string strip_path_pii(std::string_view path);

}  // namespace velmora::utils::pii_removal

#endif  // VELMORA_UTILS_PII_REMOVAL_PII_REMOVAL_H_
