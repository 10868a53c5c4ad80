/*
 * State and waiter counts change under one inner mutex: a positive state counts readers, -1 marks
 * a writer, and blocked callers sleep on separate reader and writer conditions until Unlock picks
 * which side to wake.
 */
#include "commkit/core/cm_rw_lock.h"

int CCmRwCondition::Wait(std::unique_lock<std::mutex>& lock) {
  m_Cond.wait(lock);
  return 0;
}

int CCmRwCondition::Signal() {
  m_Cond.notify_one();
  return 0;
}

int CCmRwCondition::Broadcast() {
  m_Cond.notify_all();
  return 0;
}

void CCmRwLock::LockRead() {
  std::unique_lock<std::mutex> lock(m_Mutex);
  while (m_nState < 0 || m_nWaitingWriters > 0) {
    ++m_nWaitingReaders;
    m_ReadersCond.Wait(lock);
    --m_nWaitingReaders;
  }
  ++m_nState;
}

void CCmRwLock::LockWrite() {
  std::unique_lock<std::mutex> lock(m_Mutex);
  while (m_nState != 0) {
    ++m_nWaitingWriters;
    m_WritersCond.Wait(lock);
    --m_nWaitingWriters;
  }
  m_nState = -1;
}

void CCmRwLock::Unlock() {
  int waitingWriters;
  int state;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_nState < 0) {
      m_nState = 0;
    } else if (m_nState > 0) {
      --m_nState;
    }
    // Both values are copied under the mutex so the choice below fits one moment. With two readers
    // and a waiting writer, the first Unlock leaves state 1 and wakes nobody; the second leaves 0
    // and signals the writer.
    waitingWriters = m_nWaitingWriters;
    state = m_nState;
  }
  if (waitingWriters > 0 && state == 0) {
    m_WritersCond.Signal();
  } else if (waitingWriters == 0) {
    m_ReadersCond.Broadcast();
  }
}

int CCmRwLock::GetState() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_nState;
}

int CCmRwLock::GetWaitingWriters() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_nWaitingWriters;
}

int CCmRwLock::GetWaitingReaders() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_nWaitingReaders;
}
