// The bytes a message block chain holds, for the tests that compare what a
// PDU or the send buffer wrote byte by byte.
#ifndef COMMKIT_CONNSVC_TESTS_CS_BLOCK_BYTES_H_
#define COMMKIT_CONNSVC_TESTS_CS_BLOCK_BYTES_H_

#include <vector>

#include "commkit/core/cm_message_block.h"

namespace csbytes {

using Bytes = std::vector<unsigned char>;

inline Bytes Flatten(const CCmMessageBlock& mb) {
  const CCmString s = mb.FlattenChained();
  return Bytes(s.begin(), s.end());
}

}  // namespace csbytes

#endif  // COMMKIT_CONNSVC_TESTS_CS_BLOCK_BYTES_H_
