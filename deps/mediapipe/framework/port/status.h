// Status values of the graph framework are abseil's.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_PORT_STATUS_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_PORT_STATUS_H_

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "deps/mediapipe/framework/port/status_builder.h"
#include "deps/mediapipe/framework/port/status_macros.h"

namespace mediapipe {
using Status = absl::Status;
template <class T>
using StatusOr = absl::StatusOr<T>;
inline absl::Status OkStatus() { return absl::OkStatus(); }
}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_PORT_STATUS_H_
