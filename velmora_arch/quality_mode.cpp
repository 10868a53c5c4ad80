#include "velmora_arch/quality_mode.h"

namespace velmora {

std::string quality_mode_name(std::string_view model_quality) {
  std::string name = "k";
  name.append(model_quality);
  // Only ASCII letters change case; other bytes (UTF-8 included) stay.
  if (name.size() > 1 && name[1] >= 'a' && name[1] <= 'z') name[1] = static_cast<char>(name[1] - 'a' + 'A');
  return name;
}

std::optional<ModelQuality> quality_mode(std::string_view model_quality) {
  return model_quality_from_name(quality_mode_name(model_quality));
}

}  // namespace velmora
