// CCmConnectorProxyLegT: the proxy connector as this layer sees it. The
// connector driver's proxy road (types 0x20 and 0x8000) and the TLS
// connector's proxy leg (types 8, 12 and 0x108) need the proxy connector,
// its CONNECT and SOCKS stages and the proxy manager, which live in the HTTP
// layer above this one. That layer installs a factory when the library
// loads; this class makes one proxy connector through it on first use and
// passes its one outcome per attempt on to the upper object, as an inner
// connector of its own would.
//
// The connector handed out reports a CCmTransportOpenSsl (whose socket is
// the tunnel's) when the upper object is the TLS connector, which declares
// it as its ProxyLegTransport; a CCmTransportTcp otherwise.
//
// Thread rules: network thread only, like its upper object; no locks. The
// factory itself may be replaced from any thread (tests), but only while no
// connection is being made.
#ifndef COMMKIT_TRANSPORT_CM_CONNECTOR_PROXY_LEG_H_
#define COMMKIT_TRANSPORT_CM_CONNECTOR_PROXY_LEG_H_

#include <cstdint>
#include <memory>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_string.h"
#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_connector_internal.h"
#include "commkit/transport/cm_connector_tcp.h"

// Where a proxy connector made by the factory reports its outcome.
class CM_EXPORT ICmProxyLegOwner {
 public:
  // aTransport is new, unreferenced and of the kind asked for at creation;
  // the owner takes the first reference. Returns 0.
  virtual int OnProxyLegIndication(long aReason, ICmTransport* aTransport) = 0;

 protected:
  virtual ~ICmProxyLegOwner() = default;
};

// What the proxy road asks of the layer that holds the proxy connector.
struct CmProxyRoadFactory {
  // A proxy connector (tunnelling) on aReactor that reports to aOwner; with
  // aTls the transport it hands over is a CCmTransportOpenSsl. Null when it
  // cannot be made.
  ACmConnectorInternal* (*create_connector)(ICmReactor* aReactor, ICmProxyLegOwner& aOwner, int aTls);
  // Whether the connection to the destination is waiting for the user or
  // its proxy: 1 a credential dialog is up, 2 the current proxy for the
  // destination is connected or authenticating (progress 2 or 3), else 0.
  int (*proxy_busy)(const CCmString& aKey, uint16_t aPort);
};
CM_EXPORT void CmSetProxyRoadFactory(const CmProxyRoadFactory& aFactory);
// The factory installed now (both null before the HTTP layer installs its
// own). Tests save it, put their own in place and restore it.
CM_EXPORT CmProxyRoadFactory CmGetProxyRoadFactory();

template <class Upper>
class CCmConnectorProxyLegT : public ACmConnectorInternal, public ICmProxyLegOwner {
 public:
  CCmConnectorProxyLegT(ICmReactor* aReactor, Upper& aUpper) : m_pReactor(aReactor), m_pUpper(&aUpper) {}
  ~CCmConnectorProxyLegT() override { Close(0); }

  // The proxy connector's own results: 0 under way or waiting for the
  // manager's detection, -1, 20021 no proxy applies; 10001 without a proxy
  // connector (no HTTP layer, or no manager). Only 0 is followed by an
  // outcome.
  int Connect(const CCmInetAddr& aAddr, CCmInetAddr* aAddrLocal = nullptr) override {
    if (!m_pInner) {
      const CmProxyRoadFactory factory = CmGetProxyRoadFactory();
      if (factory.create_connector) m_pInner.reset(factory.create_connector(m_pReactor, *this, kTls));
    }
    if (!m_pInner) {
      CM_ERROR_TRACE_THIS("CCmConnectorProxyLegT::Connect, no proxy connector");
      return CM_ERROR_FAILURE;
    }
    return m_pInner->Connect(aAddr, aAddrLocal);
  }
  int Close(long aReason = 0) override {
    if (m_pInner) m_pInner->Close(aReason);
    return 0;
  }

  int OnProxyLegIndication(long aReason, ICmTransport* aTransport) override {
    return CmReportToUpper(m_pUpper, aReason, static_cast<LegTransport*>(aTransport), this);
  }

 private:
  template <class U>
  struct TransportOf {
    using Type = ICmTransport;
    static constexpr int kTls = 0;
  };
  template <class U>
    requires requires { typename U::ProxyLegTransport; }
  struct TransportOf<U> {
    using Type = typename U::ProxyLegTransport;
    static constexpr int kTls = 1;
  };
  using LegTransport = typename TransportOf<Upper>::Type;
  static constexpr int kTls = TransportOf<Upper>::kTls;

  ICmReactor* m_pReactor;
  Upper* m_pUpper;
  std::unique_ptr<ACmConnectorInternal> m_pInner;
};

#endif  // COMMKIT_TRANSPORT_CM_CONNECTOR_PROXY_LEG_H_
