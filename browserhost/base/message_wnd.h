// A message-only window with a table of per-message handlers, on the thread
// that calls Create(). Always created with std::make_shared.
//
// Thread rules: Create, Destroy, AddHandler and RemoveHandler run on the
// window's thread (or under the owner's lock, as the task queue does); the
// handlers run on the window's thread inside its message dispatch.
#ifndef BROWSERHOST_BASE_MESSAGE_WND_H_
#define BROWSERHOST_BASE_MESSAGE_WND_H_

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "browserhost/base/win_types.h"

namespace base {

class MessageWndDelegate {
 public:
  virtual LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam) = 0;

 protected:
  ~MessageWndDelegate() = default;
};

class MessageWnd : public std::enable_shared_from_this<MessageWnd> {
 public:
  using Handler = std::function<LRESULT(WPARAM, LPARAM)>;

  explicit MessageWnd(MessageWndDelegate* delegate = nullptr) : delegate_(delegate) {}
  virtual ~MessageWnd();
  MessageWnd(const MessageWnd&) = delete;
  MessageWnd& operator=(const MessageWnd&) = delete;

  // Registers the window class (a failure, normally "already registered", is
  // ignored) and creates the window; handle() stays 0 when that fails.
  void Create();
  // Runs the handlers of messages at or above WM_USER already posted to the
  // window, then destroys it and removes every handler. False without a window.
  bool Destroy();

  // Replaces the handler of `message`, or appends one.
  void AddHandler(UINT message, Handler handler);
  void RemoveHandler(UINT message);

  // Called after the handlers for every message the window handles.
  virtual LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam);

  HWND handle() const { return window_; }

 private:
  static LRESULT WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  // Copies the matching handlers first: a handler may change the table or end
  // the window's owner while they run.
  void RunHandlers(UINT message, WPARAM wparam, LPARAM lparam);

  HWND window_ = 0;
  MessageWndDelegate* const delegate_;
  mutable std::mutex handlers_mutex_;  // guards handlers_
  std::vector<std::pair<UINT, Handler>> handlers_;
};

}  // namespace base

#endif  // BROWSERHOST_BASE_MESSAGE_WND_H_
