#include "commkit/core/cm_reactor_select.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "commkit/core/cm_socket_error.h"
#include "commkit/core/kvotrace.h"

namespace {

struct NotifyRecord {
  int32_t handle;
  int32_t mask;
};
static_assert(sizeof(NotifyRecord) == 8, "a notification record is 8 bytes");

int FdOf(CM_HANDLE h) { return CmFdOfHandle(h); }

}  // namespace

// ------------------------------------------------------------ CCmPipe

CCmPipe::~CCmPipe() { Close(); }

CmResult CCmPipe::Open(uint32_t aBufferSize) {
  Close();
  // An unnamed pair instead of a loopback listener: a listener would take
  // whichever local process connected first as the read end.
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
    CM_ERROR_TRACE_THIS("CCmPipe::Open, socketpair() failed! err=" << CmSocketErrorFromErrno(errno));
    return CM_ERROR_NOT_AVAILABLE;
  }
  m_Handles[0] = CmHandleOfFd(fds[0]);
  m_Handles[1] = CmHandleOfFd(fds[1]);

  const int size = static_cast<int>(aBufferSize < 0xFFFF ? aBufferSize : 0xFFFF);
  if (::setsockopt(FdOf(m_Handles[0]), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) < 0) {
    CM_ERROR_TRACE_THIS("CCmPipe::Open, setsockopt(0) failde! err=" << errno);
    Close();
    return CM_ERROR_NOT_AVAILABLE;
  }
  if (::setsockopt(FdOf(m_Handles[1]), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) < 0) {
    CM_ERROR_TRACE_THIS("CCmPipe::Open, setsockopt(1) failde! err=" << errno);
    Close();
    return CM_ERROR_NOT_AVAILABLE;
  }
  return CM_OK;
}

CmResult CCmPipe::Close() {
  CmResult rv = CM_OK;
  for (CM_HANDLE& h : m_Handles) {
    if (h != CM_INVALID_HANDLE) {
      if (::close(FdOf(h)) < 0) rv = 20001;
      h = CM_INVALID_HANDLE;
    }
  }
  return rv;
}

// ------------------------------------------------------------ notify pipe

std::atomic<uint32_t> CCmReactorNotifyPipe::s_dwReceiveFailures{0};

CCmReactorNotifyPipe::~CCmReactorNotifyPipe() { Close(); }

CmResult CCmReactorNotifyPipe::Open(CCmReactorBase* aReactor) {
  CM_ASSERTE_RETURN(aReactor, CM_ERROR_INVALID_ARG);
  m_pReactor = aReactor;
  CmResult rv;
  {
    std::lock_guard<std::mutex> lock(m_HandleMutex);
    rv = m_PipeNotify.Open(0xFFFF);
    m_nReadFd.store(FdOf(m_PipeNotify.GetReadHandle()));
  }
  if (CM_SUCCEEDED(rv)) {
    // Only the read end: a record is written in one blocking send.
    const int fd = FdOf(m_PipeNotify.GetReadHandle());
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      CM_ERROR_TRACE_THIS("CCmReactorNotifyPipe::Open, Enable(NON_BLOCK) failed! err=" << CmSocketErrorFromErrno(errno));
      rv = 20001;
    }
  }
  if (CM_SUCCEEDED(rv)) {
    rv = m_pReactor->RegisterHandler(this, ACmEventHandler::READ_MASK);
    if (rv == CM_ERROR_FOUND) rv = CM_OK;
  }
  if (CM_SUCCEEDED(rv)) {
    CM_INFO_TRACE_THIS("CCmReactorNotifyPipe::Open, read_fd=" << m_nReadFd.load());
    return CM_OK;
  }
  Close();
  return rv;
}

CmResult CCmReactorNotifyPipe::Close() {
  if (m_pReactor) {
    if (m_nReadFd.load() >= 0) {
      CCmEventHandlerRepository::CElement ele;
      if (CM_SUCCEEDED(m_pReactor->GetRepository().Find(GetHandle(), ele)))
        m_pReactor->RemoveHandler(this, ACmEventHandler::ALL_EVENTS_MASK);
    }
    m_pReactor = nullptr;
  }
  std::lock_guard<std::mutex> lock(m_HandleMutex);
  CM_INFO_TRACE_THIS("CCmReactorNotifyPipe::Close, read_fd=" << FdOf(m_PipeNotify.GetReadHandle())
                                                             << " write_fd=" << FdOf(m_PipeNotify.GetWriteHandle()));
  m_nReadFd.store(-1);
  return m_PipeNotify.Close();
}

