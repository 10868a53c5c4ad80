// The common base of the framed connections.
//
// A framed connection is the ICmTransport its user holds, the sink of the
// lower transport it runs over, the sink of the connector or listener that
// produces that transport, and the sink of its own timers. This base keeps
// what they share (lower transport, user sink, status, channel, kind words,
// timers, time stamps) and the reference count; the framing is the
// connection classes'.
//
// Lifetime: created with count 0; whoever hands it out adds the first
// reference. The last release defers the deletion to a zero-delay timer of
// the releasing thread, so a connection may release itself inside its own
// callbacks. One reference to the lower transport is held while it is set.
//
// Thread safety: none. A framed connection is created, used, called back and
// released on the network thread only; the count is a plain integer.
#ifndef COMMKIT_CONNSVC_CS_BASE_H_
#define COMMKIT_CONNSVC_CS_BASE_H_

#include <cstdint>

#include "commkit/connsvc/cs_timer_fact.h"
#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_timer_wrapper.h"

// Status of a framed connection.
constexpr uint16_t STATUS_IDLE = 1;             // closed, or not yet connected
constexpr uint16_t STATUS_HANDSHAKE = 2;        // transport connected, handshake pending
constexpr uint16_t STATUS_DATA_CAN_SEND = 3;    // user data and keep-alives may flow
constexpr uint16_t STATUS_RECONNECTING = 4;     // reliable connections only

// Reasons the framed connections hand to their sinks, beside 0 and the
// transports' own.
constexpr CmResult CS_REASON_ALREADY_DISCONNECTED = 20003;
constexpr CmResult CS_REASON_TRANSPORT_GIVEN_UP = 20005;
constexpr CmResult CS_REASON_INVALID_PDU = 20018;

// Connection-type values of the framed kinds.
constexpr uint32_t CTYPE_SEND_NO_PARTIAL_DATA = 0x100000;
constexpr uint32_t CTYPE_PDU_LENGTH = 0x8000000;
constexpr uint32_t CTYPE_PDU_PACKAGE = 0x10000000;
constexpr uint32_t CTYPE_PDU_RELIABLE = 0x74000000;
constexpr uint32_t CTYPE_UDP = 2;

class CM_EXPORT CConnBase : public ICmTransport,
                            public ICmTransportSink,
                            public ICmAcceptorConnectorSink,
                            public CCmTimerWrapperIDSink,
                            public CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread> {
 public:
  CConnBase();
  ~CConnBase() override;
  CConnBase(const CConnBase&) = delete;
  CConnBase& operator=(const CConnBase&) = delete;

  uint32_t AddReference() override;
  // At 0 the object is deleted later, by a zero-delay timer of this thread.
  uint32_t ReleaseReference() override;

  // Stores the user's sink (no reference); a later call replaces it.
  CmResult OpenWithSink(ICmTransportSink* aSink) override;
  ICmTransportSink* GetSink() override { return m_pITransportSink; }

  // The lower transport, without a reference added.
  ICmTransport* GetTPTransport() const { return m_pITransport; }
  // Holds a reference to aTransport (null: none) and releases the old one;
  // the current transport again changes nothing.
  void SetTPTransport(ICmTransport* aTransport);

  void SetChannel(uint16_t aChannel) { m_wChannel = aChannel; }
  uint16_t GetChannel() const { return m_wChannel; }
  // The replaced status becomes the previous one.
  void SetCurrStatus(uint16_t aStatus) {
    m_wPrevStatus = m_wStatus;
    m_wStatus = aStatus;
  }
  uint16_t GetCurrStatus() const { return m_wStatus; }
  uint16_t GetPrevStatus() const { return m_wPrevStatus; }
  uint8_t GetConnType() const { return m_byConnType; }
  uint32_t GetCsType() const { return m_dwCsType; }
  uint32_t GetBaseType() const { return m_cBaseType; }

 protected:
  // Releases the lower transport; status and previous status 1, channel 0.
  void Reset();

  CCsTimerFact m_tfStart;
  CCsTimerFact m_tfLastRecv;
  CCsTimerFact m_tfLastSend;
  int m_bTimerArmed = 0;
  ICmTransportSink* m_pITransportSink = nullptr;
  ICmTransport* m_pITransport = nullptr;
  CCmTimerWrapperID m_Timer;
  CCmTimerWrapperID m_ResendTimer;
  uint32_t m_dwResendInterval = 0;  // milliseconds
  uint16_t m_wPrevStatus = STATUS_IDLE;
  uint16_t m_wStatus = STATUS_IDLE;
  uint16_t m_wChannel = 0;
  uint8_t m_byConnType = 15;
  uint32_t m_dwCsType = 0;
  uint32_t m_cBaseType = 0;
  int m_bWithAck = 0;
};

#endif  // COMMKIT_CONNSVC_CS_BASE_H_
