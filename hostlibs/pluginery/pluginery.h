// Our layer for the client's plug-in helper library: localized strings from a
// module's string table.
#ifndef HOSTLIBS_PLUGINERY_PLUGINERY_H_
#define HOSTLIBS_PLUGINERY_PLUGINERY_H_

#include <cstdint>
#include <string>

#include "hostlibs/plugin_host/module_resources.h"

namespace Pluginery {

// The string `id` of the module's string table; empty when the module has no
// such string.
std::wstring getLocalizedString(HINSTANCE instance, std::int32_t id);

}  // namespace Pluginery

#endif  // HOSTLIBS_PLUGINERY_PLUGINERY_H_
