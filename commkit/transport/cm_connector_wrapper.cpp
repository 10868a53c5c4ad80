/*
 * Drives one connection to one peer through a pair of member connectors, one per address family,
 * and gives the sink a single outcome. Init builds the pair for a type; AsycConnect then either
 * uses the first member alone on the proxy road, or goes through start_connect and do_connect,
 * racing both families for a host name when the priority allows. Answers return through OnObserve,
 * OnConnectIndication and OnTimeout, which share m_Attempts and m_nOutstanding to tell whether
 * another attempt may still win. Succeed and EndWithFailure close everything first and report
 * last. Attach is a separate way in that wraps an existing handle.
 */
#include "commkit/transport/cm_connector_wrapper.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_socket_probe.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_connector_openssl.h"
#include "commkit/transport/cm_connector_proxy_leg.h"
#include "commkit/transport/cm_connector_tcp.h"
#include "commkit/transport/cm_connector_udp.h"
#include "commkit/transport/cm_dns6_manager.h"
#include "commkit/transport/cm_dns_manager.h"
#include "commkit/transport/cm_net_priority.h"
#include "commkit/transport/cm_transport_tcp.h"
#include "commkit/transport/cm_transport_udp.h"

namespace {

using CTcpConnector = CCmConnectorTcpT<CCmConnectorWrapper, CCmTransportTcp, CCmSocketTcp>;
using CUdpConnector = CCmConnectorUdpT<CCmConnectorWrapper, CCmTransportUdp, CCmSocketUdp>;
using CSslConnector = CCmConnectorOpenSslT<CCmConnectorWrapper>;
using CProxyConnector = CCmConnectorProxyLegT<CCmConnectorWrapper>;

// The reason travels as the pointer value itself, so a timer that is cancelled leaves nothing to
// free. OnTimeout casts it back.
void* ReasonArg(long aReason) { return reinterpret_cast<void*>(static_cast<intptr_t>(aReason)); }

// A host text that is a numeric address ("127.0.0.1", "::1", "[::1]") has
// one family: it needs no look-up and no race of the families. Fills the
// address from it (port and host text kept); false for anything else, which
// goes to the resolvers as a name.
bool ResolveLiteralHost(CCmInetAddr& aAddr) {
  std::string text = aAddr.GetHostName();
  // Strips the brackets of an IPv6 literal: "[::1]" has size 5, so substr(1, 3) leaves "::1". A
  // bare "[]" is not stripped and then fails both conversions.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty()) return false;
  sockaddr_storage ss{};
  int len = 0;
  if (inet_pton(AF_INET, text.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    ss.ss_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, text.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    ss.ss_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  return aAddr.SetIpAddrBySock(&ss, len) == CM_OK;
}

}  // namespace

CCmConnectorWrapper::CCmConnectorWrapper() { CM_INFO_TRACE_THIS("CCmConnectorWrapper::CCmConnectorWrapper"); }

CCmConnectorWrapper::~CCmConnectorWrapper() {
  CM_INFO_TRACE_THIS("CCmConnectorWrapper::~CCmConnectorWrapper");
  // Must come before the deletes: it cancels the timers and look-ups that would call back into
  // this object, and closes the members while they still exist.
  Close_i(0);
  delete m_pConnector;
  delete m_pConnector6;
}

uint32_t CCmConnectorWrapper::AddReference() {
  return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::AddReference();
}

uint32_t CCmConnectorWrapper::ReleaseReference() {
  return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::ReleaseReference();
}

// Creates two connectors of the same kind, m_pConnector for IPv4 and m_pConnector6 for IPv6, even
// if only one of them gets used. It can succeed once per object, and AsycConnect may follow only
// after CM_OK, since do_connect uses the members without a null check.
long CCmConnectorWrapper::Init(unsigned long aType) {
  CM_ASSERTE_RETURN(!m_pConnector, CM_ERROR_ALREADY_INITIALIZED);
  CM_ASSERTE_RETURN(!m_pConnector6, CM_ERROR_ALREADY_INITIALIZED);
  m_pReactor = CCmThreadManager::Instance()->GetThreadReactor(CCmThreadManager::TT_NETWORK);
  CM_ASSERTE_RETURN(m_pReactor, CM_ERROR_NOT_INITIALIZED);
  m_Type = static_cast<uint32_t>(aType);
  switch (aType) {
    case 0x1:
    case 0x101:
      m_pConnector = new (std::nothrow) CTcpConnector(m_pReactor, *this);
      m_pConnector6 = new (std::nothrow) CTcpConnector(m_pReactor, *this);
      break;
    case 0x2:
      m_pConnector = new (std::nothrow) CUdpConnector(m_pReactor, *this);
      m_pConnector6 = new (std::nothrow) CUdpConnector(m_pReactor, *this);
      break;
    case 0x8100:
      // The proxy road on a plain TCP pair: the peer as given, no race.
      m_pConnector = new (std::nothrow) CTcpConnector(m_pReactor, *this);
      m_pConnector6 = new (std::nothrow) CTcpConnector(m_pReactor, *this);
      break;
    case 0x4:
    case 0x104:
    case 0x8:
    case 0xc:
    case 0x108:
      // These types share one connector class, so the type is passed on for it to tell them apart.
      m_pConnector = new (std::nothrow) CSslConnector(m_pReactor, *this, aType);
      m_pConnector6 = new (std::nothrow) CSslConnector(m_pReactor, *this, aType);
      break;
    case 0x20:
    case 0x8000:
      m_pConnector = new (std::nothrow) CProxyConnector(m_pReactor, *this);
      m_pConnector6 = new (std::nothrow) CProxyConnector(m_pReactor, *this);
      break;
    default:
      CM_WARNING_TRACE_THIS("CCmConnectorWrapper::Init, error type=" << aType);
      Close_i(0);
      return CM_ERROR_INVALID_ARG;
  }
  if (!m_pConnector || !m_pConnector6) {
    Close_i(0);
    // Either allocation may have failed alone. Both pointers are deleted and reset so that a later
    // Init passes the two checks at its top.
    delete m_pConnector;
    delete m_pConnector6;
    m_pConnector = m_pConnector6 = nullptr;
    return CM_ERROR_OUT_OF_MEMORY;
  }
  return CM_OK;
}

// Returns nothing; the outcome arrives through aSink, which is kept as a plain pointer and must
// stay valid until the report or CancelConnect. Off the proxy road the time-out and local address
// are copied, because a connect may start only after a look-up or the second-family timer, when
// the caller's objects can be gone.
void CCmConnectorWrapper::AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer,
                                      CCmTimeValue* aTimeout, CCmInetAddr* aAddrLocal) {
  m_pSink = aSink;
  // Reopens the driver. While this flag is 1, OnObserve, OnTimer and OnConnectIndication ignore
  // whatever arrives, and Close_i leaves the members alone.
  m_bClosed = 0;
  m_AddrPeer = aAddrPeer;
  CM_INFO_TRACE_THIS("CCmConnectorWrapper::AsycConnect, addr="
                     << aAddrPeer.GetIpDisplayName() << " port=" << aAddrPeer.GetPort() << " m_Type=" << m_Type
                     << " m_pConnector6=" << static_cast<void*>(m_pConnector6)
                     << " m_pConnector=" << static_cast<void*>(m_pConnector));
  if (aAddrLocal) {
    CM_INFO_TRACE("local ip: " << aAddrLocal->GetIpDisplayName() << "local port: " << aAddrLocal->GetPort());
  } else {
    CM_INFO_TRACE("local ip is not specified");
  }
  if (!m_pReactor) {
    // Not initialised: there is no reactor to report on.
    CM_ERROR_TRACE_THIS("CCmConnectorWrapper::AsycConnect, not initialised");
    return;
  }

  if (IsProxyRoad()) {
    // Stays -1 when there is no connector or no sink, so that case takes the failure path below.
    // Only the first member is used on this road and m_Attempts stays empty.
    int rv = -1;
    if (m_pConnector && m_pSink) {
      rv = m_pConnector->Connect(m_AddrPeer, aAddrLocal);
      if (rv == 0) {
        if (aTimeout) {
          m_bTimeoutArmed = 1;
          m_pReactor->ScheduleTimer(this, ReasonArg(CM_ERROR_NETWORK_CONNECT_TIMEOUT), *aTimeout, 1);
        }
        return;
      }
      // Any other answer (10001: no proxy manager) started nothing, and no
      // outcome would follow: it is a failure at the start.
      if (rv != CM_ERROR_NETWORK_NO_PROXY) rv = -1;
    }
    // With IPv6 enabled, a plain failure is turned into the no-proxy reason instead of the connect
    // error. The flag allows this once until Close_i clears it.
    if (rv == -1 && ipv6_enabled() && !m_bFallbackUsed) {
      m_bFallbackUsed = 1;
      rv = CM_ERROR_NETWORK_NO_PROXY;
    }
    if (rv == CM_ERROR_NETWORK_NO_PROXY) {
      CM_WARNING_TRACE_THIS("CCmConnectorWrapper::AsycConnect, connect failed. that have no proxy  addr="
                            << m_AddrPeer.GetIpDisplayName() << " err=" << CmGetLastSocketError());
      ScheduleReport(CM_ERROR_NETWORK_NO_PROXY);
    } else {
      CM_WARNING_TRACE_THIS("CCmConnectorWrapper::AsycConnect, connect failed. addr="
                            << m_AddrPeer.GetIpDisplayName() << " err=" << CmGetLastSocketError());
      ScheduleReport(CM_ERROR_NETWORK_CONNECT_ERROR);
    }
    return;
  }

  CCmInetAddr peer(aAddrPeer);
  // The result can be ignored: a host text that is not numeric leaves peer unresolved and is
  // handled as a name further down.
  if (!peer.IsResolved()) ResolveLiteralHost(peer);
  m_AddrPeer = peer;
  m_bHasLocal = aAddrLocal ? 1 : 0;
  if (aAddrLocal) m_AddrLocal = *aAddrLocal;
  m_bHasTimeout = aTimeout ? 1 : 0;
  if (aTimeout) m_tvTimeout = *aTimeout;
  m_strHostName = aAddrPeer.GetHostName();

  if (peer.IsResolved()) {
    CM_INFO_TRACE_THIS("connect with IP address: " << peer.GetIpDisplayName());
    // Counts the attempts that may still succeed. It is set before start_connect because a failure
    // inside that call already decrements it.
    m_nOutstanding = 1;
    if (peer.GetType() == CM_AF_INET) {
      m_pFirstStarted = m_pConnector;
      m_AddrPeer4 = peer;
      // Each entry pairs a connector with a flag saying that its attempt is over. It has to be
      // listed before the start, so that a failing start can mark it.
      m_Attempts.emplace_back(m_pConnector, false);
      start_connect(m_AddrPeer4);
    } else if (peer.GetType() == CM_AF_INET6) {
      m_pFirstStarted = m_pConnector6;
      m_AddrPeer6 = peer;
      m_Attempts.emplace_back(m_pConnector6, false);
      start_connect(m_AddrPeer6);
    } else {
      CM_ERROR_TRACE_THIS("unknown ip address format, aAddrPeer.GetType() = " << peer.GetType());
      // No attempt was started, and OnTimeout drops a connect error while the count is above zero.
      m_nOutstanding = 0;
      ScheduleReport(CM_ERROR_NETWORK_CONNECT_ERROR);
    }
    return;
  }

  const int priority = GetNetPriority();
  CM_INFO_TRACE_THIS("hostname " << m_strHostName << ", current priority is " << priority);
  if (priority == CM_NET_PRIORITY_IPV4_ONLY) {
    m_AddrPeer4 = aAddrPeer;
    // The type set on a still unresolved address is what makes start_connect choose the IPv4 or
    // the IPv6 resolver.
    m_AddrPeer4.SetType(CM_AF_INET);
    m_nOutstanding = 1;
    m_pFirstStarted = m_pConnector;
    m_Attempts.emplace_back(m_pConnector, false);
    start_connect(m_AddrPeer4);
  } else if (priority == CM_NET_PRIORITY_IPV6_ONLY) {
    m_AddrPeer6 = aAddrPeer;
    m_AddrPeer6.SetType(CM_AF_INET6);
    m_nOutstanding = 1;
    m_pFirstStarted = m_pConnector6;
    m_Attempts.emplace_back(m_pConnector6, false);
    start_connect(m_AddrPeer6);
  } else {
    m_AddrPeer4 = aAddrPeer;
    m_AddrPeer4.SetType(CM_AF_INET);
    m_AddrPeer6 = aAddrPeer;
    m_AddrPeer6.SetType(CM_AF_INET6);
    // Both attempts are counted now although the second starts only when m_TimerSecond fires. If
    // the first fails in between, the count goes from 2 to 1, not to 0, so no failure is reported
    // before the second family has had its turn.
    m_nOutstanding = 2;
    m_Attempts.emplace_back(m_pConnector, false);
    m_Attempts.emplace_back(m_pConnector6, false);
    m_pFirstStarted = priority == CM_NET_PRIORITY_IPV6_FIRST ? m_pConnector6 : m_pConnector;
    // Gives the preferred family a head start. A success within that time cancels the timer
    // through Close_i, and the other family is then not tried.
    m_TimerSecond.Schedule(this, CCmTimeValue(0, 200000), 1);
    start_connect(priority == CM_NET_PRIORITY_IPV6_FIRST ? m_AddrPeer6 : m_AddrPeer4);
  }
}

// Asks the registered proxy callback whether an authentication is in progress for this peer, keyed
// by host name, or by the address text when there is no name, plus the port. Answers 1 and 2 mean
// busy; any other answer, or no callback, means that the time-out may take effect.
bool CCmConnectorWrapper::ProxyStillWorking() {
  const CmProxyRoadFactory factory = CmGetProxyRoadFactory();
  if (!factory.proxy_busy) return false;
  const CCmString key = m_AddrPeer.GetHostName().empty() ? m_AddrPeer.GetIpDisplayName() : m_AddrPeer.GetHostName();
  switch (factory.proxy_busy(key, m_AddrPeer.GetPort())) {
    case 1:
      CM_INFO_TRACE_THIS("CCmConnectorWrapper::OnTimeout() the auth dialog popup, waiting for user action");
      return true;
    case 2:
      CM_INFO_TRACE_THIS("CCmConnectorWrapper::OnTimeout() is authenticating proxy username and pawword");
      return true;
    default:
      return false;
  }
}

// Ends the connection without a report: Close_i cancels what is pending, and clearing the sink
// makes Report return at once.
void CCmConnectorWrapper::CancelConnect(CmResult aReason) {
  Close_i(aReason);
  m_pSink = nullptr;
}

// Starts the family that did not go first: if m_pFirstStarted is m_pConnector6, the IPv4 address
// is next. It runs even when the first attempt has already failed, since the count still includes
// this one.
void CCmConnectorWrapper::OnTimer(CCmTimerWrapperID*) {
  if (m_bClosed) return;
  start_connect(m_pFirstStarted == m_pConnector6 ? m_AddrPeer4 : m_AddrPeer6);
}

// Takes one attempt as far as it can go now. An unresolved target is looked up and filled in
// place, then passed to do_connect. When the look-up is pending it returns 0, and OnObserve calls
// it again with the same address. Failures return -1 with a report already scheduled, so callers
// need not act on the result.
int CCmConnectorWrapper::start_connect(CCmInetAddr& aTarget) {
  CM_INFO_TRACE_THIS("start connect for ip type: " << aTarget.GetType());
  if (aTarget.IsResolved()) return do_connect(aTarget);
  const bool v6 = aTarget.GetType() == CM_AF_INET6;
  CmResult rv;
  const sockaddr_storage* sa = nullptr;
  int len = 0;
  if (v6) {
    CCmDns6Record* record = nullptr;
    rv = CCmDns6Manager::Instance()->AsyncResolve(record, aTarget.GetHostName(), this, 0, nullptr);
    if (rv == CM_OK) {
      sa = record->GetSockAddr(CM_AF_INET6, &len);
      // The address is copied out before the record is released. After that sa is only tested for
      // null and must not be read, as it may point into the record.
      if (sa) aTarget.SetIpAddrBySock(sa, len);
      record->ReleaseReference();
    }
  } else {
    CCmDnsRecord* record = nullptr;
    rv = CCmDnsManager::Instance()->AsyncResolve(record, aTarget.GetHostName(), this, 0, nullptr);
    if (rv == CM_OK) {
      sa = record->GetSockAddr(CM_AF_INET, &len);
      if (sa) aTarget.SetIpAddrBySock(sa, len);
      record->ReleaseReference();
    }
  }
  // The flag lets Close_i cancel the look-up. The attempt stays counted while it waits.
  if (rv == CM_ERROR_WOULD_BLOCK) {
    (v6 ? m_bResolving6 : m_bResolving4) = 1;
    return 0;
  }
  if (rv != CM_OK) {
    CM_ERROR_TRACE_THIS("DNS resolve for " << aTarget.GetType() << " failed, host name = " << aTarget.GetHostName());
    AttemptFailedAtStart(CM_ERROR_NETWORK_DNS_FAILURE);
    return -1;
  }
  if (!sa) {
    CM_ERROR_TRACE_THIS("not get address struct for type : " << aTarget.GetType());
    AttemptFailedAtStart(CM_ERROR_NETWORK_DNS_FAILURE);
    return -1;
  }
  if (v6 && aTarget.GetType() != CM_AF_INET6) {
    CM_ERROR_TRACE_THIS("Resolved addr is not ipv6, but try to connect tru ipv6 connection!!!");
  } else if (!v6 && aTarget.GetType() != CM_AF_INET) {
    CM_ERROR_TRACE_THIS("Resolved addr is not ipv4, but try to connect tru ipv4 connection!!!");
  }
  // Withdraws from this family's resolver so that a late answer cannot start the same attempt
  // again. The other family has its own manager, and its pending look-up must go on.
  if (v6) {
    CCmDns6Manager::Instance()->CancelResolve(this);
    m_bResolving6 = 0;
  } else {
    CCmDnsManager::Instance()->CancelResolve(this);
    m_bResolving4 = 0;
  }
  return do_connect(aTarget);
}

// Hands a resolved address to the member of its family. A return of 0 means that the member will
// report through OnConnectIndication; failures are reported through the deferred timer.
int CCmConnectorWrapper::do_connect(CCmInetAddr& aTarget) {
  ACmConnectorInternal* member = aTarget.GetType() == CM_AF_INET6 ? m_pConnector6 : m_pConnector;
  const int rv = member->Connect(aTarget, m_bHasLocal ? &m_AddrLocal : nullptr);
  if (rv == -1) {
    CM_WARNING_TRACE_THIS("CCmConnectorWrapper::do_connect, connect failed. addr="
                          << aTarget.GetIpDisplayName() << " err=" << CmGetLastSocketError());
    for (auto& attempt : m_Attempts) {
      // Marks the attempt as over, so a late indication from this member is ignored and cannot
      // lower the count twice.
      if (attempt.first == member) attempt.second = true;
    }
    if (m_nOutstanding > 0) --m_nOutstanding;
    ScheduleReport(CM_ERROR_NETWORK_CONNECT_ERROR);
    return -1;
  }
  if (rv == CM_ERROR_NETWORK_NO_PROXY) {
    CM_WARNING_TRACE_THIS("CCmConnectorWrapper::do_connect, connect failed. that have no proxy  addr="
                          << aTarget.GetIpDisplayName() << " err=" << CmGetLastSocketError());
    ScheduleReport(CM_ERROR_NETWORK_NO_PROXY);
    return rv;
  }
  // One time-out covers both families. It is armed by the first connect that gets under way, so
  // the look-up before it is not included, and a second family joining later does not extend it.
  if (m_bHasTimeout && !m_bTimeoutArmed) {
    m_bTimeoutArmed = 1;
    m_pReactor->ScheduleTimer(this, ReasonArg(CM_ERROR_NETWORK_CONNECT_TIMEOUT), m_tvTimeout, 1);
  }
  return rv;
}

// Both resolvers answer here, and the topic tells them apart: "Dns6Manager" is IPv6, anything
// else, including null, is IPv4. A null aData counts as a failure.
void CCmConnectorWrapper::OnObserve(const char* aTopic, void* aData) {
  if (m_bClosed) return;
  const bool v6 = aTopic && std::strcmp(aTopic, "Dns6Manager") == 0;
  (v6 ? m_bResolving6 : m_bResolving4) = 0;
  const int result = aData ? *static_cast<int*>(aData) : -1;
  if (result != 0) {
    ACmConnectorInternal* member = v6 ? m_pConnector6 : m_pConnector;
    for (auto& attempt : m_Attempts) {
      if (attempt.first == member) attempt.second = true;
    }
    if (m_nOutstanding > 0) --m_nOutstanding;
    // With the other family still outstanding the failure stays silent. In a race the first failed
    // look-up takes the count from 2 to 1, and only the second reaches EndWithFailure.
    if (m_nOutstanding == 0) {
      CM_INFO_TRACE_THIS("CCmConnectorWrapper::OnConnectIndication, aReason=" << CM_ERROR_NETWORK_DNS_FAILURE
                                                                          << " aTrpt=0");
      EndWithFailure(CM_ERROR_NETWORK_DNS_FAILURE);
    }
    return;
  }
  start_connect(v6 ? m_AddrPeer6 : m_AddrPeer4);
}

// Handles both the connect time-out and the deferred reports, told apart by the reason carried in
// aArg.
void CCmConnectorWrapper::OnTimeout(const CCmTimeValue&, void* aArg) {
  const long reason = static_cast<long>(reinterpret_cast<intptr_t>(aArg));
  if (!m_pSink) {
    CM_ASSERTE(m_pSink);
    return;
  }
  // While the user or the proxy is still at work the proxy connector goes
  // on and reports by itself. Only the time-out waits: a deferred report
  // dropped here would leave the connection without any outcome.
  if (IsProxyRoad() && reason == CM_ERROR_NETWORK_CONNECT_TIMEOUT && ProxyStillWorking()) return;
  CM_INFO_TRACE_THIS("CCmConnectorWrapper::OnTimeout, connect failed. rvReason = "
                     << reason << " sink = " << static_cast<void*>(m_pSink) << ", type = " << m_Type);
  // A missing proxy ends the whole connection, whatever else is running, so the count is zeroed to
  // get past the check below.
  if (reason == CM_ERROR_NETWORK_NO_PROXY) {
    m_nOutstanding = 0;
    m_Attempts.clear();
  }
  if (reason == CM_ERROR_NETWORK_NO_PROXY || reason == CM_ERROR_NETWORK_CONNECT_ERROR ||
      reason == CM_ERROR_NETWORK_DNS_FAILURE) {
    // A failure at the start counts only if nothing else can still succeed. If the IPv4 look-up
    // fails at once in a race, the count is 1 when this timer fires, and the outcome is left to
    // IPv6.
    if (m_nOutstanding > 0) return;
    EndWithFailure(reason);
    return;
  }
  if (reason == CM_ERROR_NETWORK_CONNECT_TIMEOUT) {
    // Goes around EndWithFailure, so a spare UDP transport is released here and not used as a late
    // success.
    Close_i(reason);
    Report(reason, nullptr);
  }
}

int CCmConnectorWrapper::OnConnectIndication(long aReason, ICmTransport* aTrpt, ACmConnectorInternal* aId,
                                             int aSkipNetworkCheck) {
  // Held for the whole call: an indication that is ignored or not kept by
  // the sink releases its transport here.
  CCmComAutoPtr<ICmTransport> held(aTrpt);
  CM_ASSERTE_RETURN(m_pSink, CM_ERROR_NULL_POINTER);
  if (m_bClosed) return 0;
  bool listed = false;
  for (auto& attempt : m_Attempts) {
    if (attempt.first != aId) continue;
    // This attempt has already been counted as over; returning here keeps m_nOutstanding right and
    // lets the transport go.
    if (attempt.second) return 0;
    attempt.second = true;
    listed = true;
  }
  // The list is empty on the proxy road, where an indication is accepted without being matched to
  // an entry.
  if (listed || m_Attempts.empty()) {
    if (m_nOutstanding > 0) --m_nOutstanding;
  }

  // A UDP connect succeeds without hearing from the peer, so the first one ready proves little. It
  // is compared with the recorded network type: if that is 6 and the IPv4 transport arrives first,
  // it becomes the spare while IPv6 is outstanding. A matching IPv6 success then wins and Close_i
  // releases the spare; an IPv6 failure brings the spare back through EndWithFailure.
  if ((m_Type & TYPE_UDP) && !aSkipNetworkCheck && aReason == 0 && aTrpt) {
    const int wanted = aId == m_pConnector6 ? 6 : 4;
    if (wanted != CCmDnsManager::Instance()->get_network_type()) {
      if (m_nOutstanding > 0) {
        // Kept in case the attempt of the preferred family fails.
        aTrpt->AddReference();
        if (m_pUdpSpare) m_pUdpSpare->ReleaseReference();
        m_pUdpSpare = aTrpt;
        m_pUdpSpareId = aId;
        return 0;
      }
    }
  }

  if (aTrpt && CmTraceWouldWrite(CM_TRACE_LEVEL_INFO)) {
    // The local address is asked for the trace only.
    CCmInetAddr local;
    aTrpt->GetOption(CM_OPT_TRANSPORT_LOCAL_ADDR, &local);
    CM_INFO_TRACE_THIS("CCmConnectorWrapper::OnConnectIndication, aReason="
                       << aReason << " aTrpt=" << static_cast<void*>(aTrpt) << " aId=" << static_cast<void*>(aId)
                       << " local ip = " << local.GetIpDisplayName() << " port = " << local.GetPort());
  } else {
    CM_INFO_TRACE_THIS("CCmConnectorWrapper::OnConnectIndication, aReason="
                       << aReason << " aTrpt=" << static_cast<void*>(aTrpt) << " aId=" << static_cast<void*>(aId));
  }

  // While another attempt can still win, a transport whose socket already carries an error is
  // turned into a failure instead of ending the race. With nothing left outstanding the check is
  // skipped.
  if (aTrpt && aReason == 0 && m_nOutstanding > 0) {
    int err = 0;
    const CmResult rv = aTrpt->GetOption(CM_OPT_SOCKET_ERROR, &err);
    if (rv != CM_OK || err != 0) {
      aReason = rv != CM_OK ? rv : CM_ERROR_NETWORK_CONNECT_ERROR;
      CM_INFO_TRACE_THIS("CCmConnectorWrapper::OnConnectIndication, GetOption(CM_OPT_SOCKET_ERROR)  return  aReason="
                         << aReason << ", err=" << err);
    }
  }
  if (aReason != 0 || !aTrpt) {
    // Reason 0 without a transport is still a failure and needs a non-zero reason. While other
    // attempts remain, nothing is reported.
    if (m_nOutstanding == 0) EndWithFailure(aReason != 0 ? aReason : CM_ERROR_NETWORK_SOCKET_ERROR);
    return -1;
  }
  Succeed(aTrpt, aId);
  return 0;
}

// Settles the connection on aTrpt. The connector has already let go of this transport, so Close_i
// stops the losing attempt, timers and look-ups without touching it.
void CCmConnectorWrapper::Succeed(ICmTransport* aTrpt, ACmConnectorInternal* aId) {
  CCmComAutoPtr<ICmTransport> held(aTrpt);
  // Only non-UDP results record the family that works, and OnConnectIndication later uses that
  // record to choose between UDP transports.
  if (!(m_Type & TYPE_UDP)) CCmDnsManager::Instance()->set_network_type(aId == m_pConnector6 ? 6 : 4);
  Close_i(0);
  // The user data goes out before the sink gets the transport, so it precedes anything the sink
  // sends. With no data the connection is reported as failed.
  if (m_Type & TYPE_SEND_USER_DATA) {
    const CCmString data = m_AddrPeer.GetUserData();
    if (data.empty()) {
      CM_WARNING_TRACE_THIS("CCmConnectorWrapper::OnConnectIndication, No user data");
      Report(CM_ERROR_NETWORK_NO_USERDATA, nullptr);
      return;
    }
    std::vector<char> copy(data.begin(), data.end());
    // The block points into copy without owning it, so copy has to outlive the SendData call.
    CCmMessageBlock block(static_cast<uint32_t>(copy.size()), copy.data(), CCmMessageBlock::DONT_DELETE,
                          static_cast<uint32_t>(copy.size()));
    aTrpt->SendData(block);
  }
  Report(CM_OK, aTrpt);
}

// Called when no attempt is left. A spare UDP transport turns the failure into a success;
// otherwise everything is closed and aReason goes to the sink.
void CCmConnectorWrapper::EndWithFailure(long aReason) {
  if (m_pUdpSpare) {
    ICmTransport* spare = m_pUdpSpare;
    ACmConnectorInternal* id = m_pUdpSpareId;
    // Cleared before Succeed, whose Close_i would otherwise release the spare a second time.
    m_pUdpSpare = nullptr;
    m_pUdpSpareId = nullptr;
    CCmComAutoPtr<ICmTransport> held(spare);
    // Drops the driver's own reference; held has taken one just above, so the transport survives
    // until Succeed returns.
    spare->ReleaseReference();
    Succeed(spare, id);
    return;
  }
  Close_i(0);
  Report(aReason, nullptr);
}

// For attempts that end before a connector was started. The count drops now, while the report
// waits for the timer, so OnTimeout sees whether the other family is still running.
void CCmConnectorWrapper::AttemptFailedAtStart(long aReason) {
  if (m_nOutstanding > 0) --m_nOutstanding;
  ScheduleReport(aReason);
}

// The zero delay keeps the sink from being called inside AsycConnect, where it could release the
// driver while its methods are still on the stack. The timer belongs to m_DeferredReport and not
// to this object, so Close_i has to cancel both.
void CCmConnectorWrapper::ScheduleReport(long aReason) {
  if (m_pReactor) m_pReactor->ScheduleTimer(&m_DeferredReport, ReasonArg(aReason), CCmTimeValue::s_tvZero, 1);
}

void CCmConnectorWrapper::Report(long aReason, ICmTransport* aTrpt) {
  if (!m_pSink) return;
  // The sink may release this driver; nothing of it is touched afterwards.
  m_pSink->OnConnectIndication(aReason, aTrpt, this);
}

// Returns the driver to its idle state and may be called repeatedly: cancel, success, failure and
// the destructor all come through here. m_pSink and m_AddrPeer are left as they are, because
// Succeed and EndWithFailure still need them after closing.
void CCmConnectorWrapper::Close_i(long aReason) {
  if (m_pReactor) {
    m_pReactor->CancelTimer(this);
    m_pReactor->CancelTimer(&m_DeferredReport);
  }
  if (m_bResolving4) CCmDnsManager::Instance()->CancelResolve(this);
  if (m_bResolving6) CCmDns6Manager::Instance()->CancelResolve(this);
  m_bResolving4 = m_bResolving6 = 0;
  m_TimerSecond.Cancel();
  m_nOutstanding = 0;
  m_Attempts.clear();
  m_bFallbackUsed = 0;
  m_bTimeoutArmed = 0;
  if (m_pUdpSpare) {
    m_pUdpSpare->ReleaseReference();
    m_pUdpSpare = nullptr;
    m_pUdpSpareId = nullptr;
  }
  if (!m_bClosed) {
    // Set before the members are closed, so a nested call or late callback finds the driver closed
    // and the members are closed once per connection.
    m_bClosed = 1;
    if (m_pConnector) m_pConnector->Close(aReason);
    if (m_pConnector6) m_pConnector6->Close(aReason);
  }
}

// Used in place of Init: it creates no connectors and fails if Init has already made them. Only
// types 1 (TCP) and 2 (UDP) are accepted. On CM_OK the caller gets the transport with one
// reference, which it must release; on failure aTransport is left unchanged.
long CCmConnectorWrapper::Attach(unsigned long aType, void* aHandle, const CCmInetAddr& aAddrPeer,
                                 ICmTransport*& aTransport) {
  CM_INFO_TRACE_THIS("CCmConnectorWrapper::Attach, addr=" << aAddrPeer.GetIpDisplayName()
                                                          << ", port=" << aAddrPeer.GetPort());
  CM_ASSERTE_RETURN(!m_pConnector, CM_ERROR_ALREADY_INITIALIZED);
  m_Type = static_cast<uint32_t>(aType);
  m_pReactor = CCmThreadManager::Instance()->GetThreadReactor(CCmThreadManager::TT_NETWORK);
  CM_ASSERTE_RETURN(m_pReactor, CM_ERROR_NOT_INITIALIZED);
  ICmTransport* transport = nullptr;
  if (aType == 1) {
    auto* tcp = new (std::nothrow) CCmTransportTcp(m_pReactor);
    if (!tcp) return -1;
    tcp->GetPeer().Attach(aHandle);
    transport = tcp;
  } else if (aType == 2) {
    auto* udp = new (std::nothrow) CCmTransportUdp(m_pReactor, aAddrPeer);
    if (!udp) return -1;
    udp->GetPeer().Attach(aHandle);
    // The UDP handle is connected to the peer here, while a TCP handle is taken as it is, with no
    // connect call.
    if (::connect(udp->GetPeer().Fd(), aAddrPeer.GetPtr(), aAddrPeer.GetSize()) == -1) {
      CmSetLastSocketError(CmSocketErrorFromErrno(errno));
      CM_WARNING_TRACE_THIS("CCmConnectorWrapper::Attach, tp_connect() failed! addr="
                            << aAddrPeer.GetIpDisplayName() << " port=" << aAddrPeer.GetPort()
                            << " err=" << CmGetLastSocketError());
      // No reference has been taken yet, so the object is deleted directly.
      delete udp;
      return -1;
    }
    transport = udp;
  } else {
    CM_ERROR_TRACE_THIS("CCmConnectorWrapper::Attach, type=" << aType << " isn't supported yet!");
    return CM_ERROR_INVALID_ARG;
  }
  transport->AddReference();
  aTransport = transport;
  return CM_OK;
}
