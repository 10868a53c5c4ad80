/*
 * Moves bytes between a TCP socket and a sink, driven by reactor callbacks. OpenWithSink registers
 * the socket; OnInput reads into a per-thread buffer and hands each piece to the sink, and a
 * receive event carries on when a turn ends with bytes still pending. SendData writes a chain
 * straight to the socket; after a short write, m_bSendBlocked or write interest at the reactor
 * leads OnOutput to call the sink's OnSend. m_bRegistered tells Close_t whether the reactor still
 * holds the handler.
 */
#include "commkit/transport/cm_transport_tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_inet_addr.h"

namespace {

// Shared by every transport of a thread; valid during one call only.
thread_local char t_RecvBuffer[CCmTransportBase::THREAD_RECV_BUFFER_SIZE];
thread_local iovec t_Iov[CCmTransportBase::THREAD_MAX_IOV];
// OnInput reads RECV_BUFFER_SIZE bytes into t_RecvBuffer and SendData fills up to MAX_IOV entries
// of t_Iov, so a constant raised above its array's size would write past the end. These checks
// turn that into a build error.
static_assert(CCmTransportTcp::RECV_BUFFER_SIZE <= CCmTransportBase::THREAD_RECV_BUFFER_SIZE);
static_assert(CCmTransportTcp::MAX_IOV <= CCmTransportBase::THREAD_MAX_IOV);

// Reads the rest of a transport's pending bytes in a later turn of its
// owner thread.
class CCmReceiveEvent : public ICmEvent {
 public:
  // The reference keeps the transport alive while the event waits in the queue, even if its user
  // has let go by then.
  explicit CCmReceiveEvent(CCmTransportTcp* aTransport) : m_pTransport(aTransport) {
    if (m_pTransport) m_pTransport->AddReference();
  }
  ~CCmReceiveEvent() override {
    if (m_pTransport) m_pTransport->ReleaseReference();
  }
  CmResult OnEventFire() override {
    CM_ASSERTE_RETURN(m_pTransport, CM_ERROR_FAILURE);
    // Only while it is still open and registered.
    if (m_pTransport->GetHandle() == CM_INVALID_HANDLE || !m_pTransport->GetSink()) return CM_OK;
    // OnInput may read up to three more buffers and post a further event itself, so a long backlog
    // is drained in slices with the thread's other events in between.
    int rv = m_pTransport->OnInput(m_pTransport->GetHandle());
    // Still registered here, unlike a close from the reactor: the base's
    // close removes the handle as well.
    if (rv != 0 && rv != -2) {
      // The qualified call bypasses CCmTransportTcp::OnClose, which would clear m_bRegistered and
      // so make Close_t leave the handler in the reactor.
      m_pTransport->CCmTransportBase::OnClose(m_pTransport->GetHandle(), ACmEventHandler::READ_MASK);
    }
    return CM_OK;
  }

 private:
  CCmTransportTcp* m_pTransport;
};

}  // namespace

// ------------------------------------------------------------------ base

CCmTransportBase::CCmTransportBase(ICmReactor* aReactor) : m_pReactor(aReactor) {}

CCmTransportBase::~CCmTransportBase() = default;

char* CCmTransportBase::ThreadRecvBuffer() { return t_RecvBuffer; }

iovec* CCmTransportBase::ThreadIov() { return t_Iov; }

uint32_t CCmTransportBase::AddReference() {
  return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::AddReference();
}

uint32_t CCmTransportBase::ReleaseReference() {
  return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::ReleaseReference();
}

CmResult CCmTransportBase::OpenWithSink(ICmTransportSink* aSink) {
  CM_ASSERTE_RETURN(aSink, CM_ERROR_INVALID_ARG);
  // A second call only swaps the sink: the socket is registered already, so Open_t must not run
  // again.
  if (m_pSink) {
    m_pSink = aSink;
    return CM_OK;
  }
  m_pSink = aSink;
  CmResult rv = Open_t();
  if (rv != CM_OK) {
    // A failed open closes the socket and forgets the sink. No OnDisconnect follows; the caller
    // learns of the failure from the result alone.
    Close_t(0);
    m_pSink = nullptr;
  }
  return rv;
}

// The close asked for by the user: the sink is dropped without an OnDisconnect, in contrast to
// OnClose.
CmResult CCmTransportBase::Disconnect(CmResult aReason) {
  CmResult rv = Close_t(aReason);
  m_pSink = nullptr;
  return rv;
}

