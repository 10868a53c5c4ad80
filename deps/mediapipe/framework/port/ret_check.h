// RET_CHECK family: return an internal error from the enclosing function
// (absl::Status or absl::StatusOr) when a condition fails. The message reads
// "RET_CHECK failure (file:line) <condition>" followed by any streamed text.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_PORT_RET_CHECK_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_PORT_RET_CHECK_H_

#include "deps/mediapipe/framework/port/status.h"

#define RET_CHECK(cond) \
  if (cond)             \
    ;                   \
  else                  \
    return ::mediapipe::RetCheckFailure(__FILE__, __LINE__, #cond)

#define RET_CHECK_FAIL() return ::mediapipe::RetCheckFailure(__FILE__, __LINE__, "")
#define RET_CHECK_OK(status) MP_RETURN_IF_ERROR(status)
#define RET_CHECK_EQ(a, b) RET_CHECK((a)==(b))
#define RET_CHECK_NE(a, b) RET_CHECK((a)!=(b))
#define RET_CHECK_LT(a, b) RET_CHECK((a)<(b))
#define RET_CHECK_LE(a, b) RET_CHECK((a)<=(b))
#define RET_CHECK_GT(a, b) RET_CHECK((a)>(b))
#define RET_CHECK_GE(a, b) RET_CHECK((a)>=(b))

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_PORT_RET_CHECK_H_
