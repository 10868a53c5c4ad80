// The interfaces through which the parts of the networking library meet:
// events and event queues, timer handlers and timer queues, the per-thread
// reactor and its handlers, transports and their sinks, connectors,
// listeners and their common sink, observers.
//
// Operations are declared in the library's slot order. Interfaces of the
// ICmReferenceControl family have protected destructors: their objects go
// away through ReleaseReference (or, for events, OnDestorySelf), never by a
// direct delete.
#ifndef COMMKIT_CORE_CM_INTERFACES_H_
#define COMMKIT_CORE_CM_INTERFACES_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_thread_flags.h"

class CCmTimeValue;
class CCmMessageBlock;
class CCmInetAddr;
class CCmTransportParameter;

// Work handed to another thread's event queue. OnEventFire runs on the
// thread that dequeues it; OnDestorySelf follows once it has fired (or when
// the queue refuses or drops it). Events record the thread that made them.
class CM_EXPORT ICmEvent {
 public:
  explicit ICmEvent(int32_t aEventValue = 0) : m_lEventValue(aEventValue), m_Tid(CmGetThreadSelfId()) {}

  virtual CmResult OnEventFire() = 0;
  // Default: deletes the event.
  virtual void OnDestorySelf() { delete this; }

  int32_t GetEventValue() const { return m_lEventValue; }
  uint32_t GetCreatedThreadId() const { return m_Tid; }

 protected:
  virtual ~ICmEvent() = default;

 private:
  int32_t m_lEventValue;
  uint32_t m_Tid;
};

class CM_EXPORT ICmEventQueue {
 public:
  // Passed to PostEvent and not used by the queues; the library passes 1.
  enum EPriority : int32_t { EPRIORITY_NORMAL = 1 };

  // Queues the event and returns at once. The queue side releases the event.
  virtual CmResult PostEvent(ICmEvent* aEvent, EPriority aPriority = EPRIORITY_NORMAL) = 0;
  // Queues the event and waits until it has fired on the queue's thread.
  virtual CmResult SendEvent(ICmEvent* aEvent) = 0;
  virtual uint32_t GetPendingEventsCount() = 0;

 protected:
  virtual ~ICmEventQueue() = default;
};

class CM_EXPORT ICmTimerHandler {
 public:
  // `aCurTime` is when the queue began its expiry pass; `aArg` the token
  // given at scheduling.
  virtual void OnTimeout(const CCmTimeValue& aCurTime, void* aArg) = 0;

 protected:
  virtual ~ICmTimerHandler() = default;
};

class CM_EXPORT ICmTimerQueue {
 public:
  // A queue holds at most one timer per handler. `aCount` 0 repeats without end.
  virtual CmResult ScheduleTimer(ICmTimerHandler* aEh, void* aToken, const CCmTimeValue& aInterval,
                                 uint32_t aCount) = 0;
  virtual CmResult CancelTimer(ICmTimerHandler* aEh) = 0;

 protected:
  virtual ~ICmTimerQueue() = default;
};

// A socket (or other handle) registered with a reactor. Callbacks return 0 to
// keep the handler, -2 to keep it and report "would block", anything else to
// have the reactor remove it and call OnClose.
class CM_EXPORT ACmEventHandler {
 public:
  enum : int32_t {
    NULL_MASK = 0,
    ACCEPT_MASK = 0x1,
    CONNECT_MASK = 0x2,
    READ_MASK = 0x4,
    WRITE_MASK = 0x8,
    ALL_EVENTS_MASK = 0x3f,
    SHOULD_CALL = 0x40,
    CLOSE_MASK = 0x80,
    EVENTQUEUE_MASK = 0x100,
    UDP_LINK_MASK = 0x200,
  };
  using MASK = int32_t;

  virtual CM_HANDLE GetHandle() const { return CM_INVALID_HANDLE; }
  virtual int OnInput(CM_HANDLE /*aFd*/) { return -1; }
  virtual int OnOutput(CM_HANDLE /*aFd*/) { return -1; }
  virtual int OnException(CM_HANDLE /*aFd*/) { return -1; }
  virtual int OnClose(CM_HANDLE /*aFd*/, MASK /*aMask*/) { return -1; }
  virtual ~ACmEventHandler() = default;
};

