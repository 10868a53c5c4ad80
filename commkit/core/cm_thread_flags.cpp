/*
 * Caches the kernel's thread id once per thread, so that repeated ownership checks cost no further
 * system call.
 */
#include "commkit/core/cm_thread_flags.h"

#include <unistd.h>

uint32_t CmGetThreadSelfId() {
  thread_local const uint32_t id = static_cast<uint32_t>(gettid());
  return id;
}

CCmEnsureSingleThread::CCmEnsureSingleThread() : m_ThreadIdOpen(CmGetThreadSelfId()) {}

void CCmEnsureSingleThread::Reset2CurrentThreadId() { m_ThreadIdOpen = CmGetThreadSelfId(); }
