// The detection connector: races several connection attempts
// toward one peer and tells its user one outcome, the transport of the
// attempt that won or the last failure when every attempt failed.
//
// The attempt added first (TOP_PRIORITY) wins as soon as it connects with a
// live connection; a later one that connects first waits its waiting time
// and wins only when nobody won meanwhile. An attempt with a negative time
// value starts that much later, or at once when the attempt before it fails.
//
// One thread: calls, the attempts' indications and the timers all run on
// the thread that uses the detector. Its connectors come from the
// connection manager through the factory of the thread proxies
// (CmSetProxyConnectionFactory), so they are proxies off the network thread.
#ifndef COMMKIT_TRANSPORT_CM_DETECTION_CONNECTOR_H_
#define COMMKIT_TRANSPORT_CM_DETECTION_CONNECTOR_H_

#include <cstdint>
#include <list>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_time_value.h"
#include "commkit/core/cm_timer_wrapper.h"
#include "commkit/transport/cm_inet_addr.h"

class CM_EXPORT CCmDetectionConnector : public ICmDetectionConnector,
                                        public CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread> {
 public:
  static constexpr uint16_t TOP_PRIORITY = 1;

  CCmDetectionConnector();

  uint32_t AddReference() override;
  uint32_t ReleaseReference() override;
  int IsConnector() override { return 1; }

  void AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer, CCmTimeValue* aTimeout = nullptr,
                   CCmInetAddr* aAddrLocal = nullptr) override;
  void CancelConnect(CmResult aReason) override;

  // 0, or 10001 when the manager is missing or refuses the type.
  CmResult AddConnection(uint32_t aType, const CCmInetAddr& aAddrPeer, CCmTimeValue* aTime = nullptr) override;
  void StartDetectionConnect(ICmAcceptorConnectorSink* aSink, CCmTimeValue* aTimeout = nullptr) override;

  // For tests: the attempts added so far.
  std::size_t AttemptCount() const { return m_Items.size(); }

 protected:
  ~CCmDetectionConnector() override;

  class CConnectorItem;
  friend class CConnectorItem;

  // Cancels every attempt but aExcept.
  void CancelConnect(CConnectorItem* aExcept, CmResult aReason);

 private:
  void OnItemWon(CConnectorItem* aItem, CmResult aReason);
  void OnItemFailed(CConnectorItem* aItem, CmResult aReason);
  void StartNextAfter(uint16_t aPriority);

  uint16_t m_wNextPriority = TOP_PRIORITY;
  int m_bFinal = 0;
  std::list<CConnectorItem*> m_Items;  // one reference each, in the order added
  ICmAcceptorConnectorSink* m_pSink = nullptr;  // not referenced
  CCmComAutoPtr<ICmConnector> m_pWinner;
  uint32_t m_dwFailed = 0;
  uint32_t m_dwAttempts = 0;
};

#endif  // COMMKIT_TRANSPORT_CM_DETECTION_CONNECTOR_H_
