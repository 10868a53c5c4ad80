/*
 * Runs a network thread's event loop on epoll and lets other threads interrupt its wait through a
 * socket pair. Notify writes a wake-up as one record, which makes the read end ready; OnInput
 * takes it out and hands its handle and mask to ProcessHandleEvent. Registrations reach the kernel
 * through OnHandleBindingChanged, which keeps the epoll set in step with the handler map. A
 * binding that ends during a turn is stamped with the turn's number, so readiness collected
 * earlier for that descriptor can be dropped. Open makes the epoll set before the pair; Close
 * releases the pair first and the set last.
 */
#include "commkit/core/cm_reactor_select.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "commkit/core/cm_socket_error.h"
#include "commkit/core/kvotrace.h"

namespace {

// Carries the descriptor instead of a handler pointer, so a record still in the pair when its
// handler is deleted holds nothing dangling. Both ends are in one process, so the raw struct needs
// no byte-order conversion.
struct NotifyRecord {
  int32_t handle;
  int32_t mask;
};
static_assert(sizeof(NotifyRecord) == 8, "a notification record is 8 bytes");

int FdOf(CM_HANDLE h) { return CmFdOfHandle(h); }

// A watched handle's descriptor and its mask when it was last given to the
// kernel, carried in the readiness report itself: the dispatch sorts it
// without a look-up.
uint64_t PackWatch(int aFd, ACmEventHandler::MASK aMask) {
  // The descriptor takes the low 32 bits and the mask the high 32: fd 5 with mask 2 gives
  // 0x0000000200000005. Going through uint32_t first matters, because sign extension of a negative
  // descriptor would overwrite the mask half.
  return static_cast<uint32_t>(aFd) | (static_cast<uint64_t>(static_cast<uint32_t>(aMask)) << 32);
}
int WatchFd(uint64_t aData) { return static_cast<int>(static_cast<uint32_t>(aData)); }
ACmEventHandler::MASK WatchMask(uint64_t aData) { return static_cast<ACmEventHandler::MASK>(aData >> 32); }

// CONNECT_MASK asks for both directions, so a connecting handle is watched for EPOLLIN and
// EPOLLOUT. EPOLLERR and EPOLLHUP are not requested because epoll reports them regardless, even
// for a mask that yields 0 here.
uint32_t WatchEvents(ACmEventHandler::MASK aMask) {
  uint32_t events = 0;
  if (aMask & (ACmEventHandler::ACCEPT_MASK | ACmEventHandler::CONNECT_MASK | ACmEventHandler::READ_MASK))
    events |= EPOLLIN;
  if (aMask & (ACmEventHandler::CONNECT_MASK | ACmEventHandler::WRITE_MASK)) events |= EPOLLOUT;
  return events;
}

}  // namespace

// ------------------------------------------------------------ CCmPipe

CCmPipe::~CCmPipe() { Close(); }

CmResult CCmPipe::Open(uint32_t aBufferSize) {
  // Opening an open pipe replaces its pair; without this the two old descriptors would leak.
  Close();
  // An unnamed pair instead of a loopback listener: a listener would take
  // whichever local process connected first as the read end.
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
    CM_ERROR_TRACE_THIS("CCmPipe::Open, socketpair() failed! err=" << CmSocketErrorFromErrno(errno));
    return CM_ERROR_NOT_AVAILABLE;
  }
  // Stored before the buffer options are set, so that Close on the failure paths below releases
  // both ends.
  m_Handles[0] = CmHandleOfFd(fds[0]);
  m_Handles[1] = CmHandleOfFd(fds[1]);

  // The limit also keeps the value positive as an int: 0xFFFFFFFF would otherwise turn into -1,
  // while here it becomes 65535.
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
      // The handle is forgotten even when close() fails, since Linux has normally released the
      // number by then and a second close could hit an unrelated descriptor. Closing an already
      // closed pipe returns CM_OK.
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
    // Held just for the change of handles. The failure path below calls Close, which locks the
    // same non-recursive mutex and would deadlock if this scope were still open.
    std::lock_guard<std::mutex> lock(m_HandleMutex);
    rv = m_PipeNotify.Open(0xFFFF);
    // Set before the registration, because RegisterHandler receives only the handler and the
    // descriptor is available to it through GetHandle.
    m_nReadFd.store(FdOf(m_PipeNotify.GetReadHandle()));
  }
  if (CM_SUCCEEDED(rv)) {
    // Only the read end: a record is written in one blocking send.
    const int fd = FdOf(m_PipeNotify.GetReadHandle());
    // The present flags are read first so that setting O_NONBLOCK keeps the others. A non-blocking
    // read end lets OnInput return when nothing is there instead of stalling the whole reactor.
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
      // The handler is unbound while its descriptor is still open, so the epoll set can still
      // delete it by number. The look-up skips the removal when Open failed before registering.
      if (CM_SUCCEEDED(m_pReactor->GetRepository().Find(GetHandle(), ele)))
        m_pReactor->RemoveHandler(this, ACmEventHandler::ALL_EVENTS_MASK);
    }
    m_pReactor = nullptr;
  }
  // Waits for a Notify that is in the middle of its send. One that gets the lock afterwards finds
  // no write handle and returns CM_ERROR_NOT_INITIALIZED.
  std::lock_guard<std::mutex> lock(m_HandleMutex);
  CM_INFO_TRACE_THIS("CCmReactorNotifyPipe::Close, read_fd=" << FdOf(m_PipeNotify.GetReadHandle())
                                                             << " write_fd=" << FdOf(m_PipeNotify.GetWriteHandle()));
  m_nReadFd.store(-1);
  return m_PipeNotify.Close();
}

