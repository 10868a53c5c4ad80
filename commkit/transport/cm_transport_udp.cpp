/*
 * Carries whole datagrams between one peer and the sink, over a socket that is either the
 * transport's own or shared with a listener. The listener pointer decides the form, and opening,
 * closing and sending each branch on it. Incoming data reaches the sink through OnReceiveCallback,
 * whether OnInput read it or the listener handed it over. Outgoing chains are gathered into a
 * single send, and a full socket of the transport's own arms write readiness, which OnOutput later
 * turns into OnSend. A valid socket handle marks the transport as usable, so closing turns on it
 * too.
 */
#include "commkit/transport/cm_transport_udp.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/kvotrace.h"

// OnInput and SendData borrow the thread's scratch buffers but pass these limits as the sizes, so
// a limit above the base class's capacity would let a receive or a gather run past the end.
static_assert(CCmTransportUdp::RECV_BUFFER_SIZE <= CCmTransportBase::THREAD_RECV_BUFFER_SIZE);
static_assert(CCmTransportUdp::MAX_IOV <= CCmTransportBase::THREAD_MAX_IOV);

CCmTransportUdp::CCmTransportUdp(ICmReactor* aReactor, const CCmInetAddr& aPeer, ICmUdpTransportListener* aListener)
    : CCmTransportBase(aReactor), m_pListener(aListener), m_AddrPeer(aPeer) {
  if (m_pListener) m_pListener->AddReference();
}

CCmTransportUdp::~CCmTransportUdp() {
  // Closing comes before the listener is released, because Close_t still calls RemoveTransport on
  // it. A transport that was already closed has no handle and skips this step.
  if (m_SocketUdp.GetHandle() != CM_INVALID_HANDLE) Close_t(0);
  if (m_pListener) m_pListener->ReleaseReference();
}

CmResult CCmTransportUdp::Open_t() {
  if (m_pListener) return CM_OK;  // the listener reads the shared socket
  // The socket buffers stay the system's unless the user sets them.
  CM_ASSERTE_RETURN(m_pReactor, CM_ERROR_NULL_POINTER);
  const CmResult rv = m_pReactor->RegisterHandler(this, READ_MASK | UDP_LINK_MASK);
  // CM_ERROR_FOUND counts as success, so opening does not fail when the reactor reports the
  // handler as already there.
  if (rv == CM_OK || rv == CM_ERROR_FOUND) return CM_OK;
  CM_ERROR_TRACE_THIS("CCmTransportUdp::Open_t, RegisterHandler(READ_MASK) failed! rv=" << rv);
  return rv;
}

CmResult CCmTransportUdp::Close_t(CmResult /*aReason*/) {
  // The handle doubles as the closed flag, which makes a second close harmless.
  if (m_SocketUdp.GetHandle() == CM_INVALID_HANDLE) return CM_OK;
  m_bSendBlocked = 0;
  if (m_pListener) {
    // The handle is the listener's: forget it, never close it.
    m_SocketUdp.SetHandle(CM_INVALID_HANDLE);
    // The listener may drop its reference during this call, so the handle is already forgotten,
    // which keeps a nested close or the destructor from coming back here, and no member is touched
    // afterwards.
    m_pListener->RemoveTransport(m_AddrPeer, this);
    return CM_OK;
  }
  // Unregistering needs the handle that Close() gives up, so it goes first.
  if (m_pReactor) m_pReactor->RemoveHandler(this, ALL_EVENTS_MASK);
  m_SocketUdp.Close();
  return CM_OK;
}

int CCmTransportUdp::OnInput(CM_HANDLE /*aFd*/) {
  char* buffer = ThreadRecvBuffer();
  const int n = m_SocketUdp.Recv(buffer, RECV_BUFFER_SIZE);
  if (n > 0) {
    OnReceiveCallback(buffer, n);
    return 0;
  }
  // An empty datagram is nobody's: it is consumed and the transport stays.
  if (n == 0) return 0;
  const int err = CmGetLastSocketError();
  CM_WARNING_TRACE_THIS("CCmTransportUdp::OnInput, Recv() failed! nRecv=" << n << " err=" << err);
  // Would-block only means there was nothing to read, and a reset concerns an earlier datagram, so
  // both return 0 and keep the transport; any other error returns -1 to end it.
  return err == CM_WSAEWOULDBLOCK || err == CM_WSAECONNRESET ? 0 : -1;
}

int CCmTransportUdp::OnOutput(CM_HANDLE /*aFd*/) {
  // Write readiness is wanted only while a send is blocked.
  if (m_pReactor && m_SocketUdp.GetHandle() != CM_INVALID_HANDLE) m_pReactor->RegisterHandler(this, READ_MASK);
  if (!m_bSendBlocked) return 0;
  // Cleared before the callback because the sink may send from inside OnSend and block again;
  // clearing afterwards would wipe that new mark and lose the next OnSend.
  m_bSendBlocked = 0;
  if (m_pSink) m_pSink->OnSend(this, nullptr);
  return 0;
}

