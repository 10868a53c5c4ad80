/*
 * One switch translates errno values into Winsock numbers, so callers can compare socket errors
 * against a single set of constants.
 */
#include "commkit/core/cm_socket_error.h"

#include <cerrno>

int CmSocketErrorFromErrno(int e) {
  switch (e) {
    case EINTR: return CM_WSAEINTR;
    case EBADF: return CM_WSAEBADF;
    case EACCES: return CM_WSAEACCES;
    case EFAULT: return CM_WSAEFAULT;
    case EINVAL: return CM_WSAEINVAL;
    case EMFILE: return CM_WSAEMFILE;
    // On Linux EWOULDBLOCK is the same number as EAGAIN, so this case covers both; a second label
    // would not compile.
    case EAGAIN: return CM_WSAEWOULDBLOCK;
    case EINPROGRESS: return CM_WSAEWOULDBLOCK;  // a connect under way reads as "would block", as on Winsock
    case EALREADY: return CM_WSAEALREADY;
    case ENOTSOCK: return CM_WSAENOTSOCK;
    case EMSGSIZE: return CM_WSAEMSGSIZE;
    case EAFNOSUPPORT: return CM_WSAEAFNOSUPPORT;
    case EADDRINUSE: return CM_WSAEADDRINUSE;
    case EADDRNOTAVAIL: return CM_WSAEADDRNOTAVAIL;
    case ENETDOWN: return CM_WSAENETDOWN;
    case ENETUNREACH: return CM_WSAENETUNREACH;
    case ECONNABORTED: return CM_WSAECONNABORTED;
    case ECONNRESET: return CM_WSAECONNRESET;
    // Shares its result with ECONNRESET, so callers cannot tell the two apart afterwards.
    case EPIPE: return CM_WSAECONNRESET;
    case ENOBUFS: return CM_WSAENOBUFS;
    case EISCONN: return CM_WSAEISCONN;
    case ENOTCONN: return CM_WSAENOTCONN;
    case ESHUTDOWN: return CM_WSAESHUTDOWN;
    case ETIMEDOUT: return CM_WSAETIMEDOUT;
    case ECONNREFUSED: return CM_WSAECONNREFUSED;
    case EHOSTUNREACH: return CM_WSAEHOSTUNREACH;
    // 0 also passes through here and stays 0.
    default: return e;
  }
}
