/*
 * Runs several connection attempts side by side and hands the sink the outcome of the race.
 * AddConnection builds an attempt with its connector, an optional fallback connector and a
 * priority; StartDetectionConnect resets the counters and starts the attempts. Each attempt is the
 * sink of its own connectors and passes its result on through OnItemWon or OnItemFailed, which
 * share m_bFinal, m_dwFailed and m_dwAttempts. A win sets m_bFinal, reports the transport and
 * cancels the others, while a failure reaches the sink only when the failed count equals the
 * number of attempts. Attempts must be added before the start, which fixes that number.
 */
#include "commkit/transport/cm_detection_connector.h"

#include <new>

#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_acceptor_connector_thread_proxy.h"
#include "commkit/transport/cm_connector_internal.h"
#include "commkit/transport/cm_transport_parameter.h"

namespace {

const void* TracePtr(const void* p) { return p; }

// Asks for a second connector of the type FallbackType gives; the bit is stripped before a type
// goes to the factory.
constexpr uint32_t kFlagFallback = 0x40000;

// The fallback type of a type with bit 0x40000, or 0 when there is none.
unsigned long FallbackType(uint32_t aType) {
  // The first matching bit decides and the remaining bits are kept: 0x40108 becomes 0x108, bit 0x8
  // matches, and the result is 0x104.
  const unsigned long type = aType & ~kFlagFallback;
  if (type & 0x8) return (type & ~0x8UL) | 0x4;
  if (type & 0x20) return (type & ~0x20UL) | 0x10;
  if (type & 0x80) return (type & ~0x80UL) | 0x40;
  if (type & 0x8000) return (type & ~0x8000UL) | 0x1;
  return 0;
}

// A null transport and a transport that fails the option query both count as dead.
int IsAlive(ICmTransport* aTrpt) {
  if (!aTrpt) return 0;
  int alive = 0;
  if (aTrpt->GetOption(CM_OPT_TRANSPORT_IS_ALIVE, &alive) != CM_OK) return 0;
  return alive;
}

}  // namespace

// ------------------------------------------------------------- one attempt

