/*
 * Turns datagrams on one bound socket into per-peer transports. The reactor calls OnInput, which
 * reads into a buffer shared by all listeners and looks up the pair of sender and local address. A
 * known peer's transport gets the data directly; a new peer's transport is created, entered in the
 * map, indicated to the sink and then given the same datagram. StartListen must succeed before
 * input arrives, and StopListen raises the stop flag that makes RemoveTransport leave the map
 * alone. The peer count follows this listener's map entries and enforces the cap in OnInput.
 */
#include "commkit/transport/cm_acceptor_udp.h"

#include <sys/socket.h>

#include <new>

#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_transport_parameter.h"

namespace {

// Set while the map exists; read and written on the network thread and by
// the library's clean-up, after that thread has stopped.
CCmUdpTransportHashMap* g_pUdpTransportMap = nullptr;

// Shared by every UDP listener: they all run on the network thread.
char g_UdpRecvBuffer[CCmAcceptorUdp::RECV_BUFFER_SIZE];

}  // namespace

CCmUdpTransportHashMap::CCmUdpTransportHashMap() { g_pUdpTransportMap = this; }

CCmUdpTransportHashMap::~CCmUdpTransportHashMap() {
  // Cleared first: a transport released below calls its listener's
  // RemoveTransport, which must no longer find this map.
  g_pUdpTransportMap = nullptr;
  // The entries move to a local map, so m_Map is already empty while the transports are being
  // released.
  Map entries;
  entries.swap(m_Map);
  entries.clear();
}

CCmUdpTransportHashMap* CCmUdpTransportHashMap::Get() { return g_pUdpTransportMap; }

CCmUdpTransportHashMap* CCmUdpTransportHashMap::GetOrCreate() {
  // The guard keeps two threads from both finding no map and each making one.
  CCmMutexGuardT<CCmMutexThreadRecursive> guard(CmGetSingletonMutex());
  // The result of new is dropped because the constructor stores the pointer itself. If the
  // allocation fails no constructor runs, and the caller gets null.
  if (!g_pUdpTransportMap) new (std::nothrow) CCmUdpTransportHashMap();
  return g_pUdpTransportMap;
}

CCmAcceptorUdp::CCmAcceptorUdp() {
  // 262144 bytes is 256 KiB. StartListen applies both sizes after opening the socket and skips a
  // size of 0, which leaves the system's default.
  m_dwRcvBuffLen = 262144;
  m_dwSndBuffLen = 262144;
  CCmUdpTransportHashMap::GetOrCreate();
}

CCmAcceptorUdp::~CCmAcceptorUdp() { StopListen(0); }

// The argument checks run before any member changes. Later failures clear m_pSink again, and
// m_AddrListen is written only once the reactor has accepted the handler.
CmResult CCmAcceptorUdp::StartListen(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrListen,
                                     int aTraceInterval) {
  CM_ASSERTE_RETURN(m_Socket.GetHandle() == CM_INVALID_HANDLE, CM_ERROR_ALREADY_INITIALIZED);
  CM_ASSERTE_RETURN(aSink, CM_ERROR_INVALID_ARG);
  CM_ASSERTE_RETURN(aAddrListen.IsResolved(), CM_ERROR_INVALID_ARG);
  CM_ASSERTE_RETURN(m_pReactorListen, CM_ERROR_NOT_INITIALIZED);

  m_pSink = aSink;
  m_nTraceInterval = aTraceInterval;
  m_nAcceptCount = 0;
  if (m_Socket.Open(aAddrListen) == -1) {
    CM_ERROR_TRACE_THIS("CCmAcceptorUdp::StartListen, Open() failed! addr="
                        << aAddrListen.GetIpDisplayName() << " port=" << aAddrListen.GetPort()
                        << " err=" << CmGetLastSocketError());
    m_pSink = nullptr;
    return CM_ERROR_NETWORK_SOCKET_ERROR;
  }
  if (m_dwSndBuffLen) CmSetSocketBuffer(m_Socket, SOCK_DGRAM, SO_SNDBUF, static_cast<int>(m_dwSndBuffLen));
  if (m_dwRcvBuffLen) CmSetSocketBuffer(m_Socket, SOCK_DGRAM, SO_RCVBUF, static_cast<int>(m_dwRcvBuffLen));
  // Never block the network thread on a datagram another reader took.
  m_Socket.Enable(CCmIPCBase::NON_BLOCK);
  const CmResult rv = m_pReactorListen->RegisterHandler(this, READ_MASK | UDP_LINK_MASK);
  if (rv != CM_OK) {
    m_Socket.Close();
    m_pSink = nullptr;
    return rv;
  }
  CM_INFO_TRACE_THIS("CCmAcceptorUdp::StartListen, addr="
                     << aAddrListen.GetIpDisplayName() << " port=" << aAddrListen.GetPort()
                     << " aSink=" << static_cast<void*>(aSink) << " fd=" << m_Socket.GetHandle()
                     << " trace interval = " << aTraceInterval);
  m_AddrListen = aAddrListen;
  // The map tells listeners apart by their local address: one bound to port
  // 0 is known by the port the system chose.
  CCmInetAddr bound;
  // With port 0 requested and 50000 chosen by the system, the keys use 50000. Left at 0, two such
  // listeners on one address would share keys and mix up their peers.
  if (aAddrListen.GetPort() == 0 && m_Socket.GetLocalAddr(bound) == 0) m_AddrListen.SetPort(bound.GetPort());
  SetStartFlag();
  return CM_OK;
}