CmResult CCmReactorNotifyPipe::Notify(ACmEventHandler* aEh, ACmEventHandler::MASK aMask) {
  NotifyRecord rec;
  rec.handle = aEh ? FdOf(aEh->GetHandle()) : -1;
  rec.mask = aMask;
  std::lock_guard<std::mutex> lock(m_HandleMutex);
  const CM_HANDLE wfd = m_PipeNotify.GetWriteHandle();
  if (wfd == CM_INVALID_HANDLE) {
    CM_WARNING_TRACE_THIS("CCmReactorNotifyPipe::Notify, WriteHandle INVALID.");
    return CM_ERROR_NOT_INITIALIZED;
  }
  ssize_t n;
  do {
    n = ::send(FdOf(wfd), &rec, sizeof(rec), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(rec))) return CM_OK;
  CM_ERROR_TRACE_THIS("CCmReactorNotifyPipe::Notify, nSend=" << n << " fd=" << FdOf(wfd)
                                                            << " err=" << CmSocketErrorFromErrno(errno));
  return CM_ERROR_UNEXPECTED;
}

int CCmReactorNotifyPipe::OnInput(CM_HANDLE /*aFd*/) {
  NotifyRecord rec;
  ssize_t n;
  do {
    n = ::recv(m_nReadFd.load(), &rec, sizeof(rec), 0);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(rec))) {
    const CM_HANDLE h = CmHandleOfFd(rec.handle);
    if (h != GetHandle() && m_pReactor) m_pReactor->ProcessHandleEvent(h, rec.mask, 0, 1, 0);
    return 0;
  }
  const int err = n < 0 ? CmSocketErrorFromErrno(errno) : 0;
  if (n < 0 && err == CM_WSAEWOULDBLOCK) return 0;  // nothing there after all
  const uint32_t count = s_dwReceiveFailures.fetch_add(1) + 1;
  if (n <= 0) {
    // A failed read (or the peer end gone) leaves the pipe useless: rebuild
    // it every time, trace the first and every 30000th failure.
    if (count % 30000 == 1) {
      CM_ERROR_TRACE_THIS("CCmReactorNotifyPipe::OnInput, nRecv=" << -1 << " fd=" << m_nReadFd.load()
                                                                  << " err=" << err << " error_count=" << count);
    }
    CCmReactorBase* reactor = m_pReactor;
    Close();
    if (reactor && CM_SUCCEEDED(Open(reactor)) && reactor->GetPendingEventsCount() > 0) {
      // A wake-up may have gone into the old pair: wake the queue again.
      Notify(nullptr, ACmEventHandler::EVENTQUEUE_MASK);
    }
  }
  return 0;
}

// ------------------------------------------------------------ select reactor

CCmReactorSelect::CCmReactorSelect() : CCmReactorBase(1) {}

CCmReactorSelect::~CCmReactorSelect() { CM_INFO_TRACE_THIS("CCmReactorSelect::~CCmReactorSelect"); }

CmResult CCmReactorSelect::Open() {
  CmResult rv = CCmReactorBase::Open();
  if (CM_SUCCEEDED(rv)) rv = m_Notify.Open(this);
  if (CM_SUCCEEDED(rv)) {
    m_bStopLoop.store(0);
    SetStartFlag();
    CM_INFO_TRACE_THIS("CCmReactorSelect::Open()");
    return CM_OK;
  }
  Close();
  CM_ERROR_TRACE_THIS("CCmReactorSelect::Open, failed! rv=" << rv);
  return rv;
}

CmResult CCmReactorSelect::NotifyHandler(ACmEventHandler* aEh, ACmEventHandler::MASK aMask) {
  if (!aEh && aMask == ACmEventHandler::EVENTQUEUE_MASK && CmGetThreadSelfId() == m_Est.GetThreadId() &&
      !IsFlagStopped()) {
    m_bQueuePending = true;
    return CM_OK;
  }
  return m_Notify.Notify(aEh, aMask);
}

CmResult CCmReactorSelect::StopEventLoop() {
  m_bStopLoop.store(1);
  SetStopFlag();
  m_Notify.Notify(&m_Notify, ACmEventHandler::NULL_MASK);
  return CM_OK;
}

CmResult CCmReactorSelect::Close() {
  m_Notify.Close();
  return CCmReactorBase::Close();
}