void CCmTransportUdp::OnReceiveCallback(const char* aData, int aLength) {
  CM_INFO_TRACE_THIS("recv data len: " << aLength);
  if (!aData || aLength <= 0) return;
  const uint32_t length = static_cast<uint32_t>(aLength);
  CCmMessageBlock block(length, aData, CCmMessageBlock::DONT_DELETE | CCmMessageBlock::WRITE_LOCKED, length);
  if (m_pSink) m_pSink->OnReceive(block, this, nullptr);
}

CmResult CCmTransportUdp::SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara) {
  // Zeroed first, so every early or failed return reports that nothing was sent.
  if (aPara) aPara->m_dwHaveSent = 0;
  if (m_SocketUdp.GetHandle() == CM_INVALID_HANDLE) {
    CM_WARNING_TRACE_THIS("CCmTransportUdp::SendData, socket is invalid.");
    return CM_ERROR_NOT_INITIALIZED;
  }
  iovec* iov = ThreadIov();
  uint32_t dwFill = aData.FillIov(iov, MAX_IOV);
  // A chain that yields no range returns CM_OK without putting a datagram on the wire.
  CM_ASSERTE_RETURN(dwFill > 0, CM_OK);
  const uint32_t total = aData.GetChainedLength();
  uint32_t covered = 0;
  // Compares what the ranges hold with the whole chain. With 70 filled blocks of 100 bytes, 64
  // ranges cover 6400 of 7000, so the chain is flattened and sent as one range of 7000.
  for (uint32_t i = 0; i < dwFill; ++i) covered += static_cast<uint32_t>(iov[i].iov_len);
  // More ranges than one gathered call takes: the datagram is still the
  // whole chain, so it goes out from one copy.
  CCmString flat;
  if (covered < total) {
    // The copy is declared outside this block because iov points into it until the send below has
    // returned.
    flat = aData.FlattenChained();
    iov[0].iov_base = flat.data();
    iov[0].iov_len = flat.size();
    dwFill = 1;
  }
  // A listener's socket serves many peers, so the address goes with each datagram; the transport's
  // own socket is connected and needs none.
  const int nSend = m_pListener ? m_SocketUdp.SendVTo(iov, dwFill, m_AddrPeer) : m_SocketUdp.SendV(iov, dwFill);
  // The sign is tested first: -1 cast to unsigned is 4294967295, which would pass as a complete
  // send.
  if (nSend < 0 || static_cast<uint32_t>(nSend) < total) {
    // The error is read before the trace, which may itself change it.
    const int err = nSend < 0 ? CmGetLastSocketError() : 0;
    CM_WARNING_TRACE_THIS("CCmTransportUdp::SendData, sendv() failed! nSend="
                          << nSend << " send_len=" << total << " dwFill=" << dwFill
                          << " addr=" << m_AddrPeer.GetIpDisplayName() << ":" << m_AddrPeer.GetPort() << " err=" << err);
    if (nSend < 0) {
      // A listener-made transport is not registered with the reactor, so it could never get the
      // OnOutput that would clear the mark.
      if (err == CM_WSAEWOULDBLOCK && !m_pListener && m_pSink && m_pReactor) {
        // Opened, so registered: ask for write readiness to tell OnSend.
        m_bSendBlocked = 1;
        m_pReactor->RegisterHandler(this, READ_MASK | WRITE_MASK);
      }
      CmSetLastSocketError(err);  // for the caller, whatever the trace did
    }
    return CM_ERROR_PARTIAL_DATA;
  }
  // The chain moves only after the full datagram went out, so a caller that got an error can send
  // the same chain again.
  aData.AdvanceChainedReadPtr(static_cast<uint32_t>(nSend));
  if (aPara) aPara->m_dwHaveSent = static_cast<unsigned long>(nSend);
  return CM_OK;
}

