// The proxy road of the transport layer's connector driver and TLS
// connector, made here because the proxy connector and its stages sit on the
// HTTP client channel and the proxy manager. Installed when the library
// loads, before any connection can be asked for.
#include "commkit/http/cm_connector_proxy.h"
#include "commkit/http/cm_http_proxy_manager.h"
#include "commkit/http/cm_http_proxy_progress.h"
#include "commkit/transport/cm_connector_proxy_leg.h"
#include "commkit/transport/cm_transport_openssl.h"
#include "commkit/transport/cm_transport_tcp.h"

namespace {

// A proxy connector that tunnels and hands its outcome to the transport
// layer's owner, with the transport kind that owner asked for.
template <class TransportType>
class CCmProxyRoadConnector : public ACmConnectorInternal {
 public:
  CCmProxyRoadConnector(ICmReactor* aReactor, ICmProxyLegOwner& aOwner)
      : m_Relay{&aOwner}, m_Proxy(aReactor, m_Relay, 1) {}

  int Connect(const CCmInetAddr& aAddr, CCmInetAddr* aAddrLocal = nullptr) override {
    // The manager installs itself when first asked for; until then the
    // proxy connector would find none.
    if (!CmGetHttpProxyProgress()) CCmHttpProxyManager::Instance();
    return m_Proxy.Connect(aAddr, aAddrLocal);
  }
  int Close(long aReason = 0) override { return m_Proxy.Close(aReason); }

 private:
  struct Relay {
    int OnConnectIndication(long aReason, TransportType* aTransport, ACmConnectorInternal*) {
      return m_pOwner->OnProxyLegIndication(aReason, aTransport);
    }
    ICmProxyLegOwner* m_pOwner;
  };

  Relay m_Relay;
  CCmConnectorProxyT<Relay, TransportType, CCmSocketTcp> m_Proxy;
};

ACmConnectorInternal* CreateProxyConnector(ICmReactor* aReactor, ICmProxyLegOwner& aOwner, int aTls) {
  if (aTls) return new (std::nothrow) CCmProxyRoadConnector<CCmTransportOpenSsl>(aReactor, aOwner);
  return new (std::nothrow) CCmProxyRoadConnector<CCmTransportTcp>(aReactor, aOwner);
}

int ProxyBusy(const CCmString& aKey, uint16_t aPort) {
  ICmHttpProxyProgress* manager = CmGetHttpProxyProgress();
  if (!manager) return 0;
  if (ICmHttpAuthInfoGetter* getter = manager->GetHttpAuthInfoGetter(); getter && getter->DialogPopup()) return 1;
  CCmComAutoPtr<CCmHttpProxyInfo> info;
  if (manager->GetProxyInfo(aKey, aPort, info) != 0 || !info.Get()) return 0;
  const ICmHttpProxyProgress::PROCESS_STATUS progress = manager->GetProxyProgress(info->GetHostName(), nullptr);
  return progress == ICmHttpProxyProgress::PROCESS_CONNECTED || progress == ICmHttpProxyProgress::PROCESS_AUTHENTICATING
             ? 2
             : 0;
}

[[maybe_unused]] const bool g_bProxyRoadRegistered = [] {
  CmSetProxyRoadFactory({&CreateProxyConnector, &ProxyBusy});
  return true;
}();

}  // namespace
