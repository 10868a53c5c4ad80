// Answers of one name look-up, shared by reference count between the
// resolvers' tables and their callers.
//
// A record is written only by its own look-up, before the resolver publishes
// it in its cache; a published record (state 2 or 3) never changes again, so
// a caller may read it without a lock. A new look-up of the same host makes
// a new record.
#ifndef COMMKIT_TRANSPORT_CM_DNS_RECORD_H_
#define COMMKIT_TRANSPORT_CM_DNS_RECORD_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_string.h"
#include "commkit/core/cm_time_value.h"

class CM_EXPORT CCmDnsRecord : public CCmReferenceControlT<CCmMutexThread> {
 public:
  enum { RSV_IDLE = 0, RSV_PROCESSING = 1, RSV_SUCCESS = 2, RSV_FAILED = 3 };
  enum { MAX_ADDRESSES = 10 };

  // Steps over the IPv4 addresses of a resolved record; dereferencing gives
  // a 4-byte address in network byte order. The end is the null iterator.
  class iterator {
   public:
    iterator() = default;
    uint32_t operator*() const { return *m_pCur; }
    iterator& operator++() {
      if (m_pCur && ++m_pCur == m_pEnd) m_pCur = m_pEnd = nullptr;
      return *this;
    }
    bool operator==(const iterator& aOther) const { return m_pCur == aOther.m_pCur; }
    bool operator!=(const iterator& aOther) const { return m_pCur != aOther.m_pCur; }

   private:
    friend class CCmDnsRecord;
    iterator(const uint32_t* aCur, const uint32_t* aEnd) : m_pCur(aCur), m_pEnd(aEnd) {}
    const uint32_t* m_pCur = nullptr;
    const uint32_t* m_pEnd = nullptr;
  };

  CCmDnsRecord(const CCmString& aHostName, int aMode);
  ~CCmDnsRecord() override;

  CCmString GetHostName() const { return m_strHostName; }
  int GetState() const { return m_nState.load(std::memory_order_acquire); }
  CCmTimeValue GetTime() const { return m_tvResolve; }
  // The canonical name the resolver gave, or empty.
  const CCmString& GetCanonicalName() const { return m_strCanonical; }
  // The first address (16 bytes) when resolved and aLength is given.
  const sockaddr_storage* GetSockAddr(int aFamily, int* aLength) const;
  iterator begin() const;
  iterator end() const { return iterator(); }
  size_t AddressCount() const { return GetState() == RSV_SUCCESS ? m_nAddrCount : 0; }

 private:
  template <class, class>
  friend class CCmDnsManagerT;
  friend class CCmDnsManager;

  const CCmString m_strHostName;
  std::atomic<int> m_nState{RSV_IDLE};
  CCmTimeValue m_tvResolve;  // written before publication only
  int m_nMode;
  CCmString m_strCanonical;
  uint32_t m_Addrs[MAX_ADDRESSES] = {};
  size_t m_nAddrCount = 0;
  sockaddr_in m_SockAddr = {};
};

class CM_EXPORT CCmDns6Record : public CCmReferenceControlT<CCmMutexThread> {
 public:
  enum { RSV_IDLE = 0, RSV_PROCESSING = 1, RSV_SUCCESS = 2, RSV_FAILED = 3 };

  explicit CCmDns6Record(const CCmString& aHostName);
  ~CCmDns6Record() override;

  CCmString GetHostName() const { return m_strHostName; }
  int GetState() const { return m_nState.load(std::memory_order_acquire); }
  CCmTimeValue GetTime() const { return m_tvResolve; }
  // The first IPv6 answer (28 bytes) when resolved and aLength is given.
  const sockaddr_storage* GetSockAddr(int aFamily, int* aLength) const;

 private:
  template <class, class>
  friend class CCmDnsManagerT;
  friend class CCmDns6Manager;

  const CCmString m_strHostName;
  std::atomic<int> m_nState{RSV_IDLE};
  CCmTimeValue m_tvResolve;
  sockaddr_storage m_SockAddr6 = {};
};

#endif  // COMMKIT_TRANSPORT_CM_DNS_RECORD_H_