int CCmTransportBase::OnClose(CM_HANDLE /*aFd*/, MASK /*aMask*/) {
  Close_t(0);
  // The sink is taken out before its callback, so GetSink is null by then and a receive event
  // still in the queue does nothing. No member is touched after OnDisconnect, since the sink may
  // release the transport in it.
  ICmTransportSink* sink = m_pSink;
  m_pSink = nullptr;
  if (sink) sink->OnDisconnect(CM_ERROR_NETWORK_SOCKET_ERROR, this);
  return 0;
}

CmResult CCmTransportBase::SetTos2Socket(CCmSocketBase& aSocket, void* aArg) {
  CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
  // Only this socket's option: system-wide settings are never changed here.
  int tos = *static_cast<int*>(aArg);
  if (aSocket.SetOption(IPPROTO_IP, IP_TOS, &tos, sizeof tos) == -1) {
    CM_WARNING_TRACE_THIS("CCmTransportBase::SetTos2Socket, SetOption(IP_TOS) failed! err=" << CmGetLastSocketError());
    return CM_ERROR_NETWORK_SOCKET_ERROR;
  }
  return CM_OK;
}

// ------------------------------------------------------------------- TCP

CCmTransportTcp::CCmTransportTcp(ICmReactor* aReactor) : CCmTransportBase(aReactor) {
  CCmThreadManager* mgr = CCmThreadManager::Instance();
  m_pThreadOwner = mgr ? mgr->GetThread(CCmThreadManager::TT_CURRENT) : nullptr;
}

CCmTransportTcp::~CCmTransportTcp() {
  // In a destructor this virtual call resolves to this class's Close_t, so a derived class has to
  // undo its own part in its own destructor.
  if (m_SocketTcp.GetHandle() != CM_INVALID_HANDLE) Close_t(0);
}

// Bit 1 of the reactor's properties selects how write interest is kept. When set, WRITE_MASK is
// registered only while a send is blocked; when clear, it stays registered from Open_t on and
// m_bSendBlocked filters out the callbacks that nobody waits for.
bool CCmTransportTcp::WriteOnDemand() const { return m_pReactor && (m_pReactor->GetProperty() & 1) != 0; }