CmResult CCmReactorSelect::RunEventLoop() {
  CM_INFO_TRACE_THIS("CCmReactorSelect::RunEventLoop");
  std::vector<pollfd> fds;
  std::vector<ACmEventHandler::MASK> masks;
  std::vector<CM_HANDLE> readable, writable, failed;
  while (!m_bStopLoop.load() && !IsFlagStopped()) {
    CCmTimeValue wait = CCmTimeValue::s_tvMax;
    if (m_pTimerQueue) m_pTimerQueue->CheckExpire(&wait);
    if (m_bStopLoop.load()) break;
    if (m_bQueuePending && m_EhRepository.GetHandlers().size() <= 1) {
      // Only the notify pipe is registered: no handle can starve behind the
      // queue, so the next batch needs no readiness check first.
      m_bQueuePending = false;
      ProcessHandleEvent(CM_INVALID_HANDLE, ACmEventHandler::EVENTQUEUE_MASK, 0, 1, 0);
      continue;
    }

    fds.clear();
    masks.clear();
    for (const auto& [handle, ele] : m_EhRepository.GetHandlers()) {
      if (!ele.m_pEh) {
        CM_ERROR_TRACE("FdSet_s ERROR, aEleGet.m_pEh == NULL");
        continue;
      }
      const int fd = FdOf(ele.m_pEh->GetHandle());
      if (fd < 0) {
        CM_ERROR_TRACE("FdSet_s ERROR, get socket handle error");
        continue;
      }
      pollfd p{fd, 0, 0};
      if (ele.m_Mask & (ACmEventHandler::ACCEPT_MASK | ACmEventHandler::CONNECT_MASK | ACmEventHandler::READ_MASK))
        p.events |= POLLIN;
      if (ele.m_Mask & (ACmEventHandler::CONNECT_MASK | ACmEventHandler::WRITE_MASK)) p.events |= POLLOUT;
      fds.push_back(p);
      masks.push_back(ele.m_Mask);
    }

    int timeoutMs = -1;
    if (m_bQueuePending) {
      timeoutMs = 0;
    } else if (wait != CCmTimeValue::s_tvMax) {
      const int64_t us = int64_t{wait.GetSec()} * 1000000 + wait.GetUsec();
      const int64_t ms = us <= 0 ? 0 : (us + 999) / 1000;  // round up: never wake before the timer
      timeoutMs = ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
    }
    const int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n <= 0 && m_bQueuePending) {
      if (n < 0 && errno != EINTR) {
        CM_ERROR_TRACE_THIS("CCmReactorSelect::RunEventLoop, select() failed! nMaxFd=" << fds.size()
                                                                                      << " err=" << errno);
        return CM_ERROR_FAILURE;
      }
      m_bQueuePending = false;
      ProcessHandleEvent(CM_INVALID_HANDLE, ACmEventHandler::EVENTQUEUE_MASK, 0, 1, 0);
      continue;
    }
    if (n == 0) continue;
    if (n < 0) {
      if (errno == EINTR) continue;
      CM_ERROR_TRACE_THIS("CCmReactorSelect::RunEventLoop, select() failed! nMaxFd=" << fds.size()
                                                                                    << " err=" << errno);
      return CM_ERROR_FAILURE;
    }

    readable.clear();
    writable.clear();
    failed.clear();
    for (size_t i = 0; i < fds.size(); ++i) {
      const short re = fds[i].revents;
      if (!re) continue;
      const CM_HANDLE h = CmHandleOfFd(fds[i].fd);
      // A pending socket error always shows as POLLERR, so a connecting
      // handle needs no SO_ERROR query of its own.
      if ((masks[i] & ACmEventHandler::CONNECT_MASK) && (re & (POLLERR | POLLHUP | POLLNVAL))) {
        failed.push_back(h);
        continue;
      }
      if (re & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) readable.push_back(h);
      if (re & POLLOUT) writable.push_back(h);
    }
    for (CM_HANDLE h : readable) {
      ProcessHandleEvent(h, ACmEventHandler::ACCEPT_MASK | ACmEventHandler::CONNECT_MASK | ACmEventHandler::READ_MASK,
                         0, 0, 0);
    }
    for (CM_HANDLE h : writable) {
      ProcessHandleEvent(h, ACmEventHandler::CONNECT_MASK | ACmEventHandler::WRITE_MASK, 0, 0, 0);
    }
    for (CM_HANDLE h : failed) ProcessHandleEvent(h, ACmEventHandler::CLOSE_MASK, 0, 0, 0);
    if (m_bQueuePending) {
      m_bQueuePending = false;
      ProcessHandleEvent(CM_INVALID_HANDLE, ACmEventHandler::EVENTQUEUE_MASK, 0, 1, 0);
    }
  }
  CM_INFO_TRACE_THIS("CCmReactorSelect::exit RunEventLoop");
  return CM_OK;
}
