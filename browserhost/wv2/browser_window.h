// Browser windows: the native window of one web view, its context (the
// per-window parameters the browser prepares) and the window manager of a
// browser. Everything here runs on the UI thread that creates the windows.
#ifndef BROWSERHOST_WV2_BROWSER_WINDOW_H_
#define BROWSERHOST_WV2_BROWSER_WINDOW_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browserhost/base/win_types.h"
#include "browserhost/wv2/interfaces.h"

class WebViewEnv;
class WebViewPane;

namespace wv2 {

class BrowserWindowContext {
 public:
  virtual ~BrowserWindowContext() = default;
  virtual bool IsPopup() = 0;
  virtual void SetPopup(bool popup) = 0;
  virtual std::wstring GetName() = 0;
  virtual void SetName(const std::wstring& name) = 0;
  virtual std::shared_ptr<WebViewEnv> GetEnv() = 0;
  virtual void SetEnv(std::shared_ptr<WebViewEnv> env) = 0;
};

class BrowserWindowContextImpl : public BrowserWindowContext,
                                 public std::enable_shared_from_this<BrowserWindowContextImpl> {
 public:
  bool IsPopup() override { return popup_; }
  void SetPopup(bool popup) override { popup_ = popup; }
  std::wstring GetName() override { return name_; }
  void SetName(const std::wstring& name) override { name_ = name; }
  std::shared_ptr<WebViewEnv> GetEnv() override { return env_; }
  void SetEnv(std::shared_ptr<WebViewEnv> env) override { env_ = std::move(env); }

 private:
  bool popup_ = false;
  std::wstring name_;
  std::shared_ptr<WebViewEnv> env_;
};

class IBrowserPane {
 public:
  virtual void DispatchAction(std::shared_ptr<Wv2Action> action) = 0;

 protected:
  ~IBrowserPane() = default;
};

class BrowserWindow {
 public:
  virtual ~BrowserWindow() = default;
  virtual IBrowserPane* GetPane() = 0;
  // The handle while it is still a window, else 0.
  virtual HWND GetHwnd() = 0;
  virtual HWND SetParentWindow(HWND parent) = 0;
  virtual std::shared_ptr<BrowserWindowContext> GetContext() = 0;
  virtual RECT GetBounds() = 0;
  virtual void SetBounds(RECT bounds) = 0;
  virtual void Close() = 0;
};

class BrowserWindowVisitor {
 public:
  virtual void Visit(std::shared_ptr<BrowserWindow>& window) = 0;

 protected:
  ~BrowserWindowVisitor() = default;
};

class BrowserWindowManager {
 public:
  virtual ~BrowserWindowManager() = default;
  virtual std::shared_ptr<BrowserWindow> CreateBrowserWindow(HWND parent, RECT bounds,
                                                             std::shared_ptr<BrowserWindowContext> context,
                                                             IBrowserWindowCallback* callback) = 0;
  virtual std::shared_ptr<BrowserWindow> GetMainWindow() = 0;
  virtual void SetMainWindow(std::shared_ptr<BrowserWindow> window) = 0;
  virtual void Visit(BrowserWindowVisitor* visitor) = 0;
};

// A new manager, made as a thread-bound disposable: its windows belong to the
// creating thread.
std::shared_ptr<BrowserWindowManager> CreateBrowserWindowManager();
std::shared_ptr<BrowserWindowContext> CreateBrowserWindowContext();

namespace testing {
// Hands `task` to the window's deferred-task runner, as the web-view layer does.
void RunAsync(BrowserWindow& window, std::function<void()> task);
}  // namespace testing

}  // namespace wv2

class IEBMessageFilter {
 public:
  // True: handled, *result is the window procedure's answer.
  virtual bool FilterMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) = 0;

 protected:
  ~IEBMessageFilter() = default;
};

#endif  // BROWSERHOST_WV2_BROWSER_WINDOW_H_