CmResult CCmTransportUdp::SetOption(uint32_t aCommand, void* aArg) {
  // Each option below reads through aArg, so null is turned away once here.
  CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
  switch (aCommand) {
    case CM_OPT_TRANSPORT_RECV_BUFFER: {
      if (CmSetSocketBuffer(m_SocketUdp, SOCK_DGRAM, SO_RCVBUF, *static_cast<int*>(aArg)) == -1) {
        CM_ERROR_TRACE_THIS("CCmTransportUdp::SetOption, SetOption(SO_RCVBUF) failed! err=" << CmGetLastSocketError());
        return CM_ERROR_NETWORK_SOCKET_ERROR;
      }
      return CM_OK;
    }
    case CM_OPT_TRANSPORT_SEND_BUFFER: {
      if (CmSetSocketBuffer(m_SocketUdp, SOCK_DGRAM, SO_SNDBUF, *static_cast<int*>(aArg)) == -1) {
        CM_ERROR_TRACE_THIS("CCmTransportUdp::SetOption, SetOption(SO_SNDBUF) failed! err=" << CmGetLastSocketError());
        return CM_ERROR_NETWORK_SOCKET_ERROR;
      }
      return CM_OK;
    }
    case CM_OPT_TRANSPORT_TYPE_OF_SERVICE:
      return SetTos2Socket(m_SocketUdp, aArg);
    case CM_OPT_TRANSPORT_USER_DATA:
      m_UserData = *static_cast<uintptr_t*>(aArg);
      return CM_OK;
    default:
      CM_WARNING_TRACE_THIS("CCmTransportUdp::SetOption, unknow aCommand=" << aCommand << " aArg=" << aArg);
      return CM_ERROR_INVALID_ARG;
  }
}

CmResult CCmTransportUdp::GetOption(uint32_t aCommand, void* aArg) {
  CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
  switch (aCommand) {
    case CM_OPT_TRANSPORT_FIO_NREAD: {
      int pending = 0;
      // The ioctl writes an int while the caller's slot is an unsigned long; going through a local
      // fills the whole slot where the two differ in size.
      if (m_SocketUdp.Control(FIONREAD, &pending) == -1) {
        CM_WARNING_TRACE_THIS("CCmTransportUdp::GetOption, (CM_OPT_TRANSPORT_FIO_NREAD) failed! err="
                              << CmGetLastSocketError());
        return CM_ERROR_NETWORK_SOCKET_ERROR;
      }
      *static_cast<unsigned long*>(aArg) = static_cast<unsigned long>(pending);
      return CM_OK;
    }
    case CM_OPT_TRANSPORT_HANDLE:
      *static_cast<CM_HANDLE*>(aArg) = m_SocketUdp.GetHandle();
      return CM_OK;
    case CM_OPT_TRANSPORT_LOCAL_ADDR:
      if (m_SocketUdp.GetLocalAddr(*static_cast<CCmInetAddr*>(aArg)) == -1) {
        CM_WARNING_TRACE_THIS("CCmTransportUdp::GetOption, (CM_OPT_TRANSPORT_LOCAL_ADDR) failed! fd="
                              << m_SocketUdp.Fd() << " err=" << CmGetLastSocketError());
        return CM_ERROR_NETWORK_SOCKET_ERROR;
      }
      return CM_OK;
    // Answered from the stored address, so it also works on a shared socket and after closing.
    case CM_OPT_TRANSPORT_PEER_ADDR:
      *static_cast<CCmInetAddr*>(aArg) = m_AddrPeer;
      return CM_OK;
    case CM_OPT_TRANSPORT_IS_ALIVE:
      // The answer is given twice, in the caller's int and in the result, so a closed transport
      // yields 0 together with an error code.
      if (m_SocketUdp.GetHandle() == CM_INVALID_HANDLE) {
        *static_cast<int*>(aArg) = 0;
        return CM_ERROR_NOT_INITIALIZED;
      }
      *static_cast<int*>(aArg) = 1;
      return CM_OK;
    case CM_OPT_TRANSPORT_KIND:
      *static_cast<unsigned long*>(aArg) = 2;
      return CM_OK;
    case CM_OPT_TRANSPORT_RECV_BUFFER: {
      // The caller's argument must be an int, since the socket writes its answer straight into it.
      int len = sizeof(int);
      if (m_SocketUdp.GetOption(SOL_SOCKET, SO_RCVBUF, aArg, &len) == -1) {
        CM_ERROR_TRACE_THIS("CCmTransportUdp::GetOption, GetOption(SO_RCVBUF) failed! fd=" << m_SocketUdp.Fd());
        return CM_ERROR_NETWORK_SOCKET_ERROR;
      }
      return CM_OK;
    }
    case CM_OPT_TRANSPORT_SEND_BUFFER: {
      int len = sizeof(int);
      if (m_SocketUdp.GetOption(SOL_SOCKET, SO_SNDBUF, aArg, &len) == -1) {
        CM_ERROR_TRACE_THIS("CCmTransportUdp::GetOption, GetOption(SO_SNDBUF) failed! fd=" << m_SocketUdp.Fd());
        return CM_ERROR_NETWORK_SOCKET_ERROR;
      }
      return CM_OK;
    }
    case CM_OPT_TRANSPORT_USER_DATA:
      *static_cast<uintptr_t*>(aArg) = m_UserData;
      return CM_OK;
    default:
      CM_WARNING_TRACE_THIS("CCmTransportUdp::GetOption, unknow aCommand=" << aCommand << " aArg=" << aArg);
      return CM_ERROR_INVALID_ARG;
  }
}
