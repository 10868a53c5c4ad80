// Process-wide state of the module, fixed when it is loaded: the start tick,
// the two window class names that share its suffix, and the number of the
// registered message "WV2_RUN_ASYNC_TASK".
#ifndef BROWSERHOST_BASE_MODULE_H_
#define BROWSERHOST_BASE_MODULE_H_

#include <cstdint>
#include <string>

#include "browserhost/base/win_types.h"

namespace browserhost {

std::uint32_t StartTick();
// "InterMessageOnly_%x" and "WV2_BrowserWindow_%x" of the start tick: at most
// 127 wide characters, as the fixed buffers they are kept in.
const std::wstring& MessageOnlyClassName();
const std::wstring& BrowserWindowClassName();
const std::string& MessageOnlyClassNameUtf8();
const std::string& BrowserWindowClassNameUtf8();
std::uint32_t AsyncTaskMessage();

// The class names for a given tick (what the names above are made from).
std::wstring ClassNameForTick(const wchar_t* prefix_format, std::uint32_t tick);

}  // namespace browserhost

#endif  // BROWSERHOST_BASE_MODULE_H_
