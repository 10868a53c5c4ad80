// The few plain types of the client's interface, with the layout the client
// uses: window handles, message parameters, rectangles and 16-byte ids (the
// last two shared with the COM layer).
#ifndef BROWSERHOST_BASE_WIN_TYPES_H_
#define BROWSERHOST_BASE_WIN_TYPES_H_

#include <cstdint>
#include <cstring>

#include "hostlibs/com/com.h"
#include "platform/window.h"

using HWND = platform::window::Handle;
using WPARAM = platform::window::WParam;
using LPARAM = platform::window::LParam;
using LRESULT = platform::window::LResult;
using UINT = std::uint32_t;

// Ids are compared as raw bytes.
inline bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

#endif  // BROWSERHOST_BASE_WIN_TYPES_H_
