// The few plain types of the client's interface, with the layout the client
// uses: window handles, message parameters, rectangles and 16-byte ids.
#ifndef BROWSERHOST_BASE_WIN_TYPES_H_
#define BROWSERHOST_BASE_WIN_TYPES_H_

#include <cstdint>
#include <cstring>

#include "platform/window.h"

using HWND = platform::window::Handle;
using WPARAM = platform::window::WParam;
using LPARAM = platform::window::LParam;
using LRESULT = platform::window::LResult;
using UINT = std::uint32_t;

struct RECT {
  std::int32_t left;
  std::int32_t top;
  std::int32_t right;
  std::int32_t bottom;
};
static_assert(sizeof(RECT) == 16);

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

// Ids are compared as raw bytes.
inline bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

#endif  // BROWSERHOST_BASE_WIN_TYPES_H_