class CCmDetectionConnector::CConnectorItem : public ICmAcceptorConnectorSink,
                                              public CCmReferenceControlT<CCmMutexNullSingleThread>,
                                              public CCmTimerWrapperIDSink {
 public:
  // The sign of aTime picks its meaning. Zero or more is the waiting time after a successful
  // connect; a negative value is negated into a start delay, so -2 s gives m_tvDelay = 2 s and
  // leaves m_tvWait at its default. A null aTime sets neither.
  CConnectorItem(ICmConnector* aConnector, ICmConnector* aBack, uint32_t aType, uint16_t aPriority,
                 const CCmInetAddr& aAddrPeer, CCmDetectionConnector* aOwner, CCmTimeValue* aTime)
      : m_pConnector(aConnector),
        m_pBackConnector(aBack),
        m_dwType(aType),
        m_wPriority(aPriority),
        m_AddrPeer(aAddrPeer),
        m_pOwner(aOwner) {
    if (aTime) {
      if (*aTime >= CCmTimeValue::s_tvZero) {
        m_tvWait = *aTime;
      } else {
        m_tvDelay = CCmTimeValue::s_tvZero - *aTime;
      }
    }
  }

  void SetPeer(const CCmInetAddr& aAddr) { m_AddrPeer = aAddr; }
  uint16_t Priority() const { return m_wPriority; }
  CmResult LastResult() const { return m_lLastResult; }
  ICmTransport* Transport() const { return m_pTransport.Get(); }
  ICmConnector* Connector() const { return m_pConnector.Get(); }

  // An attempt with a delay only arms its timer here and keeps a copy of the time-out, since
  // aTimeout belongs to the caller and DelayedStart runs later.
  void Start(CCmTimeValue* aTimeout) {
    if (m_tvDelay > CCmTimeValue::s_tvZero) {
      CM_INFO_TRACE("CCmDetectionConnector::CConnectorItem::AsycConnect, delay start connection, sec="
                    << m_tvDelay.GetSec() << " usec=" << m_tvDelay.GetUsec() << " this=" << TracePtr(this));
      if (aTimeout) m_tvSavedTimeout = *aTimeout;
      m_DelayTimer.Schedule(this, m_tvDelay, 1);
      return;
    }
    // Zero stands for "no time-out" in the stored value; the fallback connector is later started
    // with the same limit.
    m_tvStartTimeout = aTimeout ? *aTimeout : CCmTimeValue::s_tvZero;
    m_pConnector->AsycConnect(this, m_AddrPeer, aTimeout, nullptr);
  }

  // The delayed start, from its timer or from the failure of the attempt
  // before it.
  void DelayedStart() {
    // Two paths lead here, the delay timer and the failure of the attempt before, so m_bStarted
    // lets just the first one through. An attempt without a delay was started by Start and is
    // turned away by the first test; a decided race, won or lost, stops the rest.
    if (!(m_tvDelay > CCmTimeValue::s_tvZero) || m_bStarted || m_pOwner->m_bFinal ||
        m_pOwner->m_dwFailed >= m_pOwner->m_dwAttempts) {
      return;
    }
    m_bStarted = 1;
    // When the earlier failure triggered the start, the timer is still pending.
    m_DelayTimer.Cancel();
    CCmTimeValue timeout = m_tvSavedTimeout;
    m_tvStartTimeout = m_tvSavedTimeout;
    m_pConnector->AsycConnect(this, m_AddrPeer, timeout > CCmTimeValue::s_tvZero ? &timeout : nullptr, nullptr);
  }

  // Stops both connectors and both timers and disconnects a transport the attempt already holds.
  // The local references keep the attempt and the transport alive through calls that may drop the
  // others.
  void Cancel(CmResult aReason) {
    CM_INFO_TRACE("CCmDetectionConnector::CConnectorItem::CancelConnect aReaon = " << aReason << " this="
                                                                                    << TracePtr(this));
    CCmComAutoPtr<CConnectorItem> self(this);
    if (m_pTransport) {
      CCmComAutoPtr<ICmTransport> trpt(m_pTransport);
      trpt->Disconnect(CM_OK);
    }
    if (m_pConnector) m_pConnector->CancelConnect(aReason);
    if (m_pBackConnector) m_pBackConnector->CancelConnect(aReason);
    m_CheckTimer.Cancel();
    m_DelayTimer.Cancel();
  }

  // The detector is going: nothing more reaches it.
  void Detach() { m_pOwner = nullptr; }

  // Receives the results of the main and of the fallback connector alike. The order of the tests
  // matters: a detached attempt, then the switch to the fallback, then failure, then the success
  // rules by priority.
  void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override {
    CM_INFO_TRACE("CCmDetectionConnector::CConnectorItem::OnConnectIndication aReason = "
                  << aReason << " aTrpt = " << TracePtr(aTrpt) << " aRequestId = " << TracePtr(aRequestId)
                  << " m_wPriority = " << m_wPriority << " this=" << TracePtr(this));
    // Whatever this indication sets off, the attempt outlives it.
    CCmComAutoPtr<CConnectorItem> self(this);
    m_lLastResult = aReason;
    m_pTransport = aTrpt;
    // After Detach nobody is left to take the transport, so it is disconnected here.
    if (!m_pOwner) {
      if (aTrpt) aTrpt->Disconnect(CM_OK);
      return;
    }
    // The sink may release the detector inside its callback; this reference keeps it usable until
    // the method returns.
    CCmComAutoPtr<CCmDetectionConnector> owner(m_pOwner);
    // The fallback replaces the main connector within the same attempt, so this failure isn't
    // counted and the next attempt isn't started early.
    if (aReason == CM_ERROR_NETWORK_NO_PROXY && m_pBackConnector) {
      CCmTimeValue timeout = m_tvStartTimeout;
      m_pBackConnector->AsycConnect(this, m_AddrPeer,
                                    m_tvStartTimeout == CCmTimeValue::s_tvZero ? nullptr : &timeout, nullptr);
      return;
    }
    if (aReason != CM_OK) {
      // The failure is counted before the next attempt is started. With two attempts, the first
      // failure makes 1 of 2 and priority 2 starts without waiting out its delay; the last failure
      // makes the counts equal, and DelayedStart then refuses.
      m_pOwner->OnItemFailed(this, aReason);
      if (m_pOwner) m_pOwner->StartNextAfter(m_wPriority);
      return;
    }
    if (m_wPriority == TOP_PRIORITY) {
      if (!m_pOwner->m_bFinal) {
        if (IsAlive(aTrpt)) {
          CM_INFO_TRACE("CConnectorItem::OnConnectIndication(), Final connection Priority = TOP_PRIORITY"
                        << " this=" << TracePtr(this));
          m_pOwner->OnItemWon(this, CM_OK);
        } else {
          CM_WARNING_TRACE("CConnectorItem::OnConnectIndication(), Final connection Priority = TOP_PRIORITY is "
                           "not alive"
                           << " this=" << TracePtr(this));
          m_pOwner->OnItemFailed(this, CM_ERROR_NETWORK_CONNECT_ERROR);
        }
      } else {
        CM_WARNING_TRACE("CConnectorItem::OnConnectIndication(), Priority = TOP_PRIORITY, have to Disconnect"
                         << " this=" << TracePtr(this));
        if (aTrpt) aTrpt->Disconnect(CM_OK);
      }
      return;
    }
    if (!m_pOwner->m_bFinal) {
      CM_INFO_TRACE("CConnectorItem::OnConnectIndication(), Priority != TOP_PRIORITY, have a chance, schedule timer"
                    << " this=" << TracePtr(this));
      // The transport stays in m_pTransport while the timer runs. A failure of the other attempts
      // doesn't shorten this wait.
      m_CheckTimer.Schedule(this, m_tvWait, 1);
    } else {
      CM_INFO_TRACE("CConnectorItem::OnConnectIndication(), Priority != TOP_PRIORITY, no chance"
                    << " this=" << TracePtr(this));
      if (aTrpt) aTrpt->Disconnect(CM_OK);
    }
  }

  // Serves both timers, told apart by address: the delay timer starts the attempt, the check timer
  // ends the waiting time of a connected one.
  void OnTimer(CCmTimerWrapperID* aId) override {
    CCmComAutoPtr<CConnectorItem> self(this);
    if (aId == &m_DelayTimer) {
      if (m_pOwner) DelayedStart();
      return;
    }
    if (!m_pOwner) return;
    CCmComAutoPtr<CCmDetectionConnector> owner(m_pOwner);
    if (m_pOwner->m_bFinal) {
      CM_INFO_TRACE("CConnectorItem::OnTimer(), Disconnect Priority = " << m_wPriority << " this=" << TracePtr(this));
      if (m_pTransport) {
        CCmComAutoPtr<ICmTransport> trpt(m_pTransport);
        trpt->Disconnect(CM_OK);
      }
    } else if (IsAlive(m_pTransport.Get())) {
      CM_INFO_TRACE("CConnectorItem::OnTimer(), Final connection Priority = " << m_wPriority << " this="
                                                                              << TracePtr(this));
      // The time-out code is the reason given to the attempts being cancelled; the sink hears
      // LastResult, which was CM_OK when this timer was set.
      m_pOwner->OnItemWon(this, CM_ERROR_NETWORK_CONNECT_TIMEOUT);
    } else {
      CM_INFO_TRACE("CConnectorItem::OnTimer(), connection Priority = " << m_wPriority << "is not alive"
                                                                        << " this=" << TracePtr(this));
      m_pOwner->OnItemFailed(this, CM_ERROR_NETWORK_CONNECT_ERROR);
    }
  }

  // The delay of a delayed start, zero when it starts at once.
  const CCmTimeValue& Delay() const { return m_tvDelay; }

 private:
  // Private, so that an attempt goes away through its reference count and not by a direct delete.
  ~CConnectorItem() override = default;

  CCmComAutoPtr<ICmConnector> m_pConnector;
  CCmComAutoPtr<ICmConnector> m_pBackConnector;
  CmResult m_lLastResult = 20000;  // until the first indication
  // Set by each indication, so a failure clears it; Cancel and the check timer act on it.
  CCmComAutoPtr<ICmTransport> m_pTransport;
  [[maybe_unused]] uint32_t m_dwType;
  uint16_t m_wPriority;
  CCmInetAddr m_AddrPeer;
  CCmDetectionConnector* m_pOwner;  // not referenced; cleared when it goes
  CCmTimerWrapperID m_CheckTimer;
  CCmTimeValue m_tvWait;
  CCmTimerWrapperID m_DelayTimer;
  CCmTimeValue m_tvDelay;
  CCmTimeValue m_tvSavedTimeout;
  CCmTimeValue m_tvStartTimeout;
  int m_bStarted = 0;
};

