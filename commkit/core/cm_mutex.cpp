/*
 * Gives the mutex base's virtual destructor its single out-of-line definition.
 */
#include "commkit/core/cm_mutex.h"

#include "commkit/core/kvotrace.h"

CCmMutexThreadBase::~CCmMutexThreadBase() { CM_INFO_TRACE_THIS("CCmMutexThreadBase::~CCmMutexThreadBase"); }
