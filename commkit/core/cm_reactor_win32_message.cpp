/*
 * Drives a reactor from window messages, so it works inside a message loop that it does not own.
 * Open creates a message-only window whose user data points back to the reactor. NotifyHandler
 * posts the handle and mask to that window, and the window procedure unpacks them, calls
 * ProcessHandleEvent and then runs the due timers. The window's timer does the same for timers on
 * a quiet queue and lets CheckEventQueStatus repeat a missing notification. All reactors of the
 * process share one window class, whose name is guarded by a mutex.
 */
#include "commkit/core/cm_reactor_win32_message.h"

#include <mutex>

#include "commkit/core/kvotrace.h"
#include "platform/window.h"

namespace pw = platform::window;

namespace {

std::mutex g_class_mutex;
std::string g_class_name;  // guarded by g_class_mutex

}  // namespace

CCmReactorWin32Message::CCmReactorWin32Message() : CCmReactorBase(0) {}

// The window goes first because its user data points to this object; no timer or notification
// message may reach the reactor while the base closes.
CCmReactorWin32Message::~CCmReactorWin32Message() {
  DestroyWindow_i();
  CCmReactorBase::Close();
}

std::string CCmReactorWin32Message::GetRegisteredClassName() {
  std::lock_guard<std::mutex> lock(g_class_mutex);
  return g_class_name;
}

bool CCmReactorWin32Message::UnregisterWindowClass() {
  std::lock_guard<std::mutex> lock(g_class_mutex);
  if (g_class_name.empty()) return true;
  const bool ok = pw::unregister_class(g_class_name);
  // Forgotten even when unregistering failed, so the next Open registers a class again instead of
  // relying on this one.
  g_class_name.clear();
  return ok;
}

void CCmReactorWin32Message::DestroyWindow_i() {
  if (m_hwndNotify) {
    pw::destroy_window(m_hwndNotify);  // ends its timer too
    // Zeroing the handle makes a repeated call harmless, as when the destructor follows Close. It
    // also makes later NotifyHandler calls fail instead of posting to a destroyed window.
    m_hwndNotify = 0;
  }
}

CmResult CCmReactorWin32Message::Open() {
  CM_INFO_TRACE_THIS("CCmReactorWin32Message::Open() Handle = " << static_cast<const void*>(&g_class_name));
  CM_ASSERTE_RETURN(!m_hwndNotify, CM_ERROR_ALREADY_INITIALIZED);
  CmResult rv = CCmReactorBase::Open();
  std::string className;
  if (CM_SUCCEEDED(rv)) {
    // The lock covers both the check and the registration, so two reactors opening at once cannot
    // both register a class. The name is stored only on success, which lets a later Open try
    // again.
    std::lock_guard<std::mutex> lock(g_class_mutex);
    if (g_class_name.empty()) {
      std::string name = "CmWin32SocketNotification_" + std::to_string(static_cast<int>(pw::tick_ms()));
      if (pw::register_class(pw::WindowClass{name, &Win32SocketWndProc, 0})) {
        g_class_name = name;
      } else {
        CM_ERROR_TRACE_THIS("CCmReactorWin32Message::Open, RegisterClass() failed! err=" << 0);
        rv = CM_ERROR_FAILURE;
      }
    }
    // Copied under the lock so that the window can be created without holding it.
    className = g_class_name;
  }
  if (CM_SUCCEEDED(rv)) {
    m_hwndNotify = pw::create_window(className, pw::HWND_MESSAGE, nullptr);
    if (!m_hwndNotify) {
      CM_ERROR_TRACE_THIS("CCmReactorWin32Message::Open, CreateWindow() failed! err=" << 0);
      rv = CM_ERROR_FAILURE;
    }
  }
  // Done before the timer starts, since the window procedure has no other way to find the reactor.
  if (CM_SUCCEEDED(rv)) pw::set_user_data(m_hwndNotify, reinterpret_cast<intptr_t>(this));
  if (CM_SUCCEEDED(rv)) {
    // The first timer gets id 1; a reactor opened again asks for the id it had before.
    m_dwTimerId = pw::set_timer(m_hwndNotify, m_dwTimerId ? m_dwTimerId : 1, kTimerPeriodMs);
    if (!m_dwTimerId) {
      CM_ERROR_TRACE_THIS("CCmReactorWin32Message::Open, SetTimer() failed! err=" << 0);
      rv = CM_ERROR_FAILURE;
    }
  }
  if (CM_SUCCEEDED(rv)) {
    SetStartFlag();
    return CM_OK;
  }
  Close();
  return rv;
}

