// What the vidmill object tells the test seam (testing/recorder.h).
#ifndef HOSTLIBS_VIDMILL_TESTING_RECORDER_INTERNAL_H_
#define HOSTLIBS_VIDMILL_TESTING_RECORDER_INTERNAL_H_

#include "hostlibs/vidmill/testing/recorder.h"

namespace vidmill::testing::internal {

// Cheap when the seam is off: one relaxed load.
bool active();
void record(const Call& call);
// The code `method` is made to fail with, or 0.
int forced_failure(int method);

}  // namespace vidmill::testing::internal

#endif  // HOSTLIBS_VIDMILL_TESTING_RECORDER_INTERNAL_H_
