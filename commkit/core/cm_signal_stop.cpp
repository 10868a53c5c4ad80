/*
 * Both entry points find the main thread through the thread manager and ask it to stop; they
 * differ in the error returned when there is none.
 */
#include "commkit/core/cm_signal_stop.h"

#include <cstdio>

#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"

CCmSignalStop CCmSignalStop::s_SignalStopSingleton;

namespace {

// A missing manager gives null too, so callers test one pointer.
ACmThread* MainThread() {
  CCmThreadManager* mgr = CCmThreadManager::InstanceIfExists();
  return mgr ? mgr->GetThread(CCmThreadManager::TT_MAIN) : nullptr;
}

}  // namespace

CmResult CCmSignalStop::Launch(int /*aSig*/) {
  ACmThread* main = MainThread();
  return main ? main->Stop(nullptr) : CM_ERROR_FAILURE;
}

CmResult CCmSignalStop::OnEventFire() {
  std::printf("CCmSignalStop::OnEventFire. tid=%ld.\n", static_cast<long>(CmGetThreadSelfId()));
  ACmThread* main = MainThread();
  return main ? main->Stop(nullptr) : CM_ERROR_NULL_POINTER;
}
