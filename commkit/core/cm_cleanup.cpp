/*
 * Keeps an intrusive singly linked list of clean-up entries: construction pushes at the head, and
 * CleanupAll pops until the list is empty.
 */
#include "commkit/core/cm_cleanup.h"

#include "platform/no_destructor.h"

CCmCleanUpBase* CCmCleanUpBase::s_pHeader = nullptr;

CCmMutexThreadRecursive& CmGetSingletonMutex() {
  // Never destroyed: singletons may be made and cleaned up during exit.
  static parlune::NoDestructor<CCmMutexThreadRecursive> mutex;
  return *mutex;
}

CCmCleanUpBase::CCmCleanUpBase() {
  CCmMutexGuardT<CCmMutexThreadRecursive> guard(CmGetSingletonMutex());
  m_pNext = s_pHeader;
  s_pHeader = this;
}

CCmCleanUpBase::~CCmCleanUpBase() = default;

void CCmCleanUpBase::CleanUp() { delete this; }

void CCmCleanUpBase::UnlinkFromCleanupList() {
  CCmMutexGuardT<CCmMutexThreadRecursive> guard(CmGetSingletonMutex());
  // Walks the links themselves, so removing the head needs no special case.
  for (CCmCleanUpBase** link = &s_pHeader; *link; link = &(*link)->m_pNext) {
    if (*link == this) {
      *link = m_pNext;
      m_pNext = nullptr;
      return;
    }
  }
}

void CCmCleanUpBase::CleanupAll() {
  CCmMutexGuardT<CCmMutexThreadRecursive> guard(CmGetSingletonMutex());
  while (s_pHeader) {
    CCmCleanUpBase* entry = s_pHeader;
    // Detached before CleanUp, which by default deletes the entry; rereading the head each time
    // also picks up entries added meanwhile.
    s_pHeader = entry->m_pNext;
    entry->m_pNext = nullptr;
    entry->CleanUp();
  }
}
