// Thread-bound records: the owning thread of an object that belongs to one
// thread, and the started/stopped flag of such objects. Both are read and
// written without locks by their owners.
#ifndef COMMKIT_CORE_CM_THREAD_FLAGS_H_
#define COMMKIT_CORE_CM_THREAD_FLAGS_H_

#include <atomic>
#include <cstdint>

#include "commkit/core/cm_defines.h"

// The calling thread's id as the operating system numbers it (32-bit).
CM_EXPORT uint32_t CmGetThreadSelfId();

class CM_EXPORT CCmEnsureSingleThread {
 public:
  CCmEnsureSingleThread();

  void Reset2CurrentThreadId();
  void Reset2ThreadId(uint32_t threadId) { m_ThreadIdOpen = threadId; }
  uint32_t GetThreadId() const { return m_ThreadIdOpen; }

  // Objects of one thread are not checked at run time; kept so that callers
  // document where the single-thread rule applies.
  void EnsureSingleThread() const {}

 private:
  uint32_t m_ThreadIdOpen;
};

// Started/stopped flag of a thread-bound object; a new flag is stopped. The
// flag is a relaxed atomic: another thread may read it (or, to stop a loop,
// set it) without a lock.
class CM_EXPORT CCmStopFlag {
 public:
  CCmStopFlag() : m_bStoppedFlag(1) {}

  void SetStartFlag() {
    m_Est.EnsureSingleThread();
    m_bStoppedFlag.store(0, std::memory_order_relaxed);
  }
  void SetStopFlag() {
    m_Est.EnsureSingleThread();
    m_bStoppedFlag.store(1, std::memory_order_relaxed);
  }
  int IsFlagStopped() const { return m_bStoppedFlag.load(std::memory_order_relaxed); }

  CCmEnsureSingleThread m_Est;

 private:
  std::atomic<int> m_bStoppedFlag;
};

#endif  // COMMKIT_CORE_CM_THREAD_FLAGS_H_
