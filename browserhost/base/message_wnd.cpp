/*
 * Connects a window procedure to a C++ object. Create passes the object as the creation parameter,
 * WindowProc stores it in the window's user data on WM_NCCREATE, and later messages find it there
 * and go to the handlers, then OnMessage, then the default procedure. The handler table is read
 * and changed under a mutex that is released before a handler runs.
 */
#include "browserhost/base/message_wnd.h"

#include <algorithm>

#include "browserhost/base/module.h"

namespace base {
namespace pw = platform::window;

MessageWnd::~MessageWnd() { Destroy(); }

void MessageWnd::Create() {
  const std::string class_name = browserhost::MessageOnlyClassNameUtf8();
  pw::register_class({class_name, &MessageWnd::WindowProc, /*CS_NOCLOSE*/ 0x0200});
  window_ = pw::create_window(class_name, pw::HWND_MESSAGE, this);
}

bool MessageWnd::Destroy() {
  if (window_ == 0 || !pw::is_window(window_)) return false;
  // The drain must come before the table is cleared, or waiting messages would find no handler. It
  // bypasses WindowProc, so OnMessage does not see these messages.
  pw::Message m;
  while (pw::peek_message(m, window_, pw::WM_USER, 0xFFFFFFFFu, true)) RunHandlers(m.message, m.wparam, m.lparam);
  {
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    handlers_.clear();
  }
  pw::destroy_window(window_);
  window_ = 0;
  return true;
}

void MessageWnd::AddHandler(UINT message, Handler handler) {
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  auto it = std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& e) { return e.first == message; });
  if (it != handlers_.end()) {
    it->second = std::move(handler);
  } else {
    handlers_.emplace_back(message, std::move(handler));
  }
}

void MessageWnd::RemoveHandler(UINT message) {
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  std::erase_if(handlers_, [&](const auto& e) { return e.first == message; });
}

LRESULT MessageWnd::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  return delegate_ ? delegate_->OnMessage(message, wparam, lparam) : 0;
}

void MessageWnd::RunHandlers(UINT message, WPARAM wparam, LPARAM lparam) {
  std::vector<Handler> matching;
  {
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    for (const auto& [number, handler] : handlers_) {
      if (number == message) matching.push_back(handler);
    }
  }
  for (const Handler& handler : matching) {
    if (handler) handler(wparam, lparam);
  }
}

LRESULT MessageWnd::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == pw::WM_NCCREATE) {
    auto* params = reinterpret_cast<pw::CreateParams*>(lparam);
    pw::set_user_data(window, reinterpret_cast<LPARAM>(params->create_param));
    return pw::def_window_proc(window, message, wparam, lparam);
  }
  if (message == pw::WM_NCDESTROY) {
    pw::set_user_data(window, 0);
    return pw::def_window_proc(window, message, wparam, lparam);
  }
  auto* object = reinterpret_cast<MessageWnd*>(pw::get_user_data(window));
  if (object == nullptr) return pw::def_window_proc(window, message, wparam, lparam);
  // Keeps the object alive until this message is handled, even when a handler
  // drops its last owner.
  std::shared_ptr<MessageWnd> self = object->weak_from_this().lock();
  // When the destructor calls Destroy, the last shared owner is already gone, so messages sent
  // while the window is destroyed end here.
  if (!self) return pw::def_window_proc(window, message, wparam, lparam);
  // During the first Create, window_ stays 0 until create_window returns, so messages sent before
  // that get only default handling.
  if (window == self->window_) {
    self->RunHandlers(message, wparam, lparam);
    self->OnMessage(message, wparam, lparam);
  }
  // Results of the handlers and OnMessage are dropped; the sender gets the default procedure's
  // answer.
  return pw::def_window_proc(window, message, wparam, lparam);
}

}  // namespace base
