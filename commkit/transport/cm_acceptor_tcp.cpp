/*
 * Listens on a TCP socket from the network thread and hands each accepted connection to the sink
 * as a new transport. StartListen opens, binds and listens, then registers with the listening
 * reactor, which calls OnInput when a client waits; the new transport is given the transport
 * reactor. When descriptors run out, the listener leaves the reactor and a timer brings it back,
 * so teardown has to know which of the two holds it. StopListen undoes either state and may be
 * followed by another StartListen.
 */
#include "commkit/transport/cm_acceptor_tcp.h"

#include <sys/socket.h>

#include <cerrno>
#include <new>

#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_transport_tcp.h"

CCmAcceptorTcp::CCmAcceptorTcp() = default;

CCmAcceptorTcp::~CCmAcceptorTcp() {
  if (m_Socket.GetHandle() != CM_INVALID_HANDLE) {
    Unwatch_i();
    m_Socket.Close(0);
  }
  m_pSink = nullptr;
  m_nAcceptCount = 0;
}

CmResult CCmAcceptorTcp::StartListen(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrListen,
                                     int aTraceInterval) {
  CM_ASSERTE_RETURN(m_Socket.GetHandle() == CM_INVALID_HANDLE, CM_ERROR_ALREADY_INITIALIZED);
  CM_ASSERTE_RETURN(aSink, CM_ERROR_INVALID_ARG);
  CM_ASSERTE_RETURN(aAddrListen.IsResolved(), CM_ERROR_INVALID_ARG);
  CM_ASSERTE_RETURN(aAddrListen.GetType() == CM_AF_INET || aAddrListen.GetType() == CM_AF_INET6,
                    CM_ERROR_INVALID_ARG);
  // Without a network thread there is no reactor to listen on.
  CM_ASSERTE_RETURN(m_pReactorListen, CM_ERROR_NOT_INITIALIZED);

  // From here on a failure goes through StopListen, which closes the socket and clears the sink,
  // so the listener can be started again.
  m_pSink = aSink;
  m_nTraceInterval = aTraceInterval;
  m_nAcceptCount = 0;
  m_AddrListen = aAddrListen;

  if (m_Socket.Open(1, aAddrListen.GetType()) == -1) {
    CM_ERROR_TRACE_THIS("CCmAcceptorTcp::StartListen, Open() failed! addr="
                        << aAddrListen.GetIpDisplayName() << " port=" << aAddrListen.GetPort()
                        << " err=" << CmGetLastSocketError());
    StopListen(CM_ERROR_NETWORK_SOCKET_ERROR);
    return CM_ERROR_NETWORK_SOCKET_ERROR;
  }
  if (::bind(m_Socket.Fd(), aAddrListen.GetPtr(), aAddrListen.GetSize()) == -1) {
    // errno is stored first, before the trace or StopListen can overwrite it.
    CmSetLastSocketError(CmSocketErrorFromErrno(errno));
    CM_ERROR_TRACE_THIS("CCmAcceptorTcp::StartListen, bind() failed! addr="
                        << aAddrListen.GetIpDisplayName() << " port=" << aAddrListen.GetPort()
                        << " err=" << CmGetLastSocketError());
    StopListen(CM_ERROR_NETWORK_SOCKET_ERROR);
    return CM_ERROR_NETWORK_SOCKET_ERROR;
  }
  // Accepted connections inherit the listener's buffers: set only when the
  // user asked, so that they stay the kernel's (autotuned) otherwise.
  if (m_dwSndBuffLen) CmSetSocketBuffer(m_Socket, SOCK_STREAM, SO_SNDBUF, static_cast<int>(m_dwSndBuffLen));
  // TCP settles its window scale during the handshake, so a receive size has to be set before
  // listen to count fully for accepted connections.
  if (m_dwRcvBuffLen) CmSetSocketBuffer(m_Socket, SOCK_STREAM, SO_RCVBUF, static_cast<int>(m_dwRcvBuffLen));
  if (::listen(m_Socket.Fd(), LISTEN_BACKLOG) == -1) {
    CmSetLastSocketError(CmSocketErrorFromErrno(errno));
    CM_ERROR_TRACE_THIS("CCmAcceptorTcp::StartListen, tp_listen() failed! err=" << CmGetLastSocketError());
    StopListen(CM_ERROR_NETWORK_SOCKET_ERROR);
    return CM_ERROR_NETWORK_SOCKET_ERROR;
  }
  if (m_Socket.Enable(CCmIPCBase::NON_BLOCK) == -1) {
    CM_ERROR_TRACE_THIS("CCmAcceptorTcp::StartListen, Enable(NON_BLOCK) failed! err=" << CmGetLastSocketError());
    StopListen(CM_ERROR_NETWORK_SOCKET_ERROR);
    return CM_ERROR_NETWORK_SOCKET_ERROR;
  }
  // Registered last, so OnInput cannot run before the socket is listening and non-blocking.
  const CmResult rv = m_pReactorListen->RegisterHandler(this, ACCEPT_MASK);
  if (rv != CM_OK) {
    StopListen(rv);
    return rv;
  }
  CM_INFO_TRACE_THIS("CCmAcceptorTcp::StartListen, addr="
                     << aAddrListen.GetIpDisplayName() << " port=" << aAddrListen.GetPort()
                     << " aSink=" << static_cast<void*>(aSink) << " fd=" << m_Socket.GetHandle()
                     << " Trace interval = " << aTraceInterval);
  return CM_OK;
}