// ------------------------------------------------------------ the detector

CCmDetectionConnector::CCmDetectionConnector() = default;

// The sink is cleared first so that nothing set off by the cancelling reaches it. Detach comes
// before the release because an attempt may outlive the detector through another reference and
// must not use m_pOwner then.
CCmDetectionConnector::~CCmDetectionConnector() {
  m_pSink = nullptr;
  CancelConnect(CM_OK);
  m_pWinner = nullptr;
  for (CConnectorItem* item : m_Items) {
    item->Detach();
    item->ReleaseReference();
  }
  m_Items.clear();
}

uint32_t CCmDetectionConnector::AddReference() {
  return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::AddReference();
}

uint32_t CCmDetectionConnector::ReleaseReference() {
  return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::ReleaseReference();
}

// Creates the connectors and queues the attempt without starting it. A refused main type fails the
// call, but a refused fallback type only leaves the attempt without a fallback.
CmResult CCmDetectionConnector::AddConnection(uint32_t aType, const CCmInetAddr& aAddrPeer, CCmTimeValue* aTime) {
  CM_INFO_TRACE("CCmDetectionConnector::AddConnection type = " << aType << " addr = " << aAddrPeer.GetIpDisplayName()
                                                               << " port = " << aAddrPeer.GetPort() << " this="
                                                               << TracePtr(this));
  const CmProxyConnectionFactory factory = CmGetProxyConnectionFactory();
  if (!factory.create_client) {
    CM_ERROR_TRACE("CCmDetectionConnector::AddConnection Connection manager cannot got"
                   << " this=" << TracePtr(this));
    return CM_ERROR_FAILURE;
  }
  ICmConnector* connector = nullptr;
  CmResult rv = factory.create_client(aType & ~kFlagFallback, connector);
  if (CM_FAILED(rv) || !connector) {
    CM_ERROR_TRACE("CCmDetectionConnector::AddConnection create connection failed, rv = " << rv << " this="
                                                                                          << TracePtr(this));
    if (connector) connector->ReleaseReference();
    return CM_ERROR_FAILURE;
  }
  ICmConnector* back = nullptr;
  if (aType & kFlagFallback) {
    const unsigned long backType = FallbackType(aType);
    if (backType) {
      rv = factory.create_client(backType, back);
      if (CM_FAILED(rv) || !back) {
        CM_ERROR_TRACE("CCmDetectionConnector::AddConnection back connection failed, rv = " << rv << " this="
                                                                                            << TracePtr(this));
        if (back) back->ReleaseReference();
        back = nullptr;
      }
    }
  }
  auto* item = new (std::nothrow) CConnectorItem(connector, back, aType, m_wNextPriority, aAddrPeer, this, aTime);
  // The attempt took its own references.
  connector->ReleaseReference();
  if (back) back->ReleaseReference();
  if (!item) {
    CM_ERROR_TRACE("CCmDetectionConnector::AddConnection, no memory for the attempt"
                   << " this=" << TracePtr(this));
    return CM_ERROR_OUT_OF_MEMORY;
  }
  // Raised only after success, so a failed call leaves no gap: three successful calls give
  // priorities 1, 2 and 3, and StartNextAfter relies on these steps of one.
  ++m_wNextPriority;
  // This is the list's reference, given back in the destructor.
  item->AddReference();
  m_Items.push_back(item);
  return CM_OK;
}

