// Test helpers: MP_ASSERT_OK / MP_EXPECT_OK print the status on failure.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_PORT_STATUS_MATCHERS_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_PORT_STATUS_MATCHERS_H_

#include <gtest/gtest.h>

#include "deps/mediapipe/framework/port/status_macros.h"

// The expression is evaluated once into a local status, so a call with side effects may be passed.
// The do/while turns the macro into a single statement that fits under an unbraced if.
#define MP_EXPECT_OK(expr)                                                    \
  do {                                                                        \
    ::absl::Status mp_matcher_status_ =                                       \
        ::mediapipe::status_macros_internal::ToStatus(expr);                  \
    EXPECT_TRUE(mp_matcher_status_.ok()) << mp_matcher_status_;               \
  } while (false)

// ASSERT_TRUE returns from the enclosing function on failure, so this form needs a function
// returning void; MP_EXPECT_OK carries on instead.
#define MP_ASSERT_OK(expr)                                                    \
  do {                                                                        \
    ::absl::Status mp_matcher_status_ =                                       \
        ::mediapipe::status_macros_internal::ToStatus(expr);                  \
    ASSERT_TRUE(mp_matcher_status_.ok()) << mp_matcher_status_;               \
  } while (false)

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_PORT_STATUS_MATCHERS_H_