CmResult CCmTransportTcp::Open_t() {
  // The socket buffers stay the kernel's (autotuned) unless the user sets
  // them through the options.
  int one = 1;
  // A failure is only traced, because the connection works without the option; small sends may
  // just be delayed.
  if (m_SocketTcp.SetOption(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == -1) {
    CM_WARNING_TRACE_THIS("CCmTransportTcp::Open_t, SetOption(TCP_NODELAY) failed! err=" << CmGetLastSocketError());
  }
  CM_ASSERTE_RETURN(m_pReactor, CM_ERROR_NULL_POINTER);
  const MASK mask = WriteOnDemand() ? READ_MASK : (READ_MASK | WRITE_MASK);
  CmResult rv = Register_i(mask);
  if (rv == CM_OK || rv == CM_ERROR_FOUND) return CM_OK;
  CM_ERROR_TRACE_THIS("CCmTransportTcp::Open_t, RegisterHandler(READ_MASK|WRITE_MASK) failed!");
  return rv;
}

CmResult CCmTransportTcp::Close_t(CmResult aReason) {
  // Makes a repeated close harmless, such as the destructor's after a Disconnect.
  if (m_SocketTcp.GetHandle() == CM_INVALID_HANDLE) return CM_OK;
  // The removal comes before the socket is closed, while GetHandle still returns the descriptor
  // that was registered.
  if (m_pReactor && m_bRegistered) m_pReactor->RemoveHandler(this, ALL_EVENTS_MASK);
  m_bRegistered = false;
  m_SocketTcp.Close(aReason);
  return CM_OK;
}

CmResult CCmTransportTcp::Register_i(MASK aMask) {
  const CmResult rv = m_pReactor->RegisterHandler(this, aMask);
  if (rv == CM_OK || rv == CM_ERROR_FOUND) m_bRegistered = true;
  return rv;
}

int CCmTransportTcp::OnClose(CM_HANDLE aFd, MASK aMask) {
  // The reactor has removed the handler already; with the flag cleared, Close_t does not remove it
  // a second time.
  m_bRegistered = false;
  return CCmTransportBase::OnClose(aFd, aMask);
}

// Never returns 0: the end of the stream, where recv() gives 0, becomes -1 like a failure.
int CCmTransportTcp::Recv_i(char* aBuf, uint32_t aLen, bool aProbePending) {
  int n = m_SocketTcp.Recv(aBuf, aLen);
  int result = n;
  if (n < 0) {
    const int err = CmGetLastSocketError();
    if (err == CM_WSAEWOULDBLOCK) {
      result = -2;
    } else {
      CM_WARNING_TRACE_THIS("CCmTransportTcp::Recv_i, recv() failed! fd=" << m_SocketTcp.Fd() << " err=" << err);
      return -1;
    }
  } else if (n == 0) {
    CM_INFO_TRACE_THIS("CCmTransportTcp::Recv_i 0 graceful disconnect by remote host");
    return -1;
  }
  // A short read, say 5000 of 16384 bytes, emptied the socket and needs no probe. A full buffer
  // may have left bytes behind, and after a would-block result new ones may have arrived
  // meanwhile. The test for -2 comes first because n is negative then and must not reach the cast.
  if (aProbePending && (result == -2 || static_cast<uint32_t>(n) == aLen)) {
    int pending = 0;
    if (ioctl(m_SocketTcp.Fd(), FIONREAD, &pending) == -1) {
      CM_ERROR_TRACE_THIS("CCmTransportTcp::Recv_i can not access FIONREAD");
    } else if (pending > 0 && m_pThreadOwner && m_pThreadOwner->GetEventQueue()) {
      // Posted before the caller has handled the bytes just read. Order is still kept, as the
      // event runs in a later turn of the same thread.
      m_pThreadOwner->GetEventQueue()->PostEvent(new CCmReceiveEvent(this));
    }
  }
  return result;
}

// Unlike SendData, this leaves m_bSendBlocked and the write interest alone, so a caller that gets
// 0 must arrange for OnOutput itself.
int CCmTransportTcp::Send_i(const char* aBuf, uint32_t aLen) {
  int n = m_SocketTcp.Send(aBuf, aLen);
  if (n >= 0) return n;
  const int err = CmGetLastSocketError();
  if (err == CM_WSAEWOULDBLOCK) return 0;
  CM_WARNING_TRACE_THIS("CCmTransportTcp::Send_i, send() failed! fd=" << m_SocketTcp.Fd() << " err=" << err);
  return -1;
}

int CCmTransportTcp::OnInput(CM_HANDLE /*aFd*/) {
  // The limit of three passes, 3 * 16384 = 49152 bytes, keeps one busy connection from holding the
  // thread.
  for (int pass = 0; pass < MAX_RECV_PASSES; ++pass) {
    // Only the last pass leaves bytes behind for a receive event; the
    // earlier ones are followed by another receive at once.
    const int n = Recv_i(t_RecvBuffer, RECV_BUFFER_SIZE, pass == MAX_RECV_PASSES - 1);
    if (n <= 0) return n;
    // The block borrows the thread's buffer, and the next pass overwrites it. A sink that needs
    // the bytes after OnReceive has to duplicate them.
    CCmMessageBlock block(static_cast<uint32_t>(n), t_RecvBuffer,
                          CCmMessageBlock::DONT_DELETE | CCmMessageBlock::WRITE_LOCKED, static_cast<uint32_t>(n));
    if (m_pSink) m_pSink->OnReceive(block, this, nullptr);
    // The sink may have closed the transport.
    if (m_SocketTcp.GetHandle() == CM_INVALID_HANDLE) return 0;
    // With 20000 bytes waiting, the first pass takes 16384 and loops; the second takes 3616 and
    // returns here, which saves a receive that would only find the socket empty.
    if (n < RECV_BUFFER_SIZE) return -2;
  }
  return 0;
}

int CCmTransportTcp::OnOutput(CM_HANDLE /*aFd*/) {
  if (WriteOnDemand()) {
    // Write interest is dropped before OnSend is called, so that a send which blocks again inside
    // that callback can register WRITE_MASK anew and keep it.
    if (m_pReactor) Register_i(READ_MASK);
  } else if (!m_bSendBlocked) {
    return 0;
  }
  // Cleared before the callback for the same reason: a send made in OnSend may set it again, and
  // clearing it afterwards would lose that wakeup.
  m_bSendBlocked = 0;
  if (m_pSink) m_pSink->OnSend(this, nullptr);
  return 0;
}

CmResult CCmTransportTcp::SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara) {
  if (aPara) aPara->m_dwHaveSent = 0;
  if (m_SocketTcp.GetHandle() == CM_INVALID_HANDLE) {
    CM_WARNING_TRACE_THIS("CCmTransportTcp::SendData, socket is invalid.");
    return CM_ERROR_NOT_INITIALIZED;
  }
  const uint32_t fill = aData.FillIov(t_Iov, MAX_IOV);
  // An empty chain counts as sent, without touching the socket.
  CM_ASSERTE_RETURN(fill > 0, CM_OK);
  uint32_t total = 0;
  for (uint32_t i = 0; i < fill; ++i) total += static_cast<uint32_t>(t_Iov[i].iov_len);
  const int n = m_SocketTcp.SendV(t_Iov, fill);
  if (n < 0 && CmGetLastSocketError() != CM_WSAEWOULDBLOCK) {
    CM_WARNING_TRACE_THIS("CCmTransportTcp::SendData, sendv() failed! err=" << CmGetLastSocketError());
    return CM_ERROR_NETWORK_SOCKET_ERROR;
  }
  if (n > 0) {
    // If the socket takes 300 of 1000 bytes, the chain now starts at byte 300, m_dwHaveSent is 300
    // and the call ends with CM_ERROR_PARTIAL_DATA. When the socket would block at once, nothing
    // moves and the result is the same.
    aData.AdvanceChainedReadPtr(static_cast<uint32_t>(n));
    if (aPara) aPara->m_dwHaveSent = static_cast<unsigned long>(n);
  }
  // Everything taken: done, unless the chain held more than one call's
  // worth of ranges.
  if (n >= 0 && static_cast<uint32_t>(n) == total && aData.GetChainedLength() == 0) return CM_OK;
  if (n >= 0 && static_cast<uint32_t>(n) == total) {
    // More than MAX_IOV ranges: send the rest now.
    CCmTransportParameter more;
    // The nested call refills t_Iov, which this one no longer needs. With 100 ranges of 10 bytes,
    // the first call sends 640 bytes and the nested one 360, and the sum of 1000 is reported even
    // if the nested call had to stop early with its own share.
    CmResult rv = SendData(aData, &more);
    if (aPara) aPara->m_dwHaveSent += more.m_dwHaveSent;
    return rv;
  }
  if (WriteOnDemand() && m_pReactor) Register_i(READ_MASK | WRITE_MASK);
  m_bSendBlocked = 1;
  return CM_ERROR_PARTIAL_DATA;
}

