// Where HTTP client channels get their connectors. The connection service
// sits above the HTTP layer, so it reaches the channels through this hook:
// it installs its factory once it exists, and tests install one that
// records the connection-type word and wraps or replaces the real
// connector. Without an installed factory the plain connector driver of the
// transport layer is made for the type.
#ifndef COMMKIT_HTTP_CM_HTTP_CONNECTOR_FACTORY_H_
#define COMMKIT_HTTP_CM_HTTP_CONNECTOR_FACTORY_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"

// Makes a connector for the connection-type word with one reference for
// the caller in aConnector; 0, or the reason it cannot.
using CmHttpConnectorFactory = CmResult (*)(uint32_t aType, ICmConnector*& aConnector);

// Installs the factory (null restores the built-in one). Install it before
// channels connect; the pointer is read by the thread that connects.
CM_EXPORT void CmSetHttpConnectorFactory(CmHttpConnectorFactory aFactory);

// The connector for the type through the installed factory.
CM_EXPORT CmResult CmCreateHttpConnector(uint32_t aType, ICmConnector*& aConnector);

// The built-in factory: the transport layer's connector driver.
CM_EXPORT CmResult CmCreatePlainHttpConnector(uint32_t aType, ICmConnector*& aConnector);


// Listeners of the HTTP acceptor, in the same way. The connection service
// installs one when the library loads: 0x100001, the no-partial-data kind,
// from its CreateConnectionServer, every other type from the built-in one,
// which is the transport layer's TCP listener for type 1 and 10004 for any
// other type.
using CmHttpListenerFactory = CmResult (*)(uint32_t aType, ICmAcceptor*& aAcceptor);
CM_EXPORT void CmSetHttpListenerFactory(CmHttpListenerFactory aFactory);
CM_EXPORT CmResult CmCreateHttpListener(uint32_t aType, ICmAcceptor*& aAcceptor);
// The built-in listener factory, for an installed one to fall back on.
CM_EXPORT CmResult CmCreatePlainHttpListener(uint32_t aType, ICmAcceptor*& aAcceptor);

#endif  // COMMKIT_HTTP_CM_HTTP_CONNECTOR_FACTORY_H_
