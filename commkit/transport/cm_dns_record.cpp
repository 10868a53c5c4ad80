/*
 * Builds look-up records in state 0 and gives readers their address only once the state is 2.
 * GetState reads the state with acquire and Resolved_l stores it last with release, so a reader
 * that sees 2 also sees the addresses written before it, without a lock.
 */
#include "commkit/transport/cm_dns_record.h"

#include "commkit/core/kvotrace.h"

CCmDnsRecord::CCmDnsRecord(const CCmString& aHostName, int aMode)
    : m_strHostName(aHostName), m_tvResolve(CCmTimeValue::GetTimeOfDay()), m_nMode(aMode) {}

CCmDnsRecord::~CCmDnsRecord() = default;

const sockaddr_storage* CCmDnsRecord::GetSockAddr(int /*aFamily*/, int* aLength) const {
  if (GetState() != RSV_SUCCESS) {
    CM_WARNING_TRACE_THIS("CCmDnsManager::GetSockAddr failed DNS resolve record");
    return nullptr;
  }
  if (!aLength) return nullptr;
  *aLength = static_cast<int>(sizeof(sockaddr_in));
  return reinterpret_cast<const sockaddr_storage*>(&m_SockAddr);
}

CCmDnsRecord::iterator CCmDnsRecord::begin() const {
  // Zero addresses need their own test: an iterator with m_pCur equal to m_pEnd is not null and
  // would differ from end().
  if (GetState() != RSV_SUCCESS || m_nAddrCount == 0) return iterator();
  return iterator(m_Addrs, m_Addrs + m_nAddrCount);
}

CCmDns6Record::CCmDns6Record(const CCmString& aHostName)
    : m_strHostName(aHostName), m_tvResolve(CCmTimeValue::GetTimeOfDay()) {}

CCmDns6Record::~CCmDns6Record() { CM_INFO_TRACE_THIS("Dns Record is released"); }

const sockaddr_storage* CCmDns6Record::GetSockAddr(int /*aFamily*/, int* aLength) const {
  if (GetState() != RSV_SUCCESS) {
    CM_WARNING_TRACE_THIS("failed DNS resolve record");
    return nullptr;
  }
  if (!aLength) return nullptr;
  *aLength = static_cast<int>(sizeof(sockaddr_in6));
  return &m_SockAddr6;
}