CmResult CCmReactorWin32Message::NotifyHandler(ACmEventHandler* aEh, ACmEventHandler::MASK aMask) {
  // No handler is sent as -1. The value passes through the unsigned message parameter and back to
  // a signed one in the window procedure without changing.
  const intptr_t handle = aEh ? reinterpret_cast<intptr_t>(aEh->GetHandle()) : -1;
  if (m_bFailNotifyForTesting.load() || !m_hwndNotify ||
      !pw::post_message(m_hwndNotify, WM_WIN32_SOCKET_NOTIFY, static_cast<uintptr_t>(handle), aMask)) {
    CM_ERROR_TRACE_THIS("CCmReactorWin32Message::NotifyHandler, PostMessage() failed! err=" << 0);
    return CM_ERROR_UNEXPECTED;
  }
  return CM_OK;
}

CmResult CCmReactorWin32Message::RunEventLoop() {
  CM_INFO_TRACE_THIS("CCmReactorWin32Message::RunEventLoop");
  pw::Message msg;
  // StopEventLoop posts no message of its own, so the flag is noticed between messages; while the
  // window is open, its 30 ms timer keeps them coming.
  while (!IsFlagStopped()) {
    if (!pw::get_message(msg)) break;
    pw::dispatch_message(msg);
  }
  return CM_OK;
}

CmResult CCmReactorWin32Message::StopEventLoop() {
  CM_INFO_TRACE_THIS("CCmReactorWin32Message::StopEventLoop");
  SetStopFlag();
  CCmEventQueueBase::Stop();
  return CM_OK;
}

CmResult CCmReactorWin32Message::Close() {
  DestroyWindow_i();
  return CCmReactorBase::Close();
}

int CCmReactorWin32Message::OnHandleRegister(CM_HANDLE aFd, ACmEventHandler::MASK aMask, ACmEventHandler*) {
  CM_ERROR_TRACE_THIS("CCmReactorWin32Message::OnHandleRegister, aFd=" << aFd << " aMask=" << aMask);
  return CM_ERROR_UNEXPECTED;
}

void CCmReactorWin32Message::OnHandleRemoved(CM_HANDLE aFd) {
  CM_ERROR_TRACE_THIS("CCmReactorWin32Message::OnHandleRemoved, aFd=" << aFd);
}

// The counter adds 30 per tick and returns to 0 when a notification message arrives, so it
// measures ticks since the last notification and not the age of an event. After 16 ticks it is 480
// and nothing happens; the 17th makes 510 and, if events are pending, notifies. It is not reset
// here, so each further tick tries again until a message gets through.
void CCmReactorWin32Message::CheckEventQueStatus() {
  m_dwEventQueIdleTime += kTimerPeriodMs;
  if (m_dwEventQueIdleTime > 500 && GetPendingEventsCount() > 0) {
    CM_WARNING_TRACE_THIS("CCmReactorWin32Message::CheckEventQueStatus, m_dwEventQueIdleTime=" << m_dwEventQueIdleTime);
    NotifyHandler(nullptr, ACmEventHandler::EVENTQUEUE_MASK);
  }
}

intptr_t CCmReactorWin32Message::Win32SocketWndProc(uintptr_t aWindow, uint32_t aMessage, uintptr_t aWParam,
                                                    intptr_t aLParam) {
  if (aMessage == WM_WIN32_SOCKET_NOTIFY) {
    auto* reactor = reinterpret_cast<CCmReactorWin32Message*>(pw::get_user_data(aWindow));
    if (reactor) {
      reactor->m_dwEventQueIdleTime = 0;
      reactor->ProcessHandleEvent(reinterpret_cast<CM_HANDLE>(static_cast<intptr_t>(aWParam)),
                                  static_cast<ACmEventHandler::MASK>(aLParam), 0, 1, 0);
      // Timers run here too, so a steady stream of notifications does not hold them back until the
      // next timer message. The queue pointer is read after the dispatch because a handler may
      // have closed the reactor.
      if (reactor->m_pTimerQueue) reactor->ProcessTimerTick();
    }
    return 0;
  }
  if (aMessage == pw::WM_TIMER) {
    auto* reactor = reinterpret_cast<CCmReactorWin32Message*>(pw::get_user_data(aWindow));
    if (reactor) {
      if (reactor->m_pTimerQueue) reactor->ProcessTimerTick();
      reactor->CheckEventQueStatus();
    }
  }
  return pw::def_window_proc(aWindow, aMessage, aWParam, aLParam);
}
