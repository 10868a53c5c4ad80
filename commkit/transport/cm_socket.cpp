/*
 * Wraps BSD sockets so that callers see one convention: a count or 0 on success, -1 on failure
 * with the error kept per thread. Failed system calls pass through RecordErrno, which maps errno
 * to a Winsock number and stores it in t_last_socket_error for CmGetLastSocketError. Read it on
 * the same thread before another socket call fails, since a later failure overwrites it and a
 * success does not clear it. CCmSocketBase holds the single handle, and the TCP and UDP classes
 * add binding, shutdown and datagram rules on top. The last part reads the system's default buffer
 * sizes and uses them as a floor.
 */
#include "commkit/transport/cm_socket.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "commkit/core/kvotrace.h"

namespace {

thread_local int t_last_socket_error = 0;

// False for a negative descriptor or when the type cannot be read, so the plain errno mapping
// stands in those cases. Its getsockopt can itself change errno, so the caller has to copy errno
// first.
bool IsDatagram(int aFd) {
  int type = 0;
  socklen_t len = sizeof type;
  return aFd >= 0 && ::getsockopt(aFd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

// Records the failure of a call on aFd (or of a call without a socket).
int RecordErrno(int aFd = -1) {
  // Copied before anything else runs, because both the mapping and IsDatagram may overwrite errno.
  const int err = errno;
  int mapped = CmSocketErrorFromErrno(err);
  // Winsock reports the ICMP answer to an earlier datagram as a reset.
  if (err == ECONNREFUSED && IsDatagram(aFd)) mapped = CM_WSAECONNRESET;
  t_last_socket_error = mapped;
  // Returning the failure value lets callers record and leave in one statement.
  return -1;
}

// Remembers the recorded error across clean-up calls that may record their
// own.
class CSavedSocketError {
 public:
  // Construct it after RecordErrno has stored the error to keep, and before the clean-up; the
  // destructor puts that error back when the scope ends, also after an early return.
  CSavedSocketError() : m_nError(t_last_socket_error) {}
  ~CSavedSocketError() { t_last_socket_error = m_nError; }

 private:
  int m_nError;
};

// FIONBIO takes a pointer to an int: 1 turns non-blocking mode on, 0 turns it off.
int SetBlocking(int aFd, bool aNonBlocking) {
  int on = aNonBlocking ? 1 : 0;
  if (::ioctl(aFd, FIONBIO, &on) < 0) return RecordErrno(aFd);
  return 0;
}

// One sendmsg, retried on EINTR: the count, or -1 with the error recorded.
int SendMsg(int aFd, const msghdr& aMsg) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // which by default ends the process.
    n = ::sendmsg(aFd, &aMsg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return RecordErrno(aFd);
  return static_cast<int>(n);
}

}  // namespace

int CmGetLastSocketError() { return t_last_socket_error; }
void CmSetLastSocketError(int aError) { t_last_socket_error = aError; }

int CCmIPCBase::Control(int aCommand, void* aArg) const {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(m_Handle));
  const int rv = ::ioctl(fd, static_cast<unsigned long>(aCommand), aArg);
  if (rv < 0) return RecordErrno(fd);
  return rv;
}

// NON_BLOCK is 0, so the check has to compare against it; testing aValue for truth would reject
// the one accepted value. A rejected value leaves the recorded socket error as it was.
int CCmIPCBase::Enable(int aValue) {
  if (aValue != NON_BLOCK) {
    CM_ERROR_TRACE_THIS("CCmIPCBase::Enable, aValue=" << aValue);
    return -1;
  }
  return SetBlocking(static_cast<int>(reinterpret_cast<intptr_t>(m_Handle)), true);
}

int CCmIPCBase::Disable(int aValue) {
  if (aValue != NON_BLOCK) {
    CM_ERROR_TRACE_THIS("CCmIPCBase::Disable, aValue=" << aValue);
    return -1;
  }
  return SetBlocking(static_cast<int>(reinterpret_cast<intptr_t>(m_Handle)), false);
}

CCmSocketBase::~CCmSocketBase() { Close(); }

int CCmSocketBase::Open(int aFamily, int aType, int aProtocol, int aReuse) {
  Close();
  // SOCK_CLOEXEC is set at creation, so no moment exists in which a child process started by
  // another thread could inherit the socket.
  const int fd = ::socket(CCmInetAddr::ToSystemFamily(aFamily), aType | SOCK_CLOEXEC, aProtocol);
  if (fd < 0) return RecordErrno();
  m_Handle = HandleOf(fd);
  // Address reuse is not set for AF_UNIX sockets, whose addresses are not ports.
  if (aReuse && aFamily != AF_UNIX) {
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
      RecordErrno(fd);
      // The option's error is what the caller should see, so it is held over the Close that
      // follows.
      CSavedSocketError saved;
      Close();
      return -1;
    }
  }
  return 0;
}

