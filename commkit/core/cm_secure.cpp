#include "commkit/core/cm_secure.h"

#include <string.h>

#include "commkit/core/cm_string.h"

char* CM_SecureZero(char* data, uint32_t count) {
  if (!data) return data;
  // explicit_bzero is a clear the compiler may not drop, at memset's speed (a
  // byte loop through a volatile pointer cost half of a bulk transfer).
  ::explicit_bzero(data, count);
  return data + count;
}

void CM_SecureClearString(CCmString& text) {
  if (!text.empty()) CM_SecureZero(text.data(), static_cast<uint32_t>(text.size()));
  text.clear();
}
