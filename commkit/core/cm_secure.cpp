#include "commkit/core/cm_secure.h"

#include "commkit/core/cm_string.h"

char* CM_SecureZero(char* data, uint32_t count) {
  if (!data) return data;
  volatile char* p = data;
  for (uint32_t i = 0; i < count; ++i) p[i] = 0;
  return data + count;
}

void CM_SecureClearString(CCmString& text) {
  if (!text.empty()) CM_SecureZero(text.data(), static_cast<uint32_t>(text.size()));
  text.clear();
}
