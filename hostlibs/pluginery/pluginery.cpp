#include "hostlibs/pluginery/pluginery.h"

#include "platform/text.h"

namespace Pluginery {

std::wstring getLocalizedString(HINSTANCE instance, std::int32_t id) {
  if (instance == nullptr) return {};
  const char* text = instance->string(id);
  if (text == nullptr) return {};
  return platform::text::utf8_to_wide(text).value_or(std::wstring());
}

}  // namespace Pluginery
