// ACmConnectorInternal: what every inner outbound connector offers the
// object above it (the connector driver, the TLS connector). A connector
// reports its one outcome later through its upper object's
// OnConnectIndication, never from inside Connect.
//
// Also the reasons an ICmAcceptorConnectorSink hears from the connectors.
#ifndef COMMKIT_TRANSPORT_CM_CONNECTOR_INTERNAL_H_
#define COMMKIT_TRANSPORT_CM_CONNECTOR_INTERNAL_H_

#include "commkit/core/cm_defines.h"
#include "commkit/transport/cm_transport_parameter.h"

class CCmInetAddr;

// 20001 (CM_ERROR_NETWORK_SOCKET_ERROR): the connection ended or failed while
// connecting; 20007 (CM_ERROR_NETWORK_DNS_FAILURE): the look-up failed.
#define CM_ERROR_NETWORK_CONNECT_ERROR 20005
#define CM_ERROR_NETWORK_CONNECT_TIMEOUT 20006
#ifndef CM_ERROR_NETWORK_DNS_FAILURE
#define CM_ERROR_NETWORK_DNS_FAILURE 20007
#endif
#define CM_ERROR_NETWORK_NO_USERDATA 20013
#define CM_ERROR_NETWORK_NO_PROXY 20021
#define CM_ERROR_NETWORK_CERT_REJECTED 20025

class CM_EXPORT ACmConnectorInternal {
 public:
  // 0 when the attempt is under way (a pending look-up included); -1 when it
  // could not start; a proxy-road connector answers 20021 when no proxy
  // applies. aAddrLocal may be null.
  virtual int Connect(const CCmInetAddr& aAddr, CCmInetAddr* aAddrLocal = nullptr) = 0;
  // Abandons the attempt and frees what it holds; 0. Nothing is reported.
  virtual int Close(long aReason = 0) = 0;
  virtual ~ACmConnectorInternal() = default;
};

#endif  // COMMKIT_TRANSPORT_CM_CONNECTOR_INTERNAL_H_