CmResult CCmTransportTcp::SetOption(uint32_t aCommand, void* aArg) {
  CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
  if (m_SocketTcp.GetHandle() == CM_INVALID_HANDLE) {
    CM_ERROR_TRACE_THIS("CCmSocketBase::SetSocketType failed, invalid socket handle, aCommand = " << aCommand);
    return CM_ERROR_FAILURE;
  }
  switch (aCommand) {
    case CM_OPT_TRANSPORT_HANDLE: {
      CM_HANDLE h = *static_cast<CM_HANDLE*>(aArg);
      CM_ASSERTE_RETURN(h == CM_INVALID_HANDLE, CM_ERROR_INVALID_ARG);
      // Detaches the socket without calling Close, for a caller that took the handle over. The
      // handler has to go now, because Close_t returns at once when the handle is invalid.
      if (m_pReactor && m_bRegistered) m_pReactor->RemoveHandler(this, ALL_EVENTS_MASK);
      m_bRegistered = false;
      m_SocketTcp.SetHandle(CM_INVALID_HANDLE);
      return CM_OK;
    }
    case CM_OPT_TRANSPORT_KEEP_ALIVE: {
      int on = *static_cast<int*>(aArg) ? 1 : 0;
      if (m_SocketTcp.SetOption(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == -1) {
        CM_ERROR_TRACE_THIS("CCmTransportTcp::SetOption, SetOption(SO_KEEPALIVE) failed! dwTime=" << on);
        return CM_ERROR_NETWORK_SOCKET_ERROR;
      }
      return CM_OK;
    }
    case CM_OPT_TRANSPORT_RECV_BUFFER:
    case CM_OPT_TRANSPORT_SEND_BUFFER: {
      const int opt = aCommand == CM_OPT_TRANSPORT_RECV_BUFFER ? SO_RCVBUF : SO_SNDBUF;
      return CmSetSocketBuffer(m_SocketTcp, SOCK_STREAM, opt, *static_cast<int*>(aArg)) == -1
                 ? CM_ERROR_NETWORK_SOCKET_ERROR
                 : CM_OK;
    }
    case CM_OPT_TRANSPORT_TYPE_OF_SERVICE:
      return SetTos2Socket(m_SocketTcp, aArg);
    case CM_OPT_TRANSPORT_USER_DATA:
      m_UserData = *static_cast<uintptr_t*>(aArg);
      return CM_OK;
    default:
      CM_WARNING_TRACE_THIS("CCmTransportTcp::SetOption, unknow aCommand=" << aCommand << " aArg=" << aArg);
      return CM_ERROR_INVALID_ARG;
  }
}

CmResult CCmTransportTcp::GetOption(uint32_t aCommand, void* aArg) {
  CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
  // The type behind aArg depends on the command: the pending count and the kind are written as
  // unsigned long, the alive flag, buffer sizes and socket error as int. A narrower variable would
  // be overrun.
  switch (aCommand) {
    case CM_OPT_TRANSPORT_FIO_NREAD: {
      int pending = 0;
      if (ioctl(m_SocketTcp.Fd(), FIONREAD, &pending) == -1) {
        CM_WARNING_TRACE_THIS("CCmTransportTcp::GetOption, (CM_OPT_TRANSPORT_FIO_NREAD) failed! err="
                              << CmSocketErrorFromErrno(errno));
        return CM_ERROR_NETWORK_SOCKET_ERROR;
      }
      *static_cast<unsigned long*>(aArg) = static_cast<unsigned long>(pending);
      return CM_OK;
    }
    case CM_OPT_TRANSPORT_HANDLE:
      *static_cast<CM_HANDLE*>(aArg) = m_SocketTcp.GetHandle();
      return CM_OK;
    case CM_OPT_TRANSPORT_LOCAL_ADDR:
    case CM_OPT_TRANSPORT_PEER_ADDR: {
      sockaddr_storage ss = {};
      socklen_t len = sizeof ss;
      const bool local = aCommand == CM_OPT_TRANSPORT_LOCAL_ADDR;
      const int rv = local ? getsockname(m_SocketTcp.Fd(), reinterpret_cast<sockaddr*>(&ss), &len)
                           : getpeername(m_SocketTcp.Fd(), reinterpret_cast<sockaddr*>(&ss), &len);
      if (rv == -1 ||
          static_cast<CCmInetAddr*>(aArg)->SetIpAddrPortBySock(&ss, static_cast<int>(len)) != CM_OK) {
        CM_WARNING_TRACE_THIS((local ? "CCmTransportTcp::GetOption, (CM_OPT_TRANSPORT_LOCAL_ADDR) failed! err="
                                     : "CCmTransportTcp::GetOption, (CM_OPT_TRANSPORT_PEER_ADDR) failed! err=")
                              << CmSocketErrorFromErrno(errno));
        return CM_ERROR_NETWORK_SOCKET_ERROR;
      }
      return CM_OK;
    }
    case CM_OPT_TRANSPORT_IS_ALIVE: {
      int& alive = *static_cast<int*>(aArg);
      if (m_SocketTcp.GetHandle() == CM_INVALID_HANDLE) {
        alive = 0;
        return CM_ERROR_NOT_INITIALIZED;
      }
      char byte;
      // Peeking leaves the byte for the next OnInput. A result of 0 means that the peer has
      // closed; an idle connection answers would-block and counts as alive.
      const int n = m_SocketTcp.Recv(&byte, 1, MSG_PEEK);
      alive = n > 0 || (n < 0 && CmGetLastSocketError() == CM_WSAEWOULDBLOCK) ? 1 : 0;
      return CM_OK;
    }
    case CM_OPT_TRANSPORT_KIND:
      *static_cast<unsigned long*>(aArg) = 1;
      return CM_OK;
    case CM_OPT_TRANSPORT_RECV_BUFFER:
    case CM_OPT_TRANSPORT_SEND_BUFFER: {
      int len = sizeof(int);
      const int opt = aCommand == CM_OPT_TRANSPORT_RECV_BUFFER ? SO_RCVBUF : SO_SNDBUF;
      return m_SocketTcp.GetOption(SOL_SOCKET, opt, aArg, &len) == -1 ? CM_ERROR_NETWORK_SOCKET_ERROR : CM_OK;
    }
    case CM_OPT_TRANSPORT_TYPE_OF_SERVICE:
      return CM_OK;
    case CM_OPT_TRANSPORT_USER_DATA:
      *static_cast<uintptr_t*>(aArg) = m_UserData;
      return CM_OK;
    case CM_OPT_SOCKET_ERROR: {
      int len = sizeof(int);
      // Reading SO_ERROR also clears it in the kernel, so a second query no longer reports the
      // same error.
      if (m_SocketTcp.GetOption(SOL_SOCKET, SO_ERROR, aArg, &len) == -1) {
        CM_ERROR_TRACE_THIS("CCmTransportTcp::GetOption, GetOption(CM_POT_SOCKET_ERROR) failed! err="
                            << CmGetLastSocketError());
        return CM_ERROR_NETWORK_SOCKET_ERROR;
      }
      return CM_OK;
    }
    default:
      CM_WARNING_TRACE_THIS("CCmTransportTcp::GetOption, unknow aCommand=" << aCommand << " aArg=" << aArg);
      return CM_ERROR_INVALID_ARG;
  }
}