// Closing twice is harmless: the second call finds no handle and returns 0. A failed close is not
// retried, because Linux has already released the descriptor and its number may by then belong to
// another thread's file.
int CCmSocketBase::Close() {
  if (m_Handle == CM_INVALID_HANDLE) return 0;
  const int rv = ::close(Fd());
  if (rv < 0) RecordErrno();  // the handle is gone either way
  m_Handle = CM_INVALID_HANDLE;
  CM_DEBUG_TRACE_THIS("CCmSocketBase::Close end");
  return rv;
}

int CCmSocketBase::GetLocalAddr(CCmInetAddr& aAddr) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(Fd(), reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    RecordErrno(Fd());
    // RecordErrno may have disturbed errno, so it is set again, here to the mapped number and not
    // the system's own.
    errno = CmGetLastSocketError();
    return -1;
  }
  aAddr.SetIpAddrPortBySock(&ss, static_cast<int>(len));
  return 0;
}

int CCmSocketBase::GetRemoteAddr(CCmInetAddr& aAddr) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(Fd(), reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    RecordErrno(Fd());
    errno = CmGetLastSocketError();
    return -1;
  }
  aAddr.SetIpAddrPortBySock(&ss, static_cast<int>(len));
  return 0;
}

int CCmSocketBase::SetOption(int aLevel, int aOption, const void* aValue, int aLength) {
  if (::setsockopt(Fd(), aLevel, aOption, aValue, static_cast<socklen_t>(aLength)) < 0) return RecordErrno(Fd());
  return 0;
}

int CCmSocketBase::GetOption(int aLevel, int aOption, void* aValue, int* aLength) const {
  // Without aLength the kernel is told the buffer holds 0 bytes; with it, the value is the
  // capacity on entry and the stored size on return.
  socklen_t len = aLength ? static_cast<socklen_t>(*aLength) : 0;
  if (::getsockopt(Fd(), aLevel, aOption, aValue, &len) < 0) return RecordErrno(Fd());
  if (aLength) *aLength = static_cast<int>(len);
  return 0;
}

