// CCmTransportUdp: the datagram transport. One peer address, whole
// datagrams, nothing buffered. It comes in two forms:
//
// * Connector-made (no listener): it owns a connected, non-blocking datagram
//   socket (opened and connected by its creator through GetPeer()),
//   registers it with its reactor when it is opened and reads it itself.
// * Listener-made: it shares the UDP listener's socket (the listener copies
//   its handle in with GetPeer().SetHandle()), is never registered with the
//   reactor, sends to the stored peer address and receives the datagrams
//   that the listener hands to OnReceiveCallback. It never closes that
//   socket: when it closes or goes away it asks the listener to forget it
//   (RemoveTransport) and only forgets the handle.
//
// Thread rules: as the TCP transport. Every call, callback and reference
// change happens on the thread that runs its reactor (a listener-made one:
// the listener's thread); other threads go through the thread proxy.
//
// Send contract (SendData): the chain's readable bytes go out as one
// datagram, or not at all.
// * 0: sent; the parameter's count and the chain's read pointer advanced by
//   the datagram's length.
// * 10013: not sent, nothing taken from the chain; the Winsock reason is in
//   CmGetLastSocketError() right after the call (and in the warning trace).
//   When the socket was only full (10035) on a connector-made transport,
//   OnSend follows once it takes data again. After any other reason (10040
//   too long, 10054 an earlier datagram was refused, ...) no OnSend comes:
//   the datagram is the caller's to drop or send again.
// * 10002: the transport has no socket.
// Sent bytes are not written over.
//
// Receive: each datagram reaches the sink's OnReceive alone, in a
// write-locked block over the thread's receive buffer, valid during the call
// only. An empty datagram reaches nobody. Errors 10035 and 10054 on receive
// keep the transport; any other, including a datagram longer than 16384
// bytes (10040, as on Winsock), ends it with OnDisconnect(20001), the only
// reason a UDP transport gives. A user's Disconnect never calls back.
#ifndef COMMKIT_TRANSPORT_CM_TRANSPORT_UDP_H_
#define COMMKIT_TRANSPORT_CM_TRANSPORT_UDP_H_

#include <cstdint>

#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/cm_socket.h"
#include "commkit/transport/cm_transport_tcp.h"

class CCmTransportUdp;

// What a listener-made UDP transport needs of the listener whose socket it
// shares (the UDP listener implements it; a class that also inherits
// AddReference and ReleaseReference from another base forwards these two to
// it). The transport holds one reference to the listener from construction
// to destruction. Called on the listener's thread.
class CM_EXPORT ICmUdpTransportListener {
 public:
  virtual uint32_t AddReference() = 0;
  virtual uint32_t ReleaseReference() = 0;
  // The transport toward aPeer is closing or going away: drop it (and the
  // listener's reference to it, if any). The transport has already let go of
  // the shared handle.
  virtual CmResult RemoveTransport(const CCmInetAddr& aPeer, CCmTransportUdp* aTransport) = 0;

 protected:
  virtual ~ICmUdpTransportListener() = default;
};

class CM_EXPORT CCmTransportUdp : public CCmTransportBase {
 public:
  enum { RECV_BUFFER_SIZE = 16384, MAX_IOV = 64 };

  // A transport toward aPeer (copied) with no socket yet; with a listener it
  // is listener-made and takes a reference to it.
  CCmTransportUdp(ICmReactor* aReactor, const CCmInetAddr& aPeer, ICmUdpTransportListener* aListener = nullptr);
  // Closes as Close_t does (no callback), then releases the listener.
  ~CCmTransportUdp() override;

  CM_HANDLE GetHandle() const override { return m_SocketUdp.GetHandle(); }
  // One datagram per readiness (connector-made transports only).
  int OnInput(CM_HANDLE aFd) override;
  // The socket takes data again after a send that would block: OnSend.
  int OnOutput(CM_HANDLE aFd) override;

  CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) override;
  // 109, 110 socket buffers (20001 on failure), 113 type of service, 147 the
  // user's word. No check for a missing socket: 147 works on a closed
  // transport, the socket options then fail with 20001. Anything else 10008.
  CmResult SetOption(uint32_t aCommand, void* aArg) override;
  // 101 FIONREAD, 103 handle, 104 local address, 105 the stored peer, 106 1
  // while a socket is held (else 0 and 10002), 107 kind 2, 109, 110, 147.
  // Anything else 10008.
  CmResult GetOption(uint32_t aCommand, void* aArg) override;

  // One datagram of a listener-made transport, handed over by its listener
  // (and the path of OnInput): passed to the sink, if any, without copying.
  void OnReceiveCallback(const char* aData, int aLength);

  // The socket, for the creator to open, connect or set the shared handle.
  CCmSocketUdp& GetPeer() { return m_SocketUdp; }
  const CCmInetAddr& GetPeerAddr() const { return m_AddrPeer; }
  ICmUdpTransportListener* GetListener() const { return m_pListener; }

 protected:
  // Connector-made: registration for reading (the socket buffers stay the
  // system's unless the user sets them).
  CmResult Open_t() override;
  // Listener-made: forgets the handle and tells the listener; connector-made:
  // unregisters (no OnClose) and closes the socket. Always 0.
  CmResult Close_t(CmResult aReason) override;

  CCmSocketUdp m_SocketUdp;
  ICmUdpTransportListener* m_pListener;
  CCmInetAddr m_AddrPeer;
  int m_bSendBlocked = 0;
};

#endif  // COMMKIT_TRANSPORT_CM_TRANSPORT_UDP_H_