void CCmAcceptorTcp::Unwatch_i() {
  // While paused the handler is already off the reactor and only the timer has to be cancelled;
  // otherwise the reactor lets go of it. Callers do this before closing the socket, while the
  // handle is still valid.
  if (m_bAcceptPaused) {
    m_AcceptPause.Cancel();
    m_bAcceptPaused = false;
  } else if (m_pReactorListen) {
    m_pReactorListen->RemoveHandler(this, ALL_EVENTS_MASK);
  }
}

CmResult CCmAcceptorTcp::StopListen(CmResult aReason) {
  if (m_Socket.GetHandle() != CM_INVALID_HANDLE) {
    Unwatch_i();
    m_Socket.Close(aReason);
  }
  m_pSink = nullptr;
  m_nAcceptCount = 0;
  return CM_OK;
}

long CCmAcceptorTcp::Connect(const CCmInetAddr&) { return CM_ERROR_NOT_IMPLEMENTED; }

int CCmAcceptorTcp::OnInput(CM_HANDLE) {
  // Made before the accept: if memory is short, the client stays in the backlog rather than being
  // accepted and dropped.
  auto* transport = new (std::nothrow) CCmTransportTcp(m_pReactorTransport);
  if (!transport) return 0;
  // Held for the indication: a transport the sink neither opens nor
  // references goes away when this reference does.
  transport->AddReference();

  sockaddr_storage ss{};
  socklen_t len = 128;
  // Close-on-exec like every other socket of the library: a child process
  // the client starts must not hold the connection open. Non-blocking from
  // the accept on, without a system call of its own.
  const int fd = ::accept4(m_Socket.Fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd == -1) {
    const int sysErr = errno;
    const int err = CmSocketErrorFromErrno(sysErr);
    CmSetLastSocketError(err);
    // Out of descriptors, for the process or the whole system. The client stays in the backlog and
    // the socket stays readable, so without a pause the reactor would call back again and again to
    // no effect.
    if (sysErr == EMFILE || sysErr == ENFILE) {
      CM_ERROR_TRACE_THIS("CCmAcceptorTcp::OnInput, accept() failed! err="
                          << err << " out of descriptors, accepting again in " << kAcceptPauseMs << " ms");
      PauseAccept_i();
    } else if (err != CM_WSAEWOULDBLOCK) {
      // Would block: the client went away between readiness and accept.
      CM_ERROR_TRACE_THIS("CCmAcceptorTcp::OnInput, accept() failed! err=" << err);
    }
    transport->ReleaseReference();
    return 0;
  }
  CCmInetAddr peer;
  // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6 on Linux.
  peer.SetIpAddrPortBySock(&ss, ss.ss_family == AF_INET ? 16 : 28);
  transport->GetPeer().SetHandle(CCmSocketBase::HandleOf(fd));
  uintptr_t mark = 2;
  transport->SetOption(CM_OPT_TRANSPORT_USER_DATA, &mark);
  // CountAccept comes first so that the count advances even when the trace level suppresses the
  // output.
  if (CountAccept() && CmTraceWouldWrite(CM_TRACE_LEVEL_INFO)) {
    // The buffer lengths are read for the trace only.
    uint32_t sndLen = 0, rcvLen = 0;
    transport->GetOption(CM_OPT_TRANSPORT_SEND_BUFFER, &sndLen);
    transport->GetOption(CM_OPT_TRANSPORT_RECV_BUFFER, &rcvLen);
    CM_INFO_TRACE_THIS("CCmAcceptorTcp::OnInput, addr="
                       << peer.GetIpDisplayName() << " port=" << peer.GetPort() << " sockNew=" << fd
                       << " pTrans=" << static_cast<void*>(transport) << " Send buffer len = " << sndLen
                       << " Receive buffer len = " << rcvLen << " Accept Count = " << m_nAcceptCount
                       << " sink = " << static_cast<void*>(m_pSink));
  }
  if (m_pSink) m_pSink->OnConnectIndication(CM_OK, transport, this);
  // A sink that opened the transport without a reference of its own keeps
  // using it: leave it this reference rather than delete it under the sink.
  if (transport->GetSink() && transport->GetReference() == 1) return 0;
  // With one reference of the sink's own the count goes from 2 to 1 and the transport lives on; if
  // the sink took none and did not open it, 1 goes to 0 and the transport is gone.
  transport->ReleaseReference();
  return 0;
}

void CCmAcceptorTcp::PauseAccept_i() {
  if (m_bAcceptPaused || !m_pReactorListen) return;
  // The timer is armed before the handler is removed: if it cannot be scheduled, the listener
  // stays registered instead of never accepting again. The delay is given in microseconds, so 100
  // ms would be 100000.
  if (m_AcceptPause.Schedule(this, CCmTimeValue(0, kAcceptPauseMs * 1000), 1) != CM_OK) return;
  m_bAcceptPaused = true;
  m_pReactorListen->RemoveHandler(this, ALL_EVENTS_MASK);
}

void CCmAcceptorTcp::OnTimer(CCmTimerWrapperID*) {
  if (!m_bAcceptPaused) return;
  // Cleared before registering, so a later Unwatch_i goes to the reactor and not to the spent
  // timer.
  m_bAcceptPaused = false;
  if (m_Socket.GetHandle() == CM_INVALID_HANDLE || !m_pReactorListen) return;
  const CmResult rv = m_pReactorListen->RegisterHandler(this, ACCEPT_MASK);
  if (rv != CM_OK) CM_ERROR_TRACE_THIS("CCmAcceptorTcp::OnTimer, RegisterHandler(ACCEPT_MASK) failed! rv=" << rv);
}

int CCmAcceptorTcp::OnClose(CM_HANDLE aFd, MASK aMask) {
  CM_ERROR_TRACE_THIS("CCmAcceptorTcp::OnClose, it's impossible! aFd=" << aFd << " aMask=" << aMask);
  return 0;
}