// On a stream socket, 0 means that the peer has finished sending, provided aLen is not 0.
int CCmSocketBase::Recv(char* aBuf, uint32_t aLen, int aFlags) {
  ssize_t n;
  do {
    n = ::recv(Fd(), aBuf, aLen, aFlags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return RecordErrno(Fd());
  return static_cast<int>(n);
}

int CCmSocketBase::RecvV(iovec* aBuffers, uint32_t aCount) {
  ssize_t n;
  do {
    n = ::readv(Fd(), aBuffers, static_cast<int>(aCount));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return RecordErrno(Fd());
  return static_cast<int>(n);
}

// The count can be smaller than aLen on a non-blocking stream socket, and the caller has to send
// the rest.
int CCmSocketBase::Send(const char* aBuf, uint32_t aLen, int aFlags) {
  ssize_t n;
  do {
    n = ::send(Fd(), aBuf, aLen, aFlags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return RecordErrno(Fd());
  return static_cast<int>(n);
}

int CCmSocketBase::SendV(const iovec* aBuffers, uint32_t aCount) {
  msghdr msg{};
  // The msghdr field is not const, but sendmsg only reads the buffers.
  msg.msg_iov = const_cast<iovec*>(aBuffers);
  msg.msg_iovlen = aCount;
  return SendMsg(Fd(), msg);
}

// Runs the TCP shutdown while this class is still in place; the base destructor then finds the
// handle invalid and does nothing.
CCmSocketTcp::~CCmSocketTcp() { Close(0); }

int CCmSocketTcp::Open(int aReuse, int aFamily) { return CCmSocketBase::Open(aFamily, SOCK_STREAM, 0, aReuse); }

int CCmSocketTcp::Open(int aReuse, const CCmInetAddr& aLocal) {
  if (CCmSocketBase::Open(aLocal.GetType(), SOCK_STREAM, 0, aReuse) < 0) return -1;
  if (::bind(Fd(), aLocal.GetPtr(), aLocal.GetSize()) < 0) {
    // Recorded before shutdown and close, either of which could replace errno.
    RecordErrno(Fd());
    CSavedSocketError saved;
    ::shutdown(Fd(), SHUT_WR);
    CCmSocketBase::Close();
    return -1;
  }
  return 0;
}

void CCmSocketTcp::Attach(CM_HANDLE aHandle) {
  CM_INFO_TRACE_THIS("CCmSocketTcp::Attach, handle = " << aHandle);
  CM_ASSERTE_RETURN_VOID(m_Handle == CM_INVALID_HANDLE);
  // From here on the wrapper owns the handle, and its destructor closes it.
  m_Handle = aHandle;
}

int CCmSocketTcp::Close(CmResult aReason) {
  // A failed shutdown, such as on a socket that was never connected, is recorded but does not stop
  // the close. The return value is that of the close alone, so 0 can come with a newly recorded
  // error.
  if (m_Handle != CM_INVALID_HANDLE && aReason == 0 && ::shutdown(Fd(), SHUT_WR) < 0) RecordErrno(Fd());
  return CCmSocketBase::Close();
}

int CCmSocketTcp::CloseReader() {
  if (::shutdown(Fd(), SHUT_RD) < 0) return RecordErrno(Fd());
  return 0;
}

int CCmSocketTcp::CloseWriter() {
  if (::shutdown(Fd(), SHUT_WR) < 0) return RecordErrno(Fd());
  return 0;
}

// ------------------------------------------------------------------- UDP

int CCmSocketUdp::Open(const CCmInetAddr& aLocal) {
  Close();
  const int fd = ::socket(CCmInetAddr::ToSystemFamily(aLocal.GetType()), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RecordErrno();
  m_Handle = HandleOf(fd);
  if (::bind(fd, aLocal.GetPtr(), aLocal.GetSize()) < 0) {
    RecordErrno(fd);
    CSavedSocketError saved;
    Close();
    return -1;
  }
  return 0;
}

void CCmSocketUdp::Attach(CM_HANDLE aHandle) {
  CM_INFO_TRACE_THIS("CCmSocketUdp::Attach, handle = " << aHandle);
  CM_ASSERTE_RETURN_VOID(m_Handle == CM_INVALID_HANDLE);
  m_Handle = aHandle;
}

int CCmSocketUdp::Recv(char* aBuf, uint32_t aLen, int aFlags) {
  ssize_t n;
  do {
    // MSG_TRUNC: the datagram's own length, so a cut one is known.
    n = ::recv(Fd(), aBuf, aLen, aFlags | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return RecordErrno(Fd());
  // With a 1000-byte buffer and a 1500-byte datagram, recv reports 1500, which is over 1000 and
  // becomes the error. An empty datagram returns 0, which does not mean that the peer has closed.
  if (static_cast<size_t>(n) > aLen) {
    CmSetLastSocketError(CM_WSAEMSGSIZE);
    return -1;
  }
  return static_cast<int>(n);
}

int CCmSocketUdp::RecvFrom(char* aBuf, uint32_t aLen, CCmInetAddr& aFrom, int aFlags) {
  alignas(sockaddr_storage) char from[128] = {};
  socklen_t fromLen = sizeof from;
  ssize_t n;
  do {
    n = ::recvfrom(Fd(), aBuf, aLen, aFlags | MSG_TRUNC, reinterpret_cast<sockaddr*>(from), &fromLen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return RecordErrno(Fd());
  if (static_cast<size_t>(n) > aLen) {
    CmSetLastSocketError(CM_WSAEMSGSIZE);
    return -1;
  }
  const auto* ss = reinterpret_cast<const sockaddr_storage*>(from);
  // The address length follows from the family the kernel wrote: 16 bytes for IPv4, otherwise the
  // 28 of IPv6.
  aFrom.SetIpAddrPortBySock(ss, ss->ss_family == AF_INET ? static_cast<int>(sizeof(sockaddr_in))
                                                         : static_cast<int>(sizeof(sockaddr_in6)));
  return static_cast<int>(n);
}

int CCmSocketUdp::SendTo(const char* aBuf, uint32_t aLen, const CCmInetAddr& aTo, int aFlags) {
  ssize_t n;
  do {
    n = ::sendto(Fd(), aBuf, aLen, aFlags | MSG_NOSIGNAL, aTo.GetPtr(), aTo.GetSize());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return RecordErrno(Fd());
  return static_cast<int>(n);
}

int CCmSocketUdp::SendVTo(const iovec* aBuffers, uint32_t aCount, const CCmInetAddr& aTo) {
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(aTo.GetPtr());
  msg.msg_namelen = aTo.GetSize();
  msg.msg_iov = const_cast<iovec*>(aBuffers);
  msg.msg_iovlen = aCount;
  return SendMsg(Fd(), msg);
}

namespace {

// Opens a throwaway IPv4 socket and asks for its size before anything has changed it; 0 stands for
// unknown.
int ProbeSocketBufferSize(int aSockType, int aOption) {
  const int fd = ::socket(AF_INET, aSockType | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int size = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, aOption, &size, &len) < 0) size = 0;
  ::close(fd);
  return size;
}

}  // namespace

int CmSystemSocketBufferSize(int aSockType, int aOption) {
  const bool stream = aSockType == SOCK_STREAM;
  if (aOption == SO_RCVBUF) {
    // Both kinds are probed on the first call for an option, whichever was asked for. A failed
    // probe's 0 is kept for the life of the process too.
    static const int tcp = ProbeSocketBufferSize(SOCK_STREAM, SO_RCVBUF);
    static const int udp = ProbeSocketBufferSize(SOCK_DGRAM, SO_RCVBUF);
    return stream ? tcp : udp;
  }
  static const int tcp = ProbeSocketBufferSize(SOCK_STREAM, SO_SNDBUF);
  static const int udp = ProbeSocketBufferSize(SOCK_DGRAM, SO_SNDBUF);
  return stream ? tcp : udp;
}

int CmSetSocketBuffer(CCmSocketBase& aSocket, int aSockType, int aOption, int aSize) {
  const int floor = CmSystemSocketBufferSize(aSockType, aOption);
  int size = aSize;
  // Half the floor is enough because the kernel doubles the value. With a floor of 1000, a request
  // for 300 becomes 500 and reads back as 1000, while 600 stays as it is. A floor of 0 raises no
  // positive request.
  if (size < floor / 2) size = (floor + 1) / 2;
  return aSocket.SetOption(SOL_SOCKET, aOption, &size, sizeof size);
}