// The reason is ignored. A repeated call finds the stop flag set and returns before touching the
// map or the socket.
CmResult CCmAcceptorUdp::StopListen(CmResult) {
  m_nAcceptCount = 0;
  if (IsFlagStopped()) return CM_OK;
  // Stopped before the entries go: their transports' RemoveTransport calls
  // must not touch the map while it is walked.
  SetStopFlag();
  if (CCmUdpTransportHashMap* map = CCmUdpTransportHashMap::Get()) {
    CCmUdpTransportHashMap::Map mine;
    auto& entries = map->GetMap();
    for (auto it = entries.begin(); it != entries.end();) {
      // The map also holds other listeners' peers, so only entries with this local address are
      // taken.
      if (it->first.second == m_AddrListen) {
        // extract moves the node without releasing its transport, and it++ steps on before the
        // node leaves. The references go at mine.clear(), after the walk.
        mine.insert(entries.extract(it++));
      } else {
        ++it;
      }
    }
    mine.clear();
  }
  // Reset by hand, because RemoveTransport returns early once the flag is set and no longer counts
  // down.
  m_nPeers = 0;
  if (m_Socket.GetHandle() != CM_INVALID_HANDLE) {
    // Unregistered before Close, while GetHandle still reports the open descriptor.
    if (m_pReactorListen) m_pReactorListen->RemoveHandler(this, ALL_EVENTS_MASK);
    m_Socket.Close();
  }
  m_pSink = nullptr;
  return CM_OK;
}

// The result carries no reference yet; both callers put it into a CCmComAutoPtr at once. Null when
// memory runs out.
CCmTransportUdp* CCmAcceptorUdp::NewTransport(const CCmInetAddr& aPeer) {
  auto* transport = new (std::nothrow) CCmTransportUdp(m_pReactorTransport, aPeer, this);
  if (transport) transport->GetPeer().SetHandle(m_Socket.GetHandle());
  return transport;
}

// Callers look the key up first: emplace would keep an existing entry, yet the count would still
// rise.
void CCmAcceptorUdp::Insert(const CCmInetAddr& aPeer, CCmTransportUdp* aTransport) {
  CCmUdpTransportHashMap* map = CCmUdpTransportHashMap::Get();
  if (!map) return;
  map->GetMap().emplace(CCmUdpTransportHashMap::Key(aPeer, m_AddrListen), aTransport);
  ++m_nPeers;
}

long CCmAcceptorUdp::Connect(const CCmInetAddr& aPeer) {
  CCmUdpTransportHashMap* map = CCmUdpTransportHashMap::Get();
  if (map && map->GetMap().count(CCmUdpTransportHashMap::Key(aPeer, m_AddrListen))) return CM_OK;
  // This local reference keeps the transport alive even if the sink has its map entry removed
  // during the indication.
  CCmComAutoPtr<CCmTransportUdp> transport(NewTransport(aPeer));
  if (!transport) return CM_ERROR_OUT_OF_MEMORY;
  Insert(aPeer, transport);
  if (m_pSink) m_pSink->OnConnectIndication(CM_OK, transport, this);
  return CM_OK;
}

