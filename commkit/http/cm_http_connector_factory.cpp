/*
 * Chooses between an installed factory and the built-in one each time an HTTP connector or
 * listener is made. Two process-wide atomic pointers hold the installed factories, and null in
 * either selects the matching plain function, which builds the transport layer's own object.
 */
#include "commkit/http/cm_http_connector_factory.h"

#include <atomic>
#include <new>

#include "commkit/transport/cm_acceptor_tcp.h"
#include "commkit/transport/cm_connector_wrapper.h"

namespace {
std::atomic<CmHttpConnectorFactory> g_factory{nullptr};
std::atomic<CmHttpListenerFactory> g_listenerFactory{nullptr};
}  // namespace

void CmSetHttpConnectorFactory(CmHttpConnectorFactory aFactory) { g_factory.store(aFactory); }

CmResult CmCreateHttpConnector(uint32_t aType, ICmConnector*& aConnector) {
  // One load into a local, so the null test and the call see the same pointer even if another
  // thread installs a factory in between.
  const CmHttpConnectorFactory factory = g_factory.load();
  return factory ? factory(aType, aConnector) : CmCreatePlainHttpConnector(aType, aConnector);
}

CmResult CmCreatePlainHttpConnector(uint32_t aType, ICmConnector*& aConnector) {
  auto* driver = new (std::nothrow) CCmConnectorWrapper();
  if (!driver) return CM_ERROR_OUT_OF_MEMORY;
  // This reference passes to the caller on success; the failure path below gives it back and
  // leaves aConnector untouched.
  driver->AddReference();
  const long rv = driver->Init(aType);
  if (rv != CM_OK) {
    driver->ReleaseReference();
    return rv;
  }
  aConnector = driver;
  return CM_OK;
}

void CmSetHttpListenerFactory(CmHttpListenerFactory aFactory) { g_listenerFactory.store(aFactory); }

CmResult CmCreateHttpListener(uint32_t aType, ICmAcceptor*& aAcceptor) {
  const CmHttpListenerFactory factory = g_listenerFactory.load();
  return factory ? factory(aType, aAcceptor) : CmCreatePlainHttpListener(aType, aAcceptor);
}

CmResult CmCreatePlainHttpListener(uint32_t aType, ICmAcceptor*& aAcceptor) {
  if (aType != 1) return CM_ERROR_NOT_IMPLEMENTED;
  auto* listener = new (std::nothrow) CCmAcceptorTcp();
  if (!listener) return CM_ERROR_OUT_OF_MEMORY;
  listener->AddReference();
  aAcceptor = listener;
  return CM_OK;
}