// The dispatcher of one library thread: its event queue, its timer queue and
// its handlers.
class CM_EXPORT ICmReactor : public ICmEventQueue, public ICmTimerQueue {
 public:
  explicit ICmReactor(int32_t aProperty) : m_lProperty(aProperty) {}

  ~ICmReactor() override = default;
  virtual CmResult Open() = 0;
  virtual CmResult RegisterHandler(ACmEventHandler* aEh, ACmEventHandler::MASK aMask) = 0;
  virtual CmResult RemoveHandler(ACmEventHandler* aEh, ACmEventHandler::MASK aMask) = 0;
  virtual CmResult NotifyHandler(ACmEventHandler* aEh, ACmEventHandler::MASK aMask) = 0;
  virtual CmResult RunEventLoop() = 0;
  virtual CmResult StopEventLoop() = 0;
  virtual CmResult Close() = 0;

  int32_t GetProperty() const { return m_lProperty; }

 private:
  int32_t m_lProperty;
};

class ICmTransport;

class CM_EXPORT ICmTransportSink {
 public:
  virtual void OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) = 0;
  virtual void OnSend(ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) = 0;
  virtual void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) = 0;
  virtual ~ICmTransportSink() = default;
};

class CM_EXPORT ICmTransport : public ICmReferenceControl {
 public:
  virtual CmResult OpenWithSink(ICmTransportSink* aSink) = 0;
  virtual ICmTransportSink* GetSink() = 0;
  virtual CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) = 0;
  virtual CmResult SetOption(uint32_t aCommand, void* aArg) = 0;
  virtual CmResult GetOption(uint32_t aCommand, void* aArg) = 0;
  virtual CmResult Disconnect(CmResult aReason) = 0;

 protected:
  ~ICmTransport() override = default;
};

class CM_EXPORT ICmAcceptorConnectorId : public ICmReferenceControl {
 public:
  // Nonzero for connectors, 0 for listeners.
  virtual int IsConnector() = 0;

 protected:
  ~ICmAcceptorConnectorId() override = default;
};

class CM_EXPORT ICmAcceptorConnectorSink {
 public:
  // aReason 0 with the new transport, else a failure reason (20001 and up).
  virtual void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) = 0;
  virtual ~ICmAcceptorConnectorSink() = default;
};

class CM_EXPORT ICmConnector : public ICmAcceptorConnectorId {
 public:
  // A null timeout or local address means none. The outcome reaches the sink.
  virtual void AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer,
                           CCmTimeValue* aTimeout = nullptr, CCmInetAddr* aAddrLocal = nullptr) = 0;
  virtual void CancelConnect(CmResult aReason) = 0;

 protected:
  ~ICmConnector() override = default;
};

class CM_EXPORT ICmDetectionConnector : public ICmConnector {
 public:
  virtual CmResult AddConnection(uint32_t aType, const CCmInetAddr& aAddrPeer, CCmTimeValue* aDelay = nullptr) = 0;
  virtual void StartDetectionConnect(ICmAcceptorConnectorSink* aSink, CCmTimeValue* aTimeout = nullptr) = 0;

 protected:
  ~ICmDetectionConnector() override = default;
};

class CM_EXPORT ICmAcceptor : public ICmAcceptorConnectorId {
 public:
  // Traces every accepted connection whose running count is a multiple of
  // aTraceInterval (none when 0).
  virtual CmResult StartListen(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrListen,
                               int aTraceInterval = 0) = 0;
  virtual CmResult StopListen(CmResult aReason) = 0;
  virtual CmResult SetOption(uint32_t aCommand, void* aArg) = 0;
  virtual CmResult GetOption(uint32_t aCommand, void* aArg) = 0;

 protected:
  ~ICmAcceptor() override = default;
};

class CM_EXPORT ICmObserver {
 public:
  virtual void OnObserve(const char* aTopic, void* aData = nullptr) = 0;
  virtual ~ICmObserver() = default;
};

namespace kvo {

// Nothing in the library derives from it or calls it.
class CM_EXPORT IObject {
 public:
  virtual void Dump() = 0;
  virtual ~IObject() = default;
  static void DumpObject() {}
};

}  // namespace kvo

#endif  // COMMKIT_CORE_CM_INTERFACES_H_
