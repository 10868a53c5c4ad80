// The network thread's reactor: one loop waits with epoll on every
// registered handle and on the read end of a wake-up socket pair, with the
// time until the next timer as the limit. Other threads wake it by writing
// an 8-byte record (handle, mask) into the pair.
//
// The kernel keeps the set of watched handles: a registration adds its
// handle, a change of mask modifies it and a removal deletes it as they
// happen, so a turn costs what is ready, not what is registered. Readiness
// is level-triggered, as a poll of every handle would report it.
//
// A turn: run the due timers, wait, then dispatch every readable handle
// (mask 0x7), every writable one (0xa) and every failed one (CLOSE_MASK), in
// that order, one dispatch per readiness. A handle waiting on a connect whose
// socket reports an error (EPOLLERR/EPOLLHUP) is dispatched as failed: a
// refused non-blocking connect shows up as readable and writable, not as an
// exceptional condition. EINTR is retried. When events are left after a
// batch of five, the next turn checks the handles without waiting and then
// takes the next batch. A turn reports at most kMaxReadyPerTurn handles; the
// others stay ready and come first in the next turn.
#ifndef COMMKIT_CORE_CM_REACTOR_SELECT_H_
#define COMMKIT_CORE_CM_REACTOR_SELECT_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "commkit/core/cm_reactor_base.h"

// A connected pair of stream sockets of the process's own: an unnamed
// Unix-domain pair, which no other process can connect to, so that nobody
// else can write records into a reactor's wake-up pair or read its
// wake-ups. Both handles are closed on exec.
class CM_EXPORT CCmPipe {
 public:
  CCmPipe() = default;
  ~CCmPipe();
  CCmPipe(const CCmPipe&) = delete;
  CCmPipe& operator=(const CCmPipe&) = delete;

  // Builds the pair with both buffers of min(aBufferSize, 65535) bytes;
  // 0 or 10009.
  CmResult Open(uint32_t aBufferSize);
  // 20001 when a close failed, else 0.
  CmResult Close();
  CM_HANDLE GetReadHandle() const { return m_Handles[0]; }
  CM_HANDLE GetWriteHandle() const { return m_Handles[1]; }

 private:
  CM_HANDLE m_Handles[2] = {CM_INVALID_HANDLE, CM_INVALID_HANDLE};
};

class CCmReactorBase;

class CM_EXPORT CCmReactorNotifyPipe : public ACmEventHandler {
 public:
  CCmReactorNotifyPipe() = default;
  ~CCmReactorNotifyPipe() override;

  CmResult Open(CCmReactorBase* aReactor);
  CmResult Close();
  // Writes one record; 0, 10002 without a pair, 10006 when the write failed.
  CmResult Notify(ACmEventHandler* aEh, ACmEventHandler::MASK aMask);

  CM_HANDLE GetHandle() const override { return CmHandleOfFd(m_nReadFd.load()); }
  int OnInput(CM_HANDLE aFd) override;

  // Failed or short reads of all notify pipes.
  static uint32_t GetReceiveFailures() { return s_dwReceiveFailures.load(); }

 private:
  // Notify runs on any thread while the reactor's thread may rebuild or
  // close the pair: the handles change only under m_HandleMutex, and a
  // record is written under it, so it never reaches a closed (or reused)
  // descriptor.
  std::mutex m_HandleMutex;
  CCmPipe m_PipeNotify;  // handles guarded by m_HandleMutex
  std::atomic<int> m_nReadFd{-1};
  CCmReactorBase* m_pReactor = nullptr;  // the reactor's thread only
  static std::atomic<uint32_t> s_dwReceiveFailures;
};

class CM_EXPORT CCmReactorSelect : public CCmReactorBase {
 public:
  CCmReactorSelect();
  ~CCmReactorSelect() override;

  CmResult Open() override;
  CmResult NotifyHandler(ACmEventHandler* aEh, ACmEventHandler::MASK aMask) override;
  // The loop; 0 when stopped, 10001 when the wait fails.
  CmResult RunEventLoop() override;
  // From any thread: sets the stop flag and wakes the loop.
  CmResult StopEventLoop() override;
  CmResult Close() override;

  void OnHandleRemoved(CM_HANDLE) override {}
  int OnHandleRegister(CM_HANDLE, ACmEventHandler::MASK, ACmEventHandler*) override { return 0; }

  // Keeps the kernel's watch set in step with the handler map.
  CmResult OnHandleBindingChanged(CM_HANDLE aFd, ACmEventHandler::MASK aMask, bool aNew) override;

  // Test support: the notify pipe's read handle.
  CM_HANDLE GetNotifyReadHandle() const { return m_Notify.GetHandle(); }

  static constexpr int kMaxReadyPerTurn = 4096;

 private:
  // 0, or 10006 when the epoll instance cannot be made.
  CmResult OpenWait_i();
  void CloseWait_i();
  // A readiness taken by the wait for a handle that was removed since, or
  // whose number now names another descriptor (closed and reopened, and
  // bound again without a removal, to a new handler or the same): it
  // belongs to the old descriptor and is dropped; level-triggered, a real
  // one comes again. A change of mask on the same descriptor keeps it (a
  // handler that registers again in every read would never be told it can
  // write).
  bool IsStale_i(CM_HANDLE aFd) const;
  // Marks the binding of fd as ended in this turn.
  void EndBindingInTurn_i(int fd);

  CCmReactorNotifyPipe m_Notify;
  // The epoll instance; by descriptor, the number of the turn that last
  // removed or re-bound it (m_dwTurn counts the turns). The reactor's
  // thread only.
  int m_nEpollFd = -1;
  uint32_t m_dwTurn = 0;
  std::vector<uint32_t> m_RemovedInTurn;
  std::atomic<int> m_bStopLoop{0};
  // A queue turn asked for by the reactor's own thread (events left after a
  // batch of five): taken after the next readiness check, without a record
  // through the pipe. The reactor's thread only.
  bool m_bQueuePending = false;
};

#endif  // COMMKIT_CORE_CM_REACTOR_SELECT_H_
