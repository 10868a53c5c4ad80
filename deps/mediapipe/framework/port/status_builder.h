// StatusBuilder: an error status whose message is streamed together, as
// RET_CHECK(cond) << "more text" needs.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_PORT_STATUS_BUILDER_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_PORT_STATUS_BUILDER_H_

#include <sstream>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace mediapipe {

class StatusBuilder {
 public:
  StatusBuilder(absl::StatusCode code, std::string prefix) : code_(code), text_(std::move(prefix)) {}
  explicit StatusBuilder(const absl::Status& status)
      : code_(status.code()), text_(std::string(status.message())) {}

  template <class T>
  StatusBuilder& operator<<(const T& value) & {
    Append(value);
    return *this;
  }
  template <class T>
  StatusBuilder&& operator<<(const T& value) && {
    Append(value);
    return std::move(*this);
  }

  absl::Status Build() const { return absl::Status(code_, text_); }
  operator absl::Status() const { return Build(); }  // NOLINT: implicit by design
  template <class T>
  operator absl::StatusOr<T>() const {  // NOLINT
    return absl::StatusOr<T>(Build());
  }
  bool ok() const { return code_ == absl::StatusCode::kOk; }

 private:
  template <class T>
  void Append(const T& value) {
    std::ostringstream s;
    s << value;
    std::string piece = s.str();
    if (piece.empty()) return;
    // Text streamed after the condition of a failed check is set off by a space.
    if (pending_separator_ && !text_.empty() && text_.back() != ' ') text_ += ' ';
    pending_separator_ = false;
    text_ += piece;
  }
  friend StatusBuilder RetCheckFailure(const char*, int, const char*);

  absl::StatusCode code_;
  std::string text_;
  bool pending_separator_ = false;
};

// The status of a failed RET_CHECK: internal error "RET_CHECK failure (file:line) condition".
StatusBuilder RetCheckFailure(const char* file, int line, const char* condition);

inline StatusBuilder InternalErrorBuilder() { return StatusBuilder(absl::StatusCode::kInternal, ""); }
inline StatusBuilder InvalidArgumentErrorBuilder() {
  return StatusBuilder(absl::StatusCode::kInvalidArgument, "");
}
inline StatusBuilder UnknownErrorBuilder() { return StatusBuilder(absl::StatusCode::kUnknown, ""); }
inline StatusBuilder FailedPreconditionErrorBuilder() {
  return StatusBuilder(absl::StatusCode::kFailedPrecondition, "");
}
inline StatusBuilder NotFoundErrorBuilder() { return StatusBuilder(absl::StatusCode::kNotFound, ""); }

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_PORT_STATUS_BUILDER_H_
