/*
 * Pins the calling thread with the stored function if one is set and with the platform's
 * otherwise; a nonzero result is only traced.
 */
#include "commkit/connsvc/cs_timer_fact.h"

#include <atomic>

#include "platform/thread_affinity.h"

namespace {

std::atomic<CsThreadPinner> g_pinner{nullptr};

}  // namespace

void CsSetThreadPinnerForTesting(CsThreadPinner aPinner) { g_pinner.store(aPinner); }

void CsPinThreadForStamp(const void* aStamp) {
  // Loaded once, so a null stored meanwhile cannot come between the check and the call.
  const CsThreadPinner pinner = g_pinner.load();
  const int err = pinner ? pinner() : platform::thread_affinity::pin_current_thread(0);
  if (err != 0) {
    CM_WARNING_TRACE("timer_fact::timer_fact let the thread run on a fixed CPU, thread ID = "
                     << platform::thread_affinity::current_thread_id() << " failed, errno = " << err
                     << " this=" << aStamp);
  }
}
