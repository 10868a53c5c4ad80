#include "commkit/http/cm_http_connector_factory.h"

#include <atomic>
#include <new>

#include "commkit/transport/cm_connector_wrapper.h"

namespace {
std::atomic<CmHttpConnectorFactory> g_factory{nullptr};
}  // namespace

void CmSetHttpConnectorFactory(CmHttpConnectorFactory aFactory) { g_factory.store(aFactory); }

CmResult CmCreateHttpConnector(uint32_t aType, ICmConnector*& aConnector) {
  const CmHttpConnectorFactory factory = g_factory.load();
  return factory ? factory(aType, aConnector) : CmCreatePlainHttpConnector(aType, aConnector);
}

CmResult CmCreatePlainHttpConnector(uint32_t aType, ICmConnector*& aConnector) {
  auto* driver = new (std::nothrow) CCmConnectorWrapper();
  if (!driver) return CM_ERROR_OUT_OF_MEMORY;
  driver->AddReference();
  const long rv = driver->Init(aType);
  if (rv != CM_OK) {
    driver->ReleaseReference();
    return rv;
  }
  aConnector = driver;
  return CM_OK;
}
