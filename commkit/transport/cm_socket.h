// Sockets of the networking library: thin owners of one socket handle.
//
// Failures return -1 and record the socket error, mapped to the Winsock
// numbers the library branches on (CmGetLastSocketError). Sends never
// signal SIGPIPE. Nothing here writes over caller memory. All members run
// on the thread that owns the socket; none of them locks.
#ifndef COMMKIT_TRANSPORT_CM_SOCKET_H_
#define COMMKIT_TRANSPORT_CM_SOCKET_H_

#include <sys/uio.h>

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_socket_error.h"
#include "commkit/transport/cm_inet_addr.h"

// The socket error numbers (CM_WSAE...) and CmSocketErrorFromErrno come from
// core. The failures of a socket's own calls are recorded with one more rule
// of Winsock's: on a datagram socket an ICMP "port unreachable" for an
// earlier send (ECONNREFUSED) reads as 10054.

// The calling thread's last recorded socket error.
CM_EXPORT int CmGetLastSocketError();
CM_EXPORT void CmSetLastSocketError(int aError);

class CM_EXPORT CCmIPCBase {
 public:
  enum { NON_BLOCK = 0 };

  CCmIPCBase() = default;
  CM_HANDLE GetHandle() const { return m_Handle; }
  // Stores the handle as it is: one held before is forgotten, not closed
  // (how a listener shares its socket, or a wrapper lets go of one).
  void SetHandle(CM_HANDLE aHandle) { m_Handle = aHandle; }
  // ioctl(handle, aCommand, aArg): its result, or -1.
  int Control(int aCommand, void* aArg) const;
  // NON_BLOCK switches the socket to non-blocking mode (Disable: back to
  // blocking); other values: error trace and -1.
  int Enable(int aValue);
  int Disable(int aValue);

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
  // The bound local address, or the connected peer's; 0 or -1.
  int GetLocalAddr(CCmInetAddr& aAddr) const;
  int GetRemoteAddr(CCmInetAddr& aAddr) const;
  int SetOption(int aLevel, int aOption, const void* aValue, int aLength);
  int GetOption(int aLevel, int aOption, void* aValue, int* aLength) const;
  int Recv(char* aBuf, uint32_t aLen, int aFlags = 0);
  int RecvV(iovec* aBuffers, uint32_t aCount);
  int Send(const char* aBuf, uint32_t aLen, int aFlags = 0);
  int SendV(const iovec* aBuffers, uint32_t aCount);

  int Fd() const { return static_cast<int>(reinterpret_cast<intptr_t>(m_Handle)); }
  static CM_HANDLE HandleOf(int aFd) { return CmHandleOfFd(aFd); }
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
  // Adopts the handle when the wrapper holds none; otherwise an assertion
  // trace, and the old handle stays (the new one is neither adopted nor
  // closed).
  void Attach(CM_HANDLE aHandle);
};

// A datagram socket. Its destructor closes the handle. A datagram is sent or
// received whole: a send takes all of it or fails, and a datagram longer
// than the receive buffer is a failure (10040, its bytes are lost), as on
// Winsock, never a silently cut datagram.
class CM_EXPORT CCmSocketUdp : public CCmSocketBase {
 public:
  CCmSocketUdp() = default;

  // Closes an open handle, opens a datagram socket of the address's family
  // and binds it there (no SO_REUSEADDR). 0, or -1 with nothing left open.
  int Open(const CCmInetAddr& aLocal);
  // As CCmSocketTcp::Attach.
  void Attach(CM_HANDLE aHandle);

  // One datagram: its length, or -1 (10035 none waiting, 10040 longer than
  // aLen, 10054 an earlier send was refused, ...). Takes the place of
  // CCmSocketBase::Recv for datagram sockets.
  int Recv(char* aBuf, uint32_t aLen, int aFlags = 0);
  // The same, with the sender's address.
  int RecvFrom(char* aBuf, uint32_t aLen, CCmInetAddr& aFrom, int aFlags = 0);
  // One datagram to the address (16 or 28 bytes by its family); the count,
  // or -1. The data are not touched.
  int SendTo(const char* aBuf, uint32_t aLen, const CCmInetAddr& aTo, int aFlags = 0);
  // One gathered datagram to the address.
  int SendVTo(const iovec* aBuffers, uint32_t aCount, const CCmInetAddr& aTo);
};

// Socket buffers. The library leaves SO_RCVBUF and SO_SNDBUF to the kernel
// (a size set on a TCP socket turns its autotuning off); only a caller's
// explicit option sets one, and never below what the system gives a fresh
// socket of the kind.
//
// The size a fresh socket of the type (SOCK_STREAM or SOCK_DGRAM) has for
// SO_RCVBUF or SO_SNDBUF, as getsockopt reports it; read once per process
// and kind, 0 when it cannot be read. Thread-safe.
CM_EXPORT int CmSystemSocketBufferSize(int aSockType, int aOption);
// Sets SO_RCVBUF or SO_SNDBUF of the socket to aSize, raised to the system's
// size for the type when below it (the kernel doubles what it is given, so
// aSize counts as twice itself against the reported size). 0, or -1 with the
// socket error recorded.
CM_EXPORT int CmSetSocketBuffer(CCmSocketBase& aSocket, int aSockType, int aOption, int aSize);

#endif  // COMMKIT_TRANSPORT_CM_SOCKET_H_
