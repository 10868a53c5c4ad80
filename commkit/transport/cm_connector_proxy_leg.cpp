/*
 * Holds the installed proxy-road functions in two atomics, both null until a factory is set.
 */
#include "commkit/transport/cm_connector_proxy_leg.h"

#include <atomic>

namespace {

std::atomic<ACmConnectorInternal* (*)(ICmReactor*, ICmProxyLegOwner&, int)> g_pCreateConnector{nullptr};
std::atomic<int (*)(const CCmString&, uint16_t)> g_pProxyBusy{nullptr};

}  // namespace

// The two stores are separate, so a concurrent reader could pair an old pointer with a new one.
void CmSetProxyRoadFactory(const CmProxyRoadFactory& aFactory) {
  g_pCreateConnector.store(aFactory.create_connector);
  g_pProxyBusy.store(aFactory.proxy_busy);
}

CmProxyRoadFactory CmGetProxyRoadFactory() { return {g_pCreateConnector.load(), g_pProxyBusy.load()}; }
