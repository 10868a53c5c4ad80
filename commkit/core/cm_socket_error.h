// Socket error numbers at the library's interface: the Winsock numbers that
// callers and traces of the library use, and their mapping from the system's
// error numbers. The reactor's wake-up pair and the transports share them.
#ifndef COMMKIT_CORE_CM_SOCKET_ERROR_H_
#define COMMKIT_CORE_CM_SOCKET_ERROR_H_

#include "commkit/core/cm_defines.h"

#define CM_WSAEINTR 10004
#define CM_WSAEBADF 10009
#define CM_WSAEACCES 10013
#define CM_WSAEFAULT 10014
#define CM_WSAEINVAL 10022
#define CM_WSAEMFILE 10024
#define CM_WSAEWOULDBLOCK 10035
#define CM_WSAEINPROGRESS 10036
#define CM_WSAEALREADY 10037
#define CM_WSAENOTSOCK 10038
#define CM_WSAEMSGSIZE 10040
#define CM_WSAEAFNOSUPPORT 10047
#define CM_WSAEADDRINUSE 10048
#define CM_WSAEADDRNOTAVAIL 10049
#define CM_WSAENETDOWN 10050
#define CM_WSAENETUNREACH 10051
#define CM_WSAECONNABORTED 10053
#define CM_WSAECONNRESET 10054
#define CM_WSAENOBUFS 10055
#define CM_WSAEISCONN 10056
#define CM_WSAENOTCONN 10057
#define CM_WSAESHUTDOWN 10058
#define CM_WSAETIMEDOUT 10060
#define CM_WSAECONNREFUSED 10061
#define CM_WSAEHOSTUNREACH 10065

// The Winsock number of a system error number (errno); unknown values pass
// through unchanged.
CM_EXPORT int CmSocketErrorFromErrno(int aErrno);

#endif  // COMMKIT_CORE_CM_SOCKET_ERROR_H_
