// CCmAcceptorTcp: listens on a stream socket registered with the network
// thread's reactor and hands each accepted connection, as an unopened
// CCmTransportTcp (option 147 = 2), to the sink's OnConnectIndication.
//
// The listening socket is non-blocking, so a client that resets between the
// readiness report and accept never blocks the network thread. A transport
// that the sink neither opens nor references is released after the
// indication. Out of descriptors (EMFILE, ENFILE), the listener stops
// watching its socket for kAcceptPauseMs, through a timer of the network
// thread, and traces the failure once per pause: the waiting connections
// stay in the backlog and are taken once descriptors free up, and the
// thread keeps serving the connections it has instead of spinning on a
// socket that stays readable. Thread rules: those of CCmAcceptorBase.
#ifndef COMMKIT_TRANSPORT_CM_ACCEPTOR_TCP_H_
#define COMMKIT_TRANSPORT_CM_ACCEPTOR_TCP_H_

#include "commkit/core/cm_timer_wrapper.h"
#include "commkit/transport/cm_acceptor_base.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/cm_socket.h"

class CM_EXPORT CCmAcceptorTcp : public CCmAcceptorBase, public ACmEventHandler, public CCmTimerWrapperIDSink {
 public:
  enum { LISTEN_BACKLOG = 1024 };
  static constexpr int kAcceptPauseMs = 100;

  CCmAcceptorTcp();
  ~CCmAcceptorTcp() override;

  // 0; 10003 already listening; 10008 null sink, unresolved address or a
  // family other than 2 and 23; 20001 open, bind or listen failed; the
  // reactor's result when it refuses the registration. Any failure leaves
  // the listener idle.
  CmResult StartListen(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrListen,
                       int aTraceInterval = 1) override;
  // Reason 0 shuts the sending side of the listening socket down before it
  // closes. Always 0, also when idle.
  CmResult StopListen(CmResult aReason) override;
  // A TCP listener makes no outbound connections: 10004.
  long Connect(const CCmInetAddr& aAddr);

  CM_HANDLE GetHandle() const override { return m_Socket.GetHandle(); }
  // One connection per readiness report; always 0, so the registration stays.
  int OnInput(CM_HANDLE aFd) override;
  int OnClose(CM_HANDLE aFd, MASK aMask) override;
  // The pause is over: the socket is watched again.
  void OnTimer(CCmTimerWrapperID* aId) override;

 private:
  // Stops watching the socket for kAcceptPauseMs; without a timer the
  // socket stays watched.
  void PauseAccept_i();
  // Leaves the reactor (unless paused) and ends a pause.
  void Unwatch_i();

  CCmSocketTcp m_Socket;
  CCmInetAddr m_AddrListen;
  CCmTimerWrapperID m_AcceptPause;
  bool m_bAcceptPaused = false;
};

#endif  // COMMKIT_TRANSPORT_CM_ACCEPTOR_TCP_H_
