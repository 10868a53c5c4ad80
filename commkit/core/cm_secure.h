// Wiping of memory that held transmitted data.
#ifndef COMMKIT_CORE_CM_SECURE_H_
#define COMMKIT_CORE_CM_SECURE_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"

class CCmString;

// Writes 0 into each of the `count` bytes at `data`, one byte after the
// other, with stores the compiler keeps even when the memory is freed right
// after. Returns the position just past the last byte (`data` when count is
// 0). Only for memory the caller owns: the library wipes its own copies.
CM_EXPORT char* CM_SecureZero(char* data, uint32_t count);

// Overwrites every character of `text` with 0 and leaves it empty.
CM_EXPORT void CM_SecureClearString(CCmString& text);

#endif  // COMMKIT_CORE_CM_SECURE_H_
