// Sockets of the networking library: thin owners of one socket handle.
//
// Failures return -1 and record the socket error, mapped to the Winsock
// numbers the library branches on (CmGetLastSocketError). Sends never
// signal SIGPIPE. Nothing here writes over caller memory.
#ifndef COMMKIT_TRANSPORT_CM_SOCKET_H_
#define COMMKIT_TRANSPORT_CM_SOCKET_H_

#include <sys/uio.h>

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/transport/cm_inet_addr.h"

// Socket error numbers at the library's interface.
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
// The calling thread's last recorded socket error.
CM_EXPORT int CmGetLastSocketError();
CM_EXPORT void CmSetLastSocketError(int aError);

class CM_EXPORT CCmIPCBase {
 public:
  enum { NON_BLOCK = 0 };

  CCmIPCBase() = default;
  CM_HANDLE GetHandle() const { return m_Handle; }
  void SetHandle(CM_HANDLE aHandle) { m_Handle = aHandle; }
  // NON_BLOCK switches the socket to non-blocking mode; other values: -1.
  int Enable(int aValue);

 protected:
  CM_HANDLE m_Handle = CM_INVALID_HANDLE;
};

class CM_EXPORT CCmSocketBase : public CCmIPCBase {
 public:
  CCmSocketBase() = default;
  virtual ~CCmSocketBase();
  CCmSocketBase(const CCmSocketBase&) = delete;
  CCmSocketBase& operator=(const CCmSocketBase&) = delete;

  // Closes an open handle and creates a socket (family at the library's
  // interface); sets SO_REUSEADDR unless aReuse is 0. 0 or -1.
  int Open(int aFamily, int aType, int aProtocol, int aReuse);
  int Close();
  int GetLocalAddr(CCmInetAddr& aAddr) const;
  int SetOption(int aLevel, int aOption, const void* aValue, int aLength);
  int GetOption(int aLevel, int aOption, void* aValue, int* aLength) const;
  int Recv(char* aBuf, uint32_t aLen, int aFlags = 0);
  int RecvV(iovec* aBuffers, uint32_t aCount);
  int Send(const char* aBuf, uint32_t aLen, int aFlags = 0);
  int SendV(const iovec* aBuffers, uint32_t aCount);

  int Fd() const { return static_cast<int>(reinterpret_cast<intptr_t>(m_Handle)); }
  static CM_HANDLE HandleOf(int aFd) { return reinterpret_cast<CM_HANDLE>(static_cast<intptr_t>(aFd)); }
};

class CM_EXPORT CCmSocketTcp : public CCmSocketBase {
 public:
  CCmSocketTcp() = default;
  // Shuts down the sending side of an open handle, then closes it.
  ~CCmSocketTcp() override;

  int Open(int aReuse, int aFamily);
  // Opens a stream socket of the address's family and binds it there.
  int Open(int aReuse, const CCmInetAddr& aLocal);
  // With reason 0 the sending side is shut down first.
  int Close(CmResult aReason = 0);
  int CloseReader();
  int CloseWriter();
  void Attach(CM_HANDLE aHandle) { m_Handle = aHandle; }
};

#endif  // COMMKIT_TRANSPORT_CM_SOCKET_H_
