// MP_RETURN_IF_ERROR and MP_ASSIGN_OR_RETURN (also spelled ASSIGN_OR_RETURN).
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_PORT_STATUS_MACROS_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_PORT_STATUS_MACROS_H_

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "deps/mediapipe/framework/port/status_builder.h"

#define MP_STATUS_MACROS_CONCAT_INNER(a, b) a##b
#define MP_STATUS_MACROS_CONCAT(a, b) MP_STATUS_MACROS_CONCAT_INNER(a, b)

// Returns the status of `expr` from the enclosing function when it is an error.
#define MP_RETURN_IF_ERROR(expr)                                                  \
  if (::absl::Status mp_status_ = ::mediapipe::status_macros_internal::ToStatus(expr); \
      mp_status_.ok())                                                            \
    ;                                                                             \
  else                                                                            \
    return ::mediapipe::StatusBuilder(mp_status_)

#ifndef RETURN_IF_ERROR
#define RETURN_IF_ERROR(expr) MP_RETURN_IF_ERROR(expr)
#endif

// MP_ASSIGN_OR_RETURN(lhs, expr): evaluates the StatusOr `expr`; on error
// returns its status, otherwise assigns (or declares) lhs from its value.
#define MP_ASSIGN_OR_RETURN(lhs, expr) \
  MP_ASSIGN_OR_RETURN_IMPL(MP_STATUS_MACROS_CONCAT(mp_statusor_, __LINE__), lhs, expr)
#define MP_ASSIGN_OR_RETURN_IMPL(var, lhs, expr) \
  auto var = (expr);                             \
  if (!var.ok()) return var.status();            \
  lhs = std::move(var).value()

#ifndef ASSIGN_OR_RETURN
#define ASSIGN_OR_RETURN(lhs, expr) MP_ASSIGN_OR_RETURN(lhs, expr)
#endif

namespace mediapipe::status_macros_internal {
inline absl::Status ToStatus(const absl::Status& s) { return s; }
inline absl::Status ToStatus(absl::Status&& s) { return std::move(s); }
template <class T>
absl::Status ToStatus(const absl::StatusOr<T>& s) {
  return s.status();
}
inline absl::Status ToStatus(const StatusBuilder& b) { return b.Build(); }
}  // namespace mediapipe::status_macros_internal

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_PORT_STATUS_MACROS_H_
