// Test support: what the dravik entry points received, in order, as
// "<LEVEL>:<formatted text>" (DEBUG, INFO, WARN, ERROR).
#ifndef HOSTLIBS_DRAVIK_TESTING_RECORDS_H_
#define HOSTLIBS_DRAVIK_TESTING_RECORDS_H_

#include "hostlibs/dravik/dravik.h"

extern "C" {
// Number of records kept.
DRAVIK_API int DravikTesting_Count();
// Copies record `index` (terminated, cut to size) into out; 0 when there is none.
DRAVIK_API int DravikTesting_Get(int index, char* out, int size);
DRAVIK_API void DravikTesting_Clear();
}

#endif  // HOSTLIBS_DRAVIK_TESTING_RECORDS_H_
