/*
 * Holds what an acceptor shares with its subclasses: the network thread and its reactor, two
 * buffer lengths and a counter of accepts. The options only store or return the lengths; no socket
 * is touched here.
 */
#include "commkit/transport/cm_acceptor_base.h"

#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_transport_parameter.h"

// Listening and transports start on the same reactor, which is null if there is no network thread.
// Members initialise in declaration order, so m_pThreadNetwork must be declared before
// m_pReactorListen, and that before m_pReactorTransport.
CCmAcceptorBase::CCmAcceptorBase()
    : m_pThreadNetwork(CCmThreadManager::Instance()->GetThread(CCmThreadManager::TT_NETWORK)),
      m_pReactorListen(m_pThreadNetwork ? m_pThreadNetwork->GetReactor() : nullptr),
      m_pReactorTransport(m_pReactorListen),
      m_pThreadManager(CCmThreadManager::Instance()) {}

CCmAcceptorBase::~CCmAcceptorBase() = default;

uint32_t CCmAcceptorBase::AddReference() { return CCmReferenceControlT<CCmMutexNullSingleThread>::AddReference(); }

uint32_t CCmAcceptorBase::ReleaseReference() {
  return CCmReferenceControlT<CCmMutexNullSingleThread>::ReleaseReference();
}

// aArg must point to a uint32_t, which is copied, so the caller keeps ownership.
CmResult CCmAcceptorBase::SetOption(uint32_t aCommand, void* aArg) {
  CM_INFO_TRACE_THIS("CCmAcceptorBase::SetOption aCommand = " << aCommand << " aArg = " << aArg);
  CM_ASSERTE_RETURN(aArg, CM_ERROR_FAILURE);
  switch (aCommand) {
    case CM_OPT_TRANSPORT_RECV_BUFFER:
      m_dwRcvBuffLen = *static_cast<uint32_t*>(aArg);
      return CM_OK;
    case CM_OPT_TRANSPORT_SEND_BUFFER:
      m_dwSndBuffLen = *static_cast<uint32_t*>(aArg);
      return CM_OK;
    default:
      CM_ASSERTE(0);
      return CM_ERROR_FAILURE;
  }
}

CmResult CCmAcceptorBase::GetOption(uint32_t aCommand, void* aArg) {
  CM_INFO_TRACE_THIS("CCmAcceptorBase::GetOption aCommand = " << aCommand << " aArg = " << aArg);
  CM_ASSERTE_RETURN(aArg, CM_ERROR_FAILURE);
  switch (aCommand) {
    case CM_OPT_TRANSPORT_RECV_BUFFER:
      *static_cast<uint32_t*>(aArg) = m_dwRcvBuffLen;
      return CM_OK;
    case CM_OPT_TRANSPORT_SEND_BUFFER:
      *static_cast<uint32_t*>(aArg) = m_dwSndBuffLen;
      return CM_OK;
    default:
      CM_ASSERTE(0);
      return CM_ERROR_FAILURE;
  }
}

bool CCmAcceptorBase::CountAccept() {
  // An interval of 0 turns counting off and also keeps the modulo below from dividing by zero.
  // With 100, the result is true when the count reaches 100, 200 and so on.
  if (m_nTraceInterval == 0) return false;
  ++m_nAcceptCount;
  return m_nAcceptCount % m_nTraceInterval == 0;
}
