/*
 * Composes the error that a failed RET_CHECK returns.
 */
#include "deps/mediapipe/framework/port/status_builder.h"

namespace mediapipe {

StatusBuilder RetCheckFailure(const char* file, int line, const char* condition) {
  StatusBuilder b(absl::StatusCode::kInternal,
                  std::string("RET_CHECK failure (") + file + ":" + std::to_string(line) + ") " +
                      condition);
  // Makes Append put a space before the first non-empty piece streamed.
  b.pending_separator_ = true;
  return b;
}

}  // namespace mediapipe
