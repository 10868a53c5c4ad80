// The per-send record of ICmTransport::SendData and the transport option ids.
#ifndef COMMKIT_TRANSPORT_CM_TRANSPORT_PARAMETER_H_
#define COMMKIT_TRANSPORT_CM_TRANSPORT_PARAMETER_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"

#define CM_OPT_TRANSPORT_FIO_NREAD 101
#define CM_OPT_TRANSPORT_HANDLE 103
#define CM_OPT_TRANSPORT_LOCAL_ADDR 104
#define CM_OPT_TRANSPORT_PEER_ADDR 105
#define CM_OPT_TRANSPORT_IS_ALIVE 106
#define CM_OPT_TRANSPORT_KIND 107
#define CM_OPT_TRANSPORT_KEEP_ALIVE 108
#define CM_OPT_TRANSPORT_RECV_BUFFER 109
#define CM_OPT_TRANSPORT_SEND_BUFFER 110
#define CM_OPT_TRANSPORT_ACTUAL 112
#define CM_OPT_TRANSPORT_TYPE_OF_SERVICE 113
#define CM_OPT_TRANSPORT_USER_DATA 147
#define CM_OPT_SOCKET_ERROR 151

// Reasons handed to sinks.
#ifndef CM_ERROR_NETWORK_SOCKET_ERROR
#define CM_ERROR_NETWORK_SOCKET_ERROR 20001
#endif

class CM_EXPORT CCmTransportParameter {
 public:
  // The send priority; 2 where the library makes a record itself.
  explicit CCmTransportParameter(int aPriority = 2) : m_dwHaveSent(0), m_Priority(aPriority) {}

  // Bytes the last SendData took (0 before every send).
  unsigned long m_dwHaveSent;
  int m_Priority;
};

#endif  // COMMKIT_TRANSPORT_CM_TRANSPORT_PARAMETER_H_