// The entry is found by address alone; the transport argument is not used. An unknown peer changes
// nothing and still gives CM_OK.
CmResult CCmAcceptorUdp::RemoveTransport(const CCmInetAddr& aPeer, CCmTransportUdp*) {
  if (IsFlagStopped()) {
    CM_WARNING_TRACE_THIS("CCmAcceptorUdp::RemoveTransport, the acceptor is stopped.");
    return CM_OK;
  }
  CCmUdpTransportHashMap* map = CCmUdpTransportHashMap::Get();
  if (!map) return CM_OK;
  auto& entries = map->GetMap();
  auto it = entries.find(CCmUdpTransportHashMap::Key(aPeer, m_AddrListen));
  if (it != entries.end()) {
    // Out of the map before the reference goes, which may end the transport.
    CCmComAutoPtr<CCmTransportUdp> held(it->second);
    entries.erase(it);
    if (m_nPeers > 0) --m_nPeers;
  }
  return CM_OK;
}

int CCmAcceptorUdp::OnInput(CM_HANDLE) {
  CCmInetAddr from;
  const int n = m_Socket.RecvFrom(g_UdpRecvBuffer, RECV_BUFFER_SIZE, from);
  // Failed reads and empty datagrams both end here, so an empty datagram never creates a peer.
  if (n <= 0) return 0;
  CCmUdpTransportHashMap* map = CCmUdpTransportHashMap::Get();
  if (!map) return 0;
  auto it = map->GetMap().find(CCmUdpTransportHashMap::Key(from, m_AddrListen));
  if (it != map->GetMap().end()) {
    // Held across the callback, since the receiver may remove the map entry and with it the map's
    // reference.
    CCmComAutoPtr<CCmTransportUdp> transport(it->second);
    transport->OnReceiveCallback(g_UdpRecvBuffer, n);
    return 0;
  }
  // Known peers have returned above and are still served at the cap. With the default 4096, a new
  // sender is taken at a count of 4095 and dropped at 4096.
  if (m_nPeers >= m_nMaxPeers) {
    CM_WARNING_TRACE_THIS("CCmAcceptorUdp::OnInput, too many peers, datagram dropped. src_ip="
                          << from.GetIpDisplayName() << " src_port=" << from.GetPort()
                          << " peers=" << m_nPeers);
    return 0;
  }
  CCmComAutoPtr<CCmTransportUdp> transport(NewTransport(from));
  if (!transport) return 0;
  uintptr_t mark = 2;
  // Set ahead of the indication, so the option is in place when the sink gets the transport.
  // Connect does not set it.
  transport->SetOption(CM_OPT_TRANSPORT_USER_DATA, &mark);
  // CountAccept decides only whether this accept is traced; the peer is taken either way.
  if (CountAccept()) {
    CM_INFO_TRACE_THIS("CCmAcceptorUdp::OnInput, src_ip="
                       << from.GetIpDisplayName() << " src_port=" << from.GetPort()
                       << " dst_ip=" << m_AddrListen.GetIpDisplayName() << " dst_port=" << m_AddrListen.GetPort()
                       << " accepte count = " << m_nAcceptCount);
  }
  // Entered before the indication, so a RemoveTransport call made by the sink finds the entry.
  Insert(from, transport);
  if (m_pSink) m_pSink->OnConnectIndication(CM_OK, transport, this);
  // The sink may have stopped the listener or dropped the transport.
  if (!IsFlagStopped() && transport->GetPeer().GetHandle() != CM_INVALID_HANDLE)
    transport->OnReceiveCallback(g_UdpRecvBuffer, n);
  return 0;
}

// Only traces; the socket, the map and the flag stay as they are.
int CCmAcceptorUdp::OnClose(CM_HANDLE aFd, MASK aMask) {
  CM_ERROR_TRACE_THIS("CCmAcceptorUdp::OnClose, it's impossible! aFd=" << aFd << " aMask=" << aMask);
  return 0;
}