void CCmDetectionConnector::StartDetectionConnect(ICmAcceptorConnectorSink* aSink, CCmTimeValue* aTimeout) {
  // The total is fixed before the first start, so a connector that fails inside its call isn't
  // taken for the last one. With an empty list nothing starts and the sink isn't called.
  m_dwAttempts = static_cast<uint32_t>(m_Items.size());
  m_bFinal = 0;
  m_dwFailed = 0;
  m_pSink = aSink;
  // A start may end the race at once (a connector that fails in its call);
  // the detector and the attempts stay until the loop is done.
  CCmComAutoPtr<CCmDetectionConnector> self(this);
  std::list<CCmComAutoPtr<CConnectorItem>> items(m_Items.begin(), m_Items.end());
  for (auto& item : items) item->Start(aTimeout);
}

void CCmDetectionConnector::AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer,
                                        CCmTimeValue* aTimeout, CCmInetAddr* /*aAddrLocal*/) {
  // Replaces the peers given to AddConnection with one address for every attempt.
  for (CConnectorItem* item : m_Items) item->SetPeer(aAddrPeer);
  StartDetectionConnect(aSink, aTimeout);
}

void CCmDetectionConnector::CancelConnect(CmResult aReason) {
  CM_INFO_TRACE("CCmDetectionConnector::CancelConnect cancel all"
                << " this=" << TracePtr(this));
  CancelConnect(nullptr, aReason);
}

