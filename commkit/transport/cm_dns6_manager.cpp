/*
 * Resolves host names to IPv6 addresses for the DNS manager singleton. Lookup_i does the blocking
 * query for one record and writes the address into it, while Shutdown stops the DNS thread and
 * drops observers and records under m_Mutex. A null m_pDnsThread is the shared sign that look-ups
 * are no longer accepted.
 */
#include "commkit/transport/cm_dns6_manager.h"

#include <netdb.h>

#include <cstring>

#include "commkit/core/cm_socket_probe.h"
#include "commkit/transport/cm_socket.h"

CCmDns6Manager* CCmDns6Manager::Instance() { return CCmSingletonT<CCmDns6Manager>::Instance(); }

CCmDns6Manager::CCmDns6Manager() = default;

// Shutdown has released m_Mutex by the time the wait begins, so the wait doesn't hold it.
CCmDns6Manager::~CCmDns6Manager() {
  CM_INFO_TRACE_THIS("CCmDns6Manager::~CCmDns6Manager()");
  Shutdown();
  WaitForPostsInFlight();
}

// May be called again: without a thread it just clears the three containers.
CmResult CCmDns6Manager::Shutdown() {
  CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_Mutex);
  if (m_pDnsThread) {
    // The thread ends after the events already queued; its registration
    // goes now, so the next look-up can make a new thread of the same type.
    m_pDnsThread->Stop();
    m_pDnsThread->Destory(CM_OK);
    m_pDnsThread = nullptr;
  }
  m_Observers.clear();
  m_PendingRecords.clear();
  m_CacheRecords.clear();
  return CM_OK;
}

// Takes no lock itself, though Shutdown changes m_pDnsThread under m_Mutex.
bool CCmDns6Manager::AcceptsLookups_l() const {
  if (m_pDnsThread) return true;
  CM_INFO_TRACE_THIS("CCmDns6Manager::OnEventFire() DNS thread already stopped!");
  return false;
}

void CCmDns6Manager::TracePendingJoin(const CCmString& aHost) {
  CM_INFO_TRACE_THIS("CCmDns6Manager::BeginResolve_l, pending for hostname=" << aHost);
}

void CCmDns6Manager::TraceSpawnFailure() {
  CM_ERROR_TRACE_THIS("CCmDns6Manager::SpawnDnsThread_l, create DNS thread failed!");
}

// Returns CM_OK with the address stored, or an error code with the address left zeroed, because it
// is cleared before the query.
CmResult CCmDns6Manager::Lookup_i(CCmDns6Record* aRecord) {
  std::memset(&aRecord->m_SockAddr6, 0, sizeof aRecord->m_SockAddr6);
  if (!ipv6_dns_resolve()) {
    CM_ERROR_TRACE_THIS("CCmDns6Manager::DoGetHostByName_l current windows version does not support getaddrinfo");
    return CM_ERROR_FAILURE;
  }
  const CmResolverFunctions fn = CmGetResolverFunctions();
  addrinfo hints = {};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_INET6;
  // One socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int gai = fn.getaddrinfo(aRecord->m_strHostName.c_str(), nullptr, &hints, &list);
  if (gai != 0) {
    const int error = CmResolverErrorToSocketError(gai);
    CM_ERROR_TRACE_THIS("CCmDns6Manager::DoGetHostByName_l getaddrinfo failed for host: " << aRecord->m_strHostName
                                                                                         << ", err: " << error);
    return error;
  }
  // Stays the result when the list holds no usable IPv6 entry.
  CmResult rv = CM_WSANO_DATA;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // The length test protects the fixed-size copy below from reading past a shorter address.
    if (ai->ai_family != AF_INET6 || ai->ai_addrlen < sizeof(sockaddr_in6)) continue;
    char text[65] = {};
    // The text serves the trace only; if the conversion fails, the address is still used.
    if (fn.getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST | NI_NUMERICSERV) ==
        0) {
      CM_INFO_TRACE_THIS("CCmDns6Manager::DoGetHostByName_l Get IPv6 addr: " << text << " for host: "
                                                                               << aRecord->m_strHostName);
    }
    // The first usable entry is taken, and copied because the list is freed before returning.
    std::memcpy(&aRecord->m_SockAddr6, ai->ai_addr, sizeof(sockaddr_in6));
    rv = CM_OK;
    break;
  }
  fn.freeaddrinfo(list);
  return rv;
}
