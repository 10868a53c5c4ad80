// Status helpers of the framework.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_TOOL_STATUS_UTIL_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_TOOL_STATUS_UTIL_H_

#include <string>
#include <vector>

#include "absl/status/status.h"

namespace mediapipe::tool {

// Returned by Process to stop a node (a source ends its stream this way)
// without an error.
absl::Status StatusStop();
bool IsStatusStop(const absl::Status& status);

// One status for several errors: OK when `errors` is empty; otherwise the
// common code (kUnknown when they differ) and the message
// "<prefix>: <message>" for one error, or "<prefix>:\n<m1>\n<m2>..." for more.
absl::Status CombinedStatus(const std::string& prefix, const std::vector<absl::Status>& errors);

// `status` with `prefix` put before its message.
absl::Status AddStatusPrefix(const std::string& prefix, const absl::Status& status);

}  // namespace mediapipe::tool

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_TOOL_STATUS_UTIL_H_
