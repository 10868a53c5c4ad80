// CCmDns6Manager: the library's IPv6 name resolver, the twin of
// CCmDnsManager. Each look-up keeps the first IPv6 answer only. Observers
// receive the topic "Dns6Manager". Observers cancel themselves before they go
// away (IDnsObserver cancels only at the IPv4 resolver).
#ifndef COMMKIT_TRANSPORT_CM_DNS6_MANAGER_H_
#define COMMKIT_TRANSPORT_CM_DNS6_MANAGER_H_

#include "commkit/core/cm_cleanup.h"
#include "commkit/transport/cm_dns_manager_base.h"
#include "commkit/transport/cm_dns_record.h"
#include "commkit/transport/cm_dns_resolver.h"

class CM_EXPORT CCmDns6Manager : public CCmDnsManagerT<CCmDns6Manager, CCmDns6Record> {
 public:
  static CCmDns6Manager* Instance();

  // Stops the DNS thread (after the events already queued; no wait) and
  // drops every registration, pending look-up and cached answer. A later
  // look-up starts a new thread.
  CmResult Shutdown();

  static const char* Name() { return "CCmDns6Manager"; }
  static const char* Topic() { return "Dns6Manager"; }
  static int ThreadType() { return CCmThreadManager::TT_DNS6; }
  static CCmDns6Record* NewRecord(const CCmString& aHost) { return new CCmDns6Record(aHost); }
  bool AcceptsLookups_l() const;
  void TracePendingJoin(const CCmString& aHost);
  void TraceSpawnFailure();
  CmResult Lookup_i(CCmDns6Record* aRecord);

 private:
  friend class CCmSingletonT<CCmDns6Manager>;
  CCmDns6Manager();
  ~CCmDns6Manager() override;
};

#endif  // COMMKIT_TRANSPORT_CM_DNS6_MANAGER_H_
