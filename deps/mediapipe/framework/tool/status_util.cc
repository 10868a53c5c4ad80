/*
 * Makes and recognizes the stop status, and combines or prefixes errors. The stop status is a
 * kOutOfRange error told apart by its exact message, so putting a non-empty prefix before it makes
 * IsStatusStop return false.
 */
#include "deps/mediapipe/framework/tool/status_util.h"

namespace mediapipe::tool {

absl::Status StatusStop() { return absl::OutOfRangeError("mediapipe::tool::StatusStop"); }

bool IsStatusStop(const absl::Status& status) {
  return status.code() == absl::StatusCode::kOutOfRange && status.message() == "mediapipe::tool::StatusStop";
}

absl::Status CombinedStatus(const std::string& prefix, const std::vector<absl::Status>& errors) {
  std::vector<const absl::Status*> real;
  // OK entries are dropped first, so a list of only OK statuses also yields OK.
  for (const absl::Status& e : errors) {
    if (!e.ok()) real.push_back(&e);
  }
  if (real.empty()) return absl::OkStatus();
  absl::StatusCode code = real[0]->code();
  for (const absl::Status* e : real) {
    // One differing code is enough: two kInternal errors and one kNotFound give kUnknown.
    if (e->code() != code) code = absl::StatusCode::kUnknown;
  }
  std::string message = prefix;
  if (real.size() == 1) {
    message += ": " + std::string(real[0]->message());
  } else {
    message += ":";
    for (const absl::Status* e : real) message += "\n" + std::string(e->message());
  }
  return absl::Status(code, message);
}

absl::Status AddStatusPrefix(const std::string& prefix, const absl::Status& status) {
  if (status.ok()) return status;
  return absl::Status(status.code(), prefix + std::string(status.message()));
}

}  // namespace mediapipe::tool