CmResult CCmReactorNotifyPipe::Notify(ACmEventHandler* aEh, ACmEventHandler::MASK aMask) {
  NotifyRecord rec;
  // A null handler is written as -1, which together with EVENTQUEUE_MASK asks for a turn of the
  // event queue.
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
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE could
    // end the process.
    n = ::send(FdOf(wfd), &rec, sizeof(rec), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(rec))) return CM_OK;
  CM_ERROR_TRACE_THIS("CCmReactorNotifyPipe::Notify, nSend=" << n << " fd=" << FdOf(wfd)
                                                            << " err=" << CmSocketErrorFromErrno(errno));
  return CM_ERROR_UNEXPECTED;
}

// Takes one record per call. With two records waiting (16 bytes) the first call reads 8, and the
// level-triggered wait reports the read end again in the next turn.
int CCmReactorNotifyPipe::OnInput(CM_HANDLE /*aFd*/) {
  NotifyRecord rec;
  ssize_t n;
  do {
    n = ::recv(m_nReadFd.load(), &rec, sizeof(rec), 0);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(rec))) {
    const CM_HANDLE h = CmHandleOfFd(rec.handle);
    // A record naming the pipe itself comes from StopEventLoop. It has done its work by ending the
    // wait, so it is not dispatched.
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
    // Close clears m_pReactor, so the pointer is kept here for the reopening.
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

CCmReactorSelect::~CCmReactorSelect() {
  CloseWait_i();
  CM_INFO_TRACE_THIS("CCmReactorSelect::~CCmReactorSelect");
}

CmResult CCmReactorSelect::OpenWait_i() {
  // An existing set is kept, because a fresh one would lose the handles that were added before
  // Open.
  if (m_nEpollFd >= 0) return CM_OK;
  m_nEpollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (m_nEpollFd >= 0) return CM_OK;
  CM_ERROR_TRACE_THIS("CCmReactorSelect::Open, epoll_create1() failed! err=" << CmSocketErrorFromErrno(errno));
  return CM_ERROR_UNEXPECTED;
}

void CCmReactorSelect::CloseWait_i() {
  if (m_nEpollFd >= 0) ::close(m_nEpollFd);
  m_nEpollFd = -1;
}

// Stamps the descriptor's slot with the current turn. The mark expires by itself once the loop
// moves to the next number, so nothing has to be cleared. The table grows with 64 slots to spare:
// marking fd 100 in an empty table makes 164 slots, the new ones holding 0.
void CCmReactorSelect::EndBindingInTurn_i(int fd) {
  if (fd < 0) return;
  const size_t slot = static_cast<size_t>(fd);
  if (slot >= m_RemovedInTurn.size()) m_RemovedInTurn.resize(slot + 64, 0);
  m_RemovedInTurn[slot] = m_dwTurn;
}

CmResult CCmReactorSelect::OnHandleBindingChanged(CM_HANDLE aFd, ACmEventHandler::MASK aMask, bool aNew) {
  const int fd = FdOf(aFd);
  if (aMask == ACmEventHandler::NULL_MASK) {
    EndBindingInTurn_i(fd);
    // A descriptor closed before its removal has left the set by itself.
    if (m_nEpollFd >= 0) ::epoll_ctl(m_nEpollFd, EPOLL_CTL_DEL, fd, nullptr);
    return CM_OK;
  }
  // Registered before Open: the set is made now and kept by Open.
  CmResult rv = OpenWait_i();
  if (CM_FAILED(rv)) return rv;
  epoll_event ev{};
  ev.events = WatchEvents(aMask);
  // The mask travels with the entry, so a modification also refreshes what later reports carry. A
  // report already collected keeps the mask it was taken with.
  ev.data.u64 = PackWatch(fd, aMask);
  int op = aNew ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  int r = ::epoll_ctl(m_nEpollFd, op, fd, &ev);
  // The map calls this binding new but the set still holds the descriptor, so its entry is updated
  // instead of failing the registration.
  if (r < 0 && op == EPOLL_CTL_ADD && errno == EEXIST) {
    op = EPOLL_CTL_MOD;
    r = ::epoll_ctl(m_nEpollFd, op, fd, &ev);
  } else if (r < 0 && op == EPOLL_CTL_MOD && errno == ENOENT) {
    // Closed and reopened under the same number while bound: watch the new
    // descriptor; what this turn took was the old one's.
    EndBindingInTurn_i(fd);
    op = EPOLL_CTL_ADD;
    r = ::epoll_ctl(m_nEpollFd, op, fd, &ev);
  }
  if (r == 0) return CM_OK;
  CM_ERROR_TRACE_THIS("CCmReactorSelect::OnHandleBindingChanged, epoll_ctl() failed! op="
                      << op << " fd=" << fd << " aMask=" << aMask << " err=" << CmSocketErrorFromErrno(errno));
  return CM_ERROR_UNEXPECTED;
}

// For example, in turn 7 the handler of fd 5 removes fd 9, and a new socket gets number 9 and is
// bound. Slot 9 holds 7 and the map finds a handler, so the readiness already listed for 9 is
// dropped. In turn 8 the stamp no longer matches and fd 9 is dispatched normally.
bool CCmReactorSelect::IsStale_i(CM_HANDLE aFd) const {
  const int fd = FdOf(aFd);
  const size_t slot = static_cast<size_t>(fd);
  if (fd < 0 || slot >= m_RemovedInTurn.size() || m_RemovedInTurn[slot] != m_dwTurn) return false;
  // Removed and not bound again: the dispatch reports it as it always has.
  CCmEventHandlerRepository::CElement ele;
  return CM_SUCCEEDED(m_EhRepository.Find(aFd, ele));
}

CmResult CCmReactorSelect::Open() {
  // Each step runs only if the one before succeeded. After a failure Close undoes whatever was
  // built, and the first error is what the caller gets, not the result of Close.
  CmResult rv = CCmReactorBase::Open();
  if (CM_SUCCEEDED(rv)) rv = OpenWait_i();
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
  // The reactor's own request for a queue turn becomes a flag. This saves a trip through the pair
  // and cannot block on a full pair that this same thread has to empty. Repeated requests merge
  // into one turn. Once the reactor is stopped, the request goes through the pair like any other.
  if (!aEh && aMask == ACmEventHandler::EVENTQUEUE_MASK && CmGetThreadSelfId() == m_Est.GetThreadId() &&
      !IsFlagStopped()) {
    m_bQueuePending = true;
    return CM_OK;
  }
  return m_Notify.Notify(aEh, aMask);
}

CmResult CCmReactorSelect::StopEventLoop() {
  // Both flags are set before the record is sent. The other way round, the loop could wake, see no
  // flag and go back to waiting with the wake-up already used.
  m_bStopLoop.store(1);
  SetStopFlag();
  m_Notify.Notify(&m_Notify, ACmEventHandler::NULL_MASK);
  return CM_OK;
}

CmResult CCmReactorSelect::Close() {
  // The pipe unbinds itself through the handler map and the epoll set, so it has to go while both
  // still exist.
  m_Notify.Close();
  const CmResult rv = CCmReactorBase::Close();
  // The handlers still bound went with the map; the set goes with them.
  CloseWait_i();
  return rv;
}

CmResult CCmReactorSelect::RunEventLoop() {
  CM_INFO_TRACE_THIS("CCmReactorSelect::RunEventLoop");
  std::vector<epoll_event> ready(kMaxReadyPerTurn);
  std::vector<CM_HANDLE> readable, writable, failed;
  const auto dispatch = [this](const std::vector<CM_HANDLE>& aHandles, ACmEventHandler::MASK aMask) {
    for (CM_HANDLE h : aHandles) {
      // Checked right before each call and not once per list, because any handler run earlier in
      // the turn may have removed or re-bound a later handle.
      if (!IsStale_i(h)) ProcessHandleEvent(h, aMask, 0, 0, 0);
    }
  };
  while (!m_bStopLoop.load() && !IsFlagStopped()) {
    // s_tvMax stands for no timer; if CheckExpire leaves it unchanged, the wait below has no time
    // limit.
    CCmTimeValue wait = CCmTimeValue::s_tvMax;
    if (m_pTimerQueue) m_pTimerQueue->CheckExpire(&wait);
    // A timer that has just run may have stopped the loop; this leaves before another wait begins.
    if (m_bStopLoop.load()) break;
    if (m_bQueuePending && m_EhRepository.GetHandlers().size() <= 1) {
      // Only the notify pipe is registered: no handle can starve behind the
      // queue, so the next batch needs no readiness check first.
      m_bQueuePending = false;
      ProcessHandleEvent(CM_INVALID_HANDLE, ACmEventHandler::EVENTQUEUE_MASK, 0, 1, 0);
      continue;
    }
    if (m_nEpollFd < 0) {
      CM_ERROR_TRACE_THIS("CCmReactorSelect::RunEventLoop, select() failed! nMaxFd=-1 err=" << EBADF);
      return CM_ERROR_FAILURE;
    }

    int timeoutMs = -1;
    if (m_bQueuePending) {
      timeoutMs = 0;
    } else if (wait != CCmTimeValue::s_tvMax) {
      // Widened to 64 bits, since in 32 bits the product would overflow beyond about 2147 seconds.
      // A remainder of 1500 us becomes (1500 + 999) / 1000 = 2 ms. A wait cut to the int limit
      // merely ends early and is worked out again.
      const int64_t us = int64_t{wait.GetSec()} * 1000000 + wait.GetUsec();
      const int64_t ms = us <= 0 ? 0 : (us + 999) / 1000;  // round up: never wake before the timer
      timeoutMs = ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
    }
    const int n = ::epoll_wait(m_nEpollFd, ready.data(), kMaxReadyPerTurn, timeoutMs);
    if (n < 0 && errno != EINTR) {
      CM_ERROR_TRACE_THIS("CCmReactorSelect::RunEventLoop, select() failed! nMaxFd="
                          << m_EhRepository.GetHandlers().size() << " err=" << errno);
      return CM_ERROR_FAILURE;
    }
    // Reached on a timeout or on EINTR. Going round again runs the due timers and computes a new
    // limit, so an interrupted wait does not extend a timer's delay.
    if (n <= 0) {
      if (m_bQueuePending) {
        m_bQueuePending = false;
        ProcessHandleEvent(CM_INVALID_HANDLE, ACmEventHandler::EVENTQUEUE_MASK, 0, 1, 0);
      }
      continue;
    }

    readable.clear();
    writable.clear();
    failed.clear();
    for (int i = 0; i < n; ++i) {
      const uint32_t re = ready[i].events;
      const CM_HANDLE h = CmHandleOfFd(WatchFd(ready[i].data.u64));
      // A pending socket error always shows as EPOLLERR, so a connecting
      // handle needs no SO_ERROR query of its own.
      if ((WatchMask(ready[i].data.u64) & ACmEventHandler::CONNECT_MASK) && (re & (EPOLLERR | EPOLLHUP))) {
        failed.push_back(h);
        continue;
      }
      // On a handle that is not connecting, a hang-up or error counts as readable, so its handler
      // meets the condition when it reads. A handle with both EPOLLIN and EPOLLOUT goes into both
      // lists and is dispatched twice.
      if (re & (EPOLLIN | EPOLLHUP | EPOLLERR)) readable.push_back(h);
      if (re & EPOLLOUT) writable.push_back(h);
    }
    // Removals before this point belong to earlier turns (0 is no turn).
    if (++m_dwTurn == 0) m_dwTurn = 1;
    dispatch(readable, ACmEventHandler::ACCEPT_MASK | ACmEventHandler::CONNECT_MASK | ACmEventHandler::READ_MASK);
    dispatch(writable, ACmEventHandler::CONNECT_MASK | ACmEventHandler::WRITE_MASK);
    dispatch(failed, ACmEventHandler::CLOSE_MASK);
    // The queue's next batch comes after the ready handles, so a long queue cannot keep sockets
    // waiting for more than one batch.
    if (m_bQueuePending) {
      m_bQueuePending = false;
      ProcessHandleEvent(CM_INVALID_HANDLE, ACmEventHandler::EVENTQUEUE_MASK, 0, 1, 0);
    }
  }
  CM_INFO_TRACE_THIS("CCmReactorSelect::exit RunEventLoop");
  return CM_OK;
}
