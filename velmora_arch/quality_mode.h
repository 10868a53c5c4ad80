// The start-up model quality: the command line's name ("low", "med", "high")
// with its first character upper-cased and "k" in front, looked up
// case-sensitively among the ModelQuality names. So "med" and "Med" give
// kMed, "MED" gives kMED (not a quality) and "" gives "k".
#ifndef VELMORA_ARCH_QUALITY_MODE_H_
#define VELMORA_ARCH_QUALITY_MODE_H_

#include <optional>
#include <string>
#include <string_view>

#include "velmora/settings/settings.h"

namespace velmora {

std::string quality_mode_name(std::string_view model_quality);
// The quality of quality_mode_name(model_quality), if it names one.
std::optional<ModelQuality> quality_mode(std::string_view model_quality);

}  // namespace velmora

#endif  // VELMORA_ARCH_QUALITY_MODE_H_
