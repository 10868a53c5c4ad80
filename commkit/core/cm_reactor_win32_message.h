// The main thread's reactor. The main thread belongs to the host and runs
// the host's message loop, so this reactor never blocks: it owns a hidden
// window (platform::window) on the main thread; posted events arrive as a
// notification message, and a 30 ms window timer runs the due timers and
// re-notifies a queue left without a notification for more than 500 ms.
// The main thread owns no sockets: registering a handle is refused (10006).
#ifndef COMMKIT_CORE_CM_REACTOR_WIN32_MESSAGE_H_
#define COMMKIT_CORE_CM_REACTOR_WIN32_MESSAGE_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "commkit/core/cm_reactor_base.h"

class CM_EXPORT CCmReactorWin32Message : public CCmReactorBase {
 public:
  static constexpr uint32_t WM_WIN32_SOCKET_NOTIFY = 1024 + 34;  // 1058
  static constexpr uint32_t kTimerPeriodMs = 30;

  CCmReactorWin32Message();
  ~CCmReactorWin32Message() override;

  // On the main thread: class (once per process), window, 30 ms timer.
  CmResult Open() override;
  // Posts the notification message; 0, or 10006 when posting fails.
  CmResult NotifyHandler(ACmEventHandler* aEh, ACmEventHandler::MASK aMask) override;
  // A plain message loop for a thread without one of its own.
  CmResult RunEventLoop() override;
  CmResult StopEventLoop() override;
  CmResult Close() override;

  void OnHandleRemoved(CM_HANDLE aFd) override;
  int OnHandleRegister(CM_HANDLE aFd, ACmEventHandler::MASK aMask, ACmEventHandler* aEh) override;

  // Every timer tick: re-notifies a queue left waiting more than 500 ms.
  void CheckEventQueStatus();

  uintptr_t GetWindow() const { return m_hwndNotify; }
  uint32_t GetIdleTime() const { return m_dwEventQueIdleTime; }

  // The process-wide window class: registered by the first Open, removed by
  // the thread manager at shut-down. Empty while not registered.
  static std::string GetRegisteredClassName();
  static bool UnregisterWindowClass();

  // Test support: makes NotifyHandler fail as a failed post would.
  void SetFailNotifyForTesting(bool aFail) { m_bFailNotifyForTesting.store(aFail); }

 private:
  static intptr_t Win32SocketWndProc(uintptr_t aWindow, uint32_t aMessage, uintptr_t aWParam, intptr_t aLParam);
  void DestroyWindow_i();

  uintptr_t m_hwndNotify = 0;
  uintptr_t m_dwTimerId = 0;
  uint32_t m_dwEventQueIdleTime = 0;  // main thread only
  std::atomic<bool> m_bFailNotifyForTesting{false};
};

#endif  // COMMKIT_CORE_CM_REACTOR_WIN32_MESSAGE_H_
