// CCmAcceptorUdp: the listener interface over one bound datagram socket.
// Every remote peer that sends to it becomes a CCmTransportUdp sharing the
// listener's socket: its first datagram creates the transport (a pseudo
// accept: OnConnectIndication, then OnReceive of that datagram), later ones
// go to the same transport. The transports of all UDP listeners live in one
// process-wide map keyed by (peer address, local address).
//
// Source addresses are outside input and may be spoofed: each listener keeps
// at most GetMaxPeers() peers; datagrams of further peers are dropped (and
// traced) until a peer goes away.
//
// Thread rules: those of CCmAcceptorBase; the map, the shared receive buffer
// and the transports belong to the network thread and take no lock.
#ifndef COMMKIT_TRANSPORT_CM_ACCEPTOR_UDP_H_
#define COMMKIT_TRANSPORT_CM_ACCEPTOR_UDP_H_

#include <map>
#include <utility>

#include "commkit/core/cm_cleanup.h"
#include "commkit/core/cm_thread_flags.h"
#include "commkit/transport/cm_acceptor_base.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/cm_socket.h"
#include "commkit/transport/cm_transport_udp.h"

// The process-wide map of UDP pseudo-connections; one reference per entry.
// Made by the first UDP listener, deleted by the library's clean-up.
class CM_EXPORT CCmUdpTransportHashMap : public CCmCleanUpBase {
 public:
  using Key = std::pair<CCmInetAddr, CCmInetAddr>;  // (peer, local)
  // Greater addresses first, peer before local.
  struct KeyLess {
    bool operator()(const Key& a, const Key& b) const {
      if (a.first > b.first) return true;
      if (a.first == b.first) return a.second > b.second;
      return false;
    }
  };
  using Map = std::map<Key, CCmComAutoPtr<CCmTransportUdp>, KeyLess>;

  // The map, or null when none exists (not yet made, or cleaned up).
  static CCmUdpTransportHashMap* Get();
  // Makes it when it does not exist.
  static CCmUdpTransportHashMap* GetOrCreate();

  Map& GetMap() { return m_Map; }

 private:
  CCmUdpTransportHashMap();
  ~CCmUdpTransportHashMap() override;

  Map m_Map;
};

class CM_EXPORT CCmAcceptorUdp : public CCmAcceptorBase,
                                 public ACmEventHandler,
                                 public CCmStopFlag,
                                 public ICmUdpTransportListener {
 public:
  enum { RECV_BUFFER_SIZE = 16384, DEFAULT_MAX_PEERS = 4096 };

  CCmAcceptorUdp();
  ~CCmAcceptorUdp() override;

  uint32_t AddReference() override { return CCmAcceptorBase::AddReference(); }
  uint32_t ReleaseReference() override { return CCmAcceptorBase::ReleaseReference(); }

  // 0; 10003 already listening; 10008 null sink or unresolved address; 20001
  // the socket could not be opened and bound; the reactor's result when it
  // refuses the registration. Any failure leaves the listener idle with no
  // socket open.
  CmResult StartListen(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrListen,
                       int aTraceInterval = 1) override;
  // Forgets this listener's pseudo-connections, closes the socket. Always 0.
  CmResult StopListen(CmResult aReason) override;
  // Makes (or finds) the pseudo-connection toward aPeer without waiting for
  // its datagram; a new one is indicated. 0, or 10007.
  long Connect(const CCmInetAddr& aPeer);
  CmResult RemoveTransport(const CCmInetAddr& aPeer, CCmTransportUdp* aTransport) override;

  // The peer cap of this listener (at least 1).
  void SetMaxPeers(int aMax) { m_nMaxPeers = aMax < 1 ? 1 : aMax; }
  int GetMaxPeers() const { return m_nMaxPeers; }
  int GetPeerCount() const { return m_nPeers; }

  CM_HANDLE GetHandle() const override { return m_Socket.GetHandle(); }
  // One datagram per readiness report; always 0.
  int OnInput(CM_HANDLE aFd) override;
  int OnClose(CM_HANDLE aFd, MASK aMask) override;

 private:
  CCmTransportUdp* NewTransport(const CCmInetAddr& aPeer);
  void Insert(const CCmInetAddr& aPeer, CCmTransportUdp* aTransport);

  CCmSocketUdp m_Socket;
  CCmInetAddr m_AddrListen;
  int m_nMaxPeers = DEFAULT_MAX_PEERS;
  int m_nPeers = 0;  // entries of this listener in the map
};

#endif  // COMMKIT_TRANSPORT_CM_ACCEPTOR_UDP_H_
