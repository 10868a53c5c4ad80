/*
 * Keeps the state common to framed connections and swaps the lower transport under them, with the
 * reference count balanced at each change.
 */
#include "commkit/connsvc/cs_base.h"

CConnBase::CConnBase() = default;

CConnBase::~CConnBase() {
  m_Timer.Cancel();
  Reset();
  m_ResendTimer.Cancel();
}

uint32_t CConnBase::AddReference() {
  return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::AddReference();
}

uint32_t CConnBase::ReleaseReference() {
  return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::ReleaseReference();
}

CmResult CConnBase::OpenWithSink(ICmTransportSink* aSink) {
  m_pITransportSink = aSink;
  return CM_OK;
}

void CConnBase::SetTPTransport(ICmTransport* aTransport) {
  if (aTransport == m_pITransport) return;
  // The new transport is counted first and the member switched before the old one is released, so
  // the release cannot meet a stale pointer.
  if (aTransport) aTransport->AddReference();
  ICmTransport* old = m_pITransport;
  m_pITransport = aTransport;
  if (old) old->ReleaseReference();
}

void CConnBase::Reset() {
  SetTPTransport(nullptr);
  m_wPrevStatus = STATUS_IDLE;
  m_wStatus = STATUS_IDLE;
  m_wChannel = 0;
}
