// The transport base and the reactor-driven TCP transport.
//
// A transport belongs to the thread that made it (its owner thread, in
// practice the network thread): every call, callback and reference-count
// change happens there; other threads go through the thread proxy. Received
// blocks refer to a per-thread buffer and are valid only during OnReceive.
// Sends never copy, never keep data and never write over the caller's bytes:
// a partial send returns 10013 with the chain's read pointer after what was
// taken, and OnSend says when to send the rest.
#ifndef COMMKIT_TRANSPORT_CM_TRANSPORT_TCP_H_
#define COMMKIT_TRANSPORT_CM_TRANSPORT_TCP_H_

#include <cstdint>

#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_timer_wrapper.h"
#include "commkit/transport/cm_socket.h"
#include "commkit/transport/cm_transport_parameter.h"

class ACmThread;

class CM_EXPORT CCmTransportBase : public ACmEventHandler,
                                   public ICmTransport,
                                   public CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread> {
 public:
  explicit CCmTransportBase(ICmReactor* aReactor);
  ~CCmTransportBase() override;

  uint32_t AddReference() override;
  uint32_t ReleaseReference() override;

  CmResult OpenWithSink(ICmTransportSink* aSink) override;
  ICmTransportSink* GetSink() override { return m_pSink; }
  CmResult Disconnect(CmResult aReason) override;
  int OnClose(CM_HANDLE aFd, MASK aMask) override;

  // Sets IP_TOS on the socket (arg: a 4-byte value); 0 or 20001. Nothing
  // else of the system is touched.
  CmResult SetTos2Socket(CCmSocketBase& aSocket, void* aArg);

  static constexpr int THREAD_RECV_BUFFER_SIZE = 16384;
  static constexpr int THREAD_MAX_IOV = 64;

 protected:
  // The calling thread's receive buffer (THREAD_RECV_BUFFER_SIZE bytes) and
  // scatter-gather array (THREAD_MAX_IOV entries), shared by all transports
  // of the thread and valid during one call only.
  static char* ThreadRecvBuffer();
  static iovec* ThreadIov();

  virtual CmResult Open_t() = 0;
  virtual CmResult Close_t(CmResult aReason) = 0;

  ICmTransportSink* m_pSink = nullptr;
  ICmReactor* m_pReactor;
  uintptr_t m_UserData = 0;
};

class CM_EXPORT CCmTransportTcp : public CCmTransportBase {
 public:
  enum { RECV_BUFFER_SIZE = 16384, MAX_IOV = 64, MAX_RECV_PASSES = 3 };

  explicit CCmTransportTcp(ICmReactor* aReactor);
  ~CCmTransportTcp() override;

  CM_HANDLE GetHandle() const override { return m_SocketTcp.GetHandle(); }
  int OnInput(CM_HANDLE aFd) override;
  int OnOutput(CM_HANDLE aFd) override;
  // The reactor dropped the handle (it calls this after the removal).
  int OnClose(CM_HANDLE aFd, MASK aMask) override;

  CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) override;
  CmResult SetOption(uint32_t aCommand, void* aArg) override;
  CmResult GetOption(uint32_t aCommand, void* aArg) override;

  CCmSocketTcp& GetPeer() { return m_SocketTcp; }
  ACmThread* GetOwnerThread() const { return m_pThreadOwner; }

 protected:
  CmResult Open_t() override;
  CmResult Close_t(CmResult aReason) override;
  // One receive: the count, -2 would block, -1 closed or failed. Posts a
  // receive event to the owner thread when bytes are still pending; a
  // caller that reads again at once anyway passes aProbePending false and
  // saves the probe.
  int Recv_i(char* aBuf, uint32_t aLen, bool aProbePending = true);
  // One send: the count, 0 would block, -1 failed.
  int Send_i(const char* aBuf, uint32_t aLen);
  bool WriteOnDemand() const;
  // RegisterHandler on the reactor, remembering a success (a new or a
  // replaced registration) for Close_t.
  CmResult Register_i(MASK aMask);

  CCmSocketTcp m_SocketTcp;
  int m_bSendBlocked = 0;
  // Registered with the reactor (Open_t succeeded and no close since): a
  // transport that was handed over but never opened has nothing to remove.
  bool m_bRegistered = false;
  ACmThread* m_pThreadOwner;
};

#endif  // COMMKIT_TRANSPORT_CM_TRANSPORT_TCP_H_
