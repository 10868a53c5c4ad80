// CCmDnsManager: the library's IPv4 name resolver. A process-wide singleton
// with a short-lived cache; look-ups run one after another on a DNS thread
// (asynchronous, with one-shot observers told on the thread they chose) or
// on the caller's thread (SyncResolve). Observers receive the topic
// "DnsManager" and a pointer to an int: 0 resolved, else the failure code.
#ifndef COMMKIT_TRANSPORT_CM_DNS_MANAGER_H_
#define COMMKIT_TRANSPORT_CM_DNS_MANAGER_H_

#include "commkit/core/cm_cleanup.h"
#include "commkit/transport/cm_dns_manager_base.h"
#include "commkit/transport/cm_dns_record.h"
#include "commkit/transport/cm_dns_resolver.h"

class CM_EXPORT CCmDnsManager : public CCmDnsManagerT<CCmDnsManager, CCmDnsRecord> {
 public:
  static CCmDnsManager* Instance();

  // 0 (aRecord holds a reference) or 20007. Tells observers waiting for the
  // host through AsyncResolve.
  CmResult SyncResolve(CCmDnsRecord*& aRecord, const CCmString& aHostName, int aBypassCache = 0);
  // Resolves the machine's own host name (SyncResolve); 10001 without one.
  CmResult GetLocalIps(CCmDnsRecord*& aRecord);
  // Keeps the tables; the DNS thread ends with the library.
  CmResult Shutdown();

  void set_network_type(int aType) { m_nNetworkType.store(aType); }
  int get_network_type() const { return m_nNetworkType.load(); }

  // Hooks of the shared machinery.
  static const char* Name() { return "CCmDnsManager"; }
  static const char* Topic() { return "DnsManager"; }
  static int ThreadType() { return CCmThreadManager::TT_DNS; }
  static CCmDnsRecord* NewRecord(const CCmString& aHost) { return new CCmDnsRecord(aHost, 1); }
  bool AcceptsLookups_l() const { return true; }
  void TracePendingJoin(const CCmString& aHost);
  void TraceSpawnFailure();
  CmResult Lookup_i(CCmDnsRecord* aRecord);

 private:
  friend class CCmSingletonT<CCmDnsManager>;
  CCmDnsManager();
  ~CCmDnsManager() override;

  std::atomic<int> m_nNetworkType{4};
};

// Observer base that cancels its registration at CCmDnsManager when it is
// destroyed, so the manager never calls a dead observer.
class CM_EXPORT IDnsObserver : public ICmObserver {
 public:
  ~IDnsObserver() override;
};

#endif  // COMMKIT_TRANSPORT_CM_DNS_MANAGER_H_
