// The fixed ids of this build: the module id that DllEBGetId answers and the
// class and interface ids DllEBGetClassObject must be given. The client
// presents the same values.
#ifndef BROWSERHOST_IDS_H_
#define BROWSERHOST_IDS_H_

#include "browserhost/base/win_types.h"

namespace browserhost {

inline constexpr GUID kModuleId = {0x5b1f0c3e, 0x7d21, 0x4a8e, {0x9c, 0x44, 0x1e, 0x62, 0xa7, 0x0b, 0xd3, 0x15}};
inline constexpr GUID kFactoryClassId = {0xc2e84a71, 0x3f5d, 0x4b06, {0xa1, 0x9e, 0x58, 0x2d, 0x7c, 0x40, 0xe6, 0x9b}};
inline constexpr GUID kFactoryInterfaceId = {0x8a6d2f94, 0xb1c3, 0x47e5,
                                             {0x86, 0x0f, 0xd4, 0x3a, 0x91, 0x5c, 0x27, 0xe8}};

}  // namespace browserhost

#endif  // BROWSERHOST_IDS_H_