void CCmDetectionConnector::CancelConnect(CConnectorItem* aExcept, CmResult aReason) {
  if (aExcept) {
    CM_INFO_TRACE("CCmDetectionConnector::CancelConnect item = " << TracePtr(aExcept) << " this=" << TracePtr(this));
  }
  // Works on a referenced copy, because cancelling can run callbacks that release the detector's
  // own references.
  std::list<CCmComAutoPtr<CConnectorItem>> items(m_Items.begin(), m_Items.end());
  for (auto& item : items) {
    if (item.Get() != aExcept) item->Cancel(aReason);
  }
}

// m_bFinal is set before the sink is called, so an indication arriving meanwhile finds the race
// decided and its transport is disconnected. aReason goes to the losers, not to the sink.
void CCmDetectionConnector::OnItemWon(CConnectorItem* aItem, CmResult aReason) {
  m_bFinal = 1;
  m_pWinner = aItem->Connector();
  if (m_pSink) m_pSink->OnConnectIndication(aItem->LastResult(), aItem->Transport(), this);
  CancelConnect(aItem, aReason);
}

void CCmDetectionConnector::OnItemFailed(CConnectorItem* /*aItem*/, CmResult aReason) {
  ++m_dwFailed;
  // Earlier reasons are dropped: with three attempts the sink hears the reason of the third
  // failure.
  if (m_dwFailed != m_dwAttempts) return;
  if (m_pSink) m_pSink->OnConnectIndication(aReason, nullptr, this);
  CancelConnect(CM_OK);
}

// Priority 1 failing looks for priority 2; DelayedStart itself decides whether that attempt still
// has to be started.
void CCmDetectionConnector::StartNextAfter(uint16_t aPriority) {
  std::list<CCmComAutoPtr<CConnectorItem>> items(m_Items.begin(), m_Items.end());
  for (auto& item : items) {
    if (item->Priority() == aPriority + 1) item->DelayedStart();
  }
}
