// CCmAcceptorTcp: listens on a stream socket registered with the network
// thread's reactor and hands each accepted connection, as an unopened
// CCmTransportTcp (option 147 = 2), to the sink's OnConnectIndication.
//
// The listening socket is non-blocking, so a client that resets between the
// readiness report and accept never blocks the network thread. A transport
// that the sink neither opens nor references is released after the
// indication. Thread rules: those of CCmAcceptorBase.
#ifndef COMMKIT_TRANSPORT_CM_ACCEPTOR_TCP_H_
#define COMMKIT_TRANSPORT_CM_ACCEPTOR_TCP_H_

#include "commkit/transport/cm_acceptor_base.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/cm_socket.h"

class CM_EXPORT CCmAcceptorTcp : public CCmAcceptorBase, public ACmEventHandler {
 public:
  enum { LISTEN_BACKLOG = 1024 };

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

 private:
  CCmSocketTcp m_Socket;
  CCmInetAddr m_AddrListen;
};

#endif  // COMMKIT_TRANSPORT_CM_ACCEPTOR_TCP_H_
