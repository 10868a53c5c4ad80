// A reader-writer lock that prefers writers: while a writer holds the lock
// or waits for it, new readers wait. The last reader's Unlock wakes one
// waiting writer; a writer's Unlock wakes every waiting reader when no other
// writer waits, else the next writer.
//
// The inner mutex is held only around state changes and waits, never while
// the caller works under the lock. Not re-entrant: a thread that holds the
// lock exclusively must not lock it again. Any thread may use it.
#ifndef COMMKIT_CORE_CM_RW_LOCK_H_
#define COMMKIT_CORE_CM_RW_LOCK_H_

#include <condition_variable>
#include <mutex>

#include "commkit/core/cm_defines.h"

// A condition of the reader-writer lock. A wake-up goes only to a thread
// that was already waiting when it was made.
class CM_EXPORT CCmRwCondition {
 public:
  CCmRwCondition() = default;
  CCmRwCondition(const CCmRwCondition&) = delete;
  CCmRwCondition& operator=(const CCmRwCondition&) = delete;

  // REQUIRES: `lock` holds the reader-writer lock's inner mutex; it is
  // released during the wait and held again on return. Returns 0.
  int Wait(std::unique_lock<std::mutex>& lock);
  int Signal();
  int Broadcast();

 private:
  std::condition_variable m_Cond;
};

class CM_EXPORT CCmRwLock {
 public:
  CCmRwLock() = default;
  CCmRwLock(const CCmRwLock&) = delete;
  CCmRwLock& operator=(const CCmRwLock&) = delete;

  void LockRead();
  void LockWrite();
  void Unlock();

  // For diagnostics and tests: the number of shared holders (-1 while held
  // exclusively, 0 when free), and the numbers of writers and readers
  // waiting.
  int GetState();
  int GetWaitingWriters();
  int GetWaitingReaders();

 private:
  std::mutex m_Mutex;
  int m_nState = 0;           // guarded by m_Mutex
  CCmRwCondition m_ReadersCond;
  int m_nWaitingWriters = 0;  // guarded by m_Mutex
  CCmRwCondition m_WritersCond;
  int m_nWaitingReaders = 0;  // guarded by m_Mutex
};

class CCmRwLockReadGuard {
 public:
  explicit CCmRwLockReadGuard(CCmRwLock& aLock) : m_Lock(aLock) { m_Lock.LockRead(); }
  ~CCmRwLockReadGuard() { m_Lock.Unlock(); }
  CCmRwLockReadGuard(const CCmRwLockReadGuard&) = delete;
  CCmRwLockReadGuard& operator=(const CCmRwLockReadGuard&) = delete;

 private:
  CCmRwLock& m_Lock;
};

class CCmRwLockWriteGuard {
 public:
  explicit CCmRwLockWriteGuard(CCmRwLock& aLock) : m_Lock(aLock) { m_Lock.LockWrite(); }
  ~CCmRwLockWriteGuard() { m_Lock.Unlock(); }
  CCmRwLockWriteGuard(const CCmRwLockWriteGuard&) = delete;
  CCmRwLockWriteGuard& operator=(const CCmRwLockWriteGuard&) = delete;

 private:
  CCmRwLock& m_Lock;
};

#endif  // COMMKIT_CORE_CM_RW_LOCK_H_
