/*
 * Runs the IPv4 look-ups and adds a blocking resolve on the caller's thread to the machinery of
 * CCmDnsManagerT. Lookup_i does the system query with m_Mutex released, called through
 * DoGetHostByName_l by the DNS thread or by SyncResolve, and fills a record still in state 1.
 * Resolved_l then publishes that record in the cache and tells the host's observers. Both paths
 * share m_PendingRecords, and the record state decides which thread takes an entry.
 */
#include "commkit/transport/cm_dns_manager.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commkit/core/cm_socket_probe.h"
#include "commkit/transport/cm_socket.h"

CCmDnsManager* CCmDnsManager::Instance() { return CCmSingletonT<CCmDnsManager>::Instance(); }

CCmDnsManager::CCmDnsManager() = default;

CCmDnsManager::~CCmDnsManager() {
  CM_INFO_TRACE_THIS("CCmDnsManager::~CCmDnsManager()");
  Shutdown();
  // The guard inside Shutdown is gone by now. A queued post needs m_Mutex to run OnEventFire, so
  // waiting with the lock held would only reach the 5 second limit.
  WaitForPostsInFlight();
}

CmResult CCmDnsManager::Shutdown() {
  CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_Mutex);
  return CM_OK;
}

void CCmDnsManager::TracePendingJoin(const CCmString& aHost) {
  CM_WARNING_TRACE_THIS("CCmDnsManager::BeginResolve_l, pending for hostname=" << aHost);
}

void CCmDnsManager::TraceSpawnFailure() {
  CM_WARNING_TRACE_THIS("CCmDnsManager::SpawnDnsThread_l, create DNS thread failed!");
}

CmResult CCmDnsManager::Lookup_i(CCmDnsRecord* aRecord) {
  aRecord->m_strCanonical.clear();
  std::memset(aRecord->m_Addrs, 0, sizeof aRecord->m_Addrs);
  aRecord->m_nAddrCount = 0;
  std::memset(&aRecord->m_SockAddr, 0, sizeof aRecord->m_SockAddr);
  if (!ipv4_enabled()) {
    CM_ERROR_TRACE_THIS("CCmDnsManager::DoGetHostByName_l protocol does not support IPv4");
    return CM_ERROR_FAILURE;
  }
  aRecord->m_SockAddr.sin_family = AF_INET;
  const CmResolverFunctions fn = CmGetResolverFunctions();
  addrinfo hints = {};
  hints.ai_flags = AI_CANONNAME;  // the fully qualified name, when there is one
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  const int gai = fn.getaddrinfo(aRecord->m_strHostName.c_str(), nullptr, &hints, &list);
  int error = 0;
  if (gai != 0) {
    error = CmResolverErrorToSocketError(gai);
    CM_ERROR_TRACE_THIS("CCmDnsManager::DoGetHostByName_l failed calling getaddrinfo: " << aRecord->m_strHostName);
  } else {
    bool first = true;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // getaddrinfo puts the canonical name in the first list entry only, so m_strCanonical stays
      // empty when that entry was skipped above.
      if (first) {
        aRecord->m_SockAddr = *sin;
        if (ai->ai_canonname) aRecord->m_strCanonical = ai->ai_canonname;
        first = false;
      }
      if (aRecord->m_nAddrCount < CCmDnsRecord::MAX_ADDRESSES) {
        aRecord->m_Addrs[aRecord->m_nAddrCount++] = sin->sin_addr.s_addr;
      }
    }
    if (list) fn.freeaddrinfo(list);
    if (aRecord->m_nAddrCount == 0) {
      error = CM_WSANO_DATA;
    } else {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &aRecord->m_SockAddr.sin_addr, text, sizeof text);
      CM_INFO_TRACE_THIS("CCmDnsManager::DoGetHostByName_l Get IPv4 addr: " << text << " for host: "
                                                                              << aRecord->m_strHostName);
    }
  }
  if (error != 0) {
    CM_WARNING_TRACE_THIS("CCmDnsManager::DoGetHostByName_l, tp_gethostbyname() failed. host="
                          << aRecord->m_strHostName << " err=" << error);
    // Resolved_l needs only a non-zero value to store state 3; the Winsock number in error goes no
    // further than the trace.
    return CM_WSAEADDRNOTAVAIL;
  }
  return CM_OK;
}

CmResult CCmDnsManager::SyncResolve(CCmDnsRecord*& aRecord, const CCmString& aHostName, int aBypassCache) {
  CM_INFO_TRACE_THIS("CCmDnsManager::SyncResolve, aHostName=" << aHostName << " aBypassCache=" << aBypassCache);
  CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_Mutex);
  // A cached failure does not end the call: FindInCache_l gives 20007 for it and the host is
  // looked up again.
  if (!aBypassCache && FindInCache_l(aRecord, aHostName) == CM_OK) return CM_OK;
  // A pending look-up the DNS thread has not started yet is taken over: its
  // place in the list goes, and this look-up (a new record) answers its
  // observers. One already running is left to finish.
  for (auto it = m_PendingRecords.begin(); it != m_PendingRecords.end(); ++it) {
    if ((*it)->m_strHostName == aHostName && (*it)->GetState() == CCmDnsRecord::RSV_IDLE) {
      CM_WARNING_TRACE_THIS("CCmDnsManager::SyncResolve, remove pending for hostname=" << aHostName);
      m_PendingRecords.erase(it);
      break;
    }
  }
  CCmComAutoPtr<CCmDnsRecord> record(NewRecord(aHostName));
  // Resolved_l caches only a record it finds in this list. DoGetHostByName_l moves it to state 1
  // before it releases the lock, so the DNS thread passes over it.
  m_PendingRecords.push_back(record);
  const CmResult rv = DoGetHostByName_l(record);
  Resolved_l(record, rv, true);
  if (rv != CM_OK) return CM_ERROR_NETWORK_DNS_FAILURE_CODE;
  aRecord = record.Get();
  // This reference belongs to the caller; the one held by the local pointer ends with this method.
  aRecord->AddReference();
  return CM_OK;
}

CmResult CCmDnsManager::GetLocalIps(CCmDnsRecord*& aRecord) {
  char name[512] = {};
  // The last byte stays zero, so a name cut by gethostname still ends properly.
  if (gethostname(name, sizeof name - 1) != 0) {
    CM_WARNING_TRACE_THIS("CCmDnsManager::GetLocalIps, gethostname() failed! err=" << CmSocketErrorFromErrno(errno));
    return CM_ERROR_FAILURE;
  }
  return SyncResolve(aRecord, CCmString(name), 0);
}

IDnsObserver::~IDnsObserver() {
  CM_INFO_TRACE_THIS("IDnsObserver::~IDnsObserver cancel the observe");
  // An event already queued for this observer then finds no registration in CancelResolve and
  // skips OnObserve.
  if (CCmDnsManager* mgr = CCmDnsManager::Instance()) mgr->CancelResolve(this);
}
