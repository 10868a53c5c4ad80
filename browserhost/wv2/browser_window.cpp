/*
 * Owns the native window that hosts a web view pane and ties the lifetimes of the two together.
 * Init creates the window, then the pane, and starts the web view's creation, whose later steps
 * come back as messages posted to the same window. The window procedure finds the object through
 * the window's user data and lets FilterMessage handle tasks, size, focus and destruction. Either
 * end may go first: destroying the native window clears the pane, and releasing the object
 * destroys the native window. The manager keeps the windows of one browser and passes visitors
 * over them.
 */
#include "browserhost/wv2/browser_window.h"

#include <cerrno>
#include <mutex>
#include <string>

#include "browserhost/base/check.h"
#include "browserhost/base/module.h"
#include "browserhost/wrapper/basic/webview_create_options.h"
#include "browserhost/wrapper/basic/webview_pane.h"
#include "browserhost/wrapper/components/control_component.h"
#include "browserhost/wv2/action_handlers.h"
#include "platform/debug_output.h"

namespace wv2 {
namespace {

namespace window = platform::window;

constexpr std::uint32_t kClassStyle = 0x0002 | 0x0001;  // redraw on horizontal and vertical size changes

// WM_NCCREATE stores the filter pointer given at creation and WM_NCDESTROY removes it, so messages
// outside that span get default handling and cannot reach an object that is gone.
LRESULT BrowserWindowProc(HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam) {
  if (message == window::WM_NCCREATE) {
    const auto* params = reinterpret_cast<const window::CreateParams*>(lparam);
    window::set_user_data(hwnd, reinterpret_cast<LPARAM>(params ? params->create_param : nullptr));
    return window::def_window_proc(hwnd, message, wparam, lparam);
  }
  if (message == window::WM_NCDESTROY) {
    window::set_user_data(hwnd, 0);
    return window::def_window_proc(hwnd, message, wparam, lparam);
  }
  if (auto* filter = reinterpret_cast<IEBMessageFilter*>(window::get_user_data(hwnd))) {
    LRESULT result = 0;
    if (filter->FilterMessage(hwnd, message, wparam, lparam, &result)) return result;
  }
  return window::def_window_proc(hwnd, message, wparam, lparam);
}

// Once per load of the module: after DllEBCanUnloadNow unregistered the class,
// no further browser window can be made.
void RegisterBrowserWindowClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    window::register_class({browserhost::BrowserWindowClassNameUtf8(), &BrowserWindowProc, kClassStyle});
  });
}

// Inverted rectangles count as empty too: {0, 0, 0, 480} and {10, 0, 5, 480} both do.
bool IsRectEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// Needs a shared_ptr owner before Init, which hands weak references to the web view's handlers.
class BrowserWindowImpl : public BrowserWindow,
                          public IBrowserPane,
                          public IEBMessageFilter,
                          public std::enable_shared_from_this<BrowserWindowImpl> {
 public:
  BrowserWindowImpl(HWND parent, RECT bounds) : parent_(parent), bounds_(bounds) {}

  ~BrowserWindowImpl() override {
    // Destroying the window sends WM_DESTROY straight into FilterMessage, so this must come while
    // the members are intact. The resets below matter when no live window was left to do that
    // work.
    if (hwnd_ != 0 && window::is_window(hwnd_)) window::destroy_window(hwnd_);
    pending_.clear();
    pane_.reset();
    context_.reset();
  }

  // The steps depend on each other: the pane needs the window handle, and the task runner needs a
  // window to post to. True means that creation was started; its outcome arrives later through the
  // created handler.
  bool Init(std::shared_ptr<BrowserWindowContext> context, IBrowserWindowCallback* callback) {
    context_ = std::move(context);
    BH_CHECK_RETURN(context_, "context_", false);
    if (!window::is_window(hwnd_)) hwnd_ = CreateNativeWindow(context_->IsPopup());
    BH_CHECK_RETURN(hwnd_ != 0, "hwnd_", false);
    std::shared_ptr<IBrowserWindowCallback> clone;
    if (callback != nullptr) clone = std::shared_ptr<IBrowserWindowCallback>(callback->Clone().release());
    pane_ = WebViewPane::Create(hwnd_, bounds_);
    BH_CHECK_RETURN(pane_, "pane_", false);
    auto options = WebViewCreateOptions::Create();
    BH_CHECK_RETURN(options, "options", false);
    options->SetName(context_->GetName());
    // The window owns the pane and the pane is given these options, so the handlers hold the
    // window weakly to avoid keeping it alive through its own pane.
    std::weak_ptr<BrowserWindowImpl> weak = weak_from_this();
    options->SetCreatedHandler([clone, weak](int) {
      if (!clone) return;
      // If the window is gone by now, the callback still runs but receives a null pointer.
      clone->Run(std::shared_ptr<BrowserWindow>(weak.lock()));
    });
    // Sends the web view's continuation steps through this window's message queue, so they run
    // from its window procedure and not inside the call that produced them. Once the window is
    // gone, a step is dropped and 0 is still returned.
    options->SetTaskRunner([weak](WebViewCreateOptions::Task task) {
      auto self = weak.lock();
      if (!self) return 0;
      self->DeferTask([task = std::move(task)] {
        if (task) task();
      });
      return 0;
    });
    options->SetNotifyHandler([] {});
    pane_->CreateWebView(context_->GetEnv(), options);
    return true;
  }

  // BrowserWindow
  IBrowserPane* GetPane() override { return this; }
  // Asks the system each time, since hwnd_ can still hold the handle of a window destroyed from
  // outside, for example along with its parent.
  HWND GetHwnd() override { return window::is_window(hwnd_) ? hwnd_ : 0; }

  // A zero or dead parent is refused, so this cannot detach the window. Asking for the current
  // parent again changes nothing and returns it.
  HWND SetParentWindow(HWND parent) override {
    BH_CHECK_RETURN(parent != 0 && window::is_window(parent), "hParent && ::IsWindow(hParent)", 0);
    BH_CHECK_RETURN(hwnd_ != 0 && window::is_window(hwnd_), "hwnd_ && ::IsWindow(hwnd_)", 0);
    if (window::get_parent(hwnd_) == parent) return parent;
    return window::set_parent(hwnd_, parent);
  }

  std::shared_ptr<BrowserWindowContext> GetContext() override { return context_; }

  // Reads the live window rectangle, not the bounds_ given at creation; without a window the
  // result is all zeros.
  RECT GetBounds() override {
    RECT bounds{0, 0, 0, 0};
    window::Rect r;
    if (window::is_window(hwnd_) && window::get_window_rect(hwnd_, r)) bounds = RECT{r.left, r.top, r.right, r.bottom};
    return bounds;
  }

  // The module moves no window itself: the web view follows the client area.
  void SetBounds(RECT) override { BH_CHECK_RETURN(window::is_window(hwnd_), "false"); }

  void Close() override {
    if (hwnd_ == 0) return;
    // WM_DESTROY is handled during this call, so the pane is already cleared when it returns. The
    // zero then makes a second Close do nothing.
    window::destroy_window(hwnd_);
    hwnd_ = 0;
  }

  // IBrowserPane
  void DispatchAction(std::shared_ptr<Wv2Action> action) override {
    BH_CHECK_RETURN(action, "task");
    BH_CHECK_RETURN(pane_, "pane_");
    // The qualification is needed: inside the class the plain name would find this method and not
    // the free function.
    wv2::DispatchAction(std::move(action), pane_, hwnd_);
  }

  // IEBMessageFilter
  bool FilterMessage(HWND, UINT message, WPARAM, LPARAM lparam, LRESULT* result) override {
    if (result) *result = 0;
    if (message == browserhost::AsyncTaskMessage()) {
      // The message carries just a key. One that is no longer in the table, such as after
      // WM_DESTROY cleared it, is ignored.
      auto it = pending_.find(static_cast<std::uintptr_t>(lparam));
      if (it != pending_.end()) {
        // Out of the table before it runs: the task may destroy this window.
        auto task = std::move(it->second);
        pending_.erase(it);
        // Keeps this object alive until the task returns, as the task may release the last outside
        // reference.
        auto self = weak_from_this().lock();
        if (task) task();
      }
    } else if (message == window::WM_DESTROY) {
      pending_.clear();
      context_.reset();
      // pane_ is emptied before the components are torn down, so a size or focus message arriving
      // meanwhile finds no pane instead of a half-cleared one.
      if (auto pane = std::move(pane_)) pane->ClearComponents();
    } else if (message == window::WM_SIZE) {
      if (pane_) {
        // Width is in the low 16 bits and height in the high 16: 0x01E00280 gives 640 by 480. The
        // origin is 0, 0 because the web view fills the client area.
        const auto size = static_cast<std::uint32_t>(lparam);
        pane_->SetBounds(RECT{0, 0, static_cast<std::int32_t>(size & 0xFFFF),
                              static_cast<std::int32_t>((size >> 16) & 0xFFFF)});
      }
    } else if (message == window::WM_SETFOCUS) {
      if (pane_) {
        auto* control = pane_->FindComponent<ControlComponent>();
        BH_CHECK_RETURN(control, "component", false);
        control->SetFocus(true);
      }
    }
    // Even handled messages go on to the default procedure; the filter observes them and does not
    // consume them.
    return false;
  }

 private:
  HWND CreateNativeWindow(bool popup_flag) {
    RegisterBrowserWindowClass();
    // Without a parent the window must be a popup, since a child window cannot exist without one.
    const bool popup = parent_ == 0 || popup_flag;
    int x = window::CW_USEDEFAULT, y = 0, width = window::CW_USEDEFAULT, height = 0;
    // The system wants a size where bounds_ has edges: {10, 20, 650, 500} becomes position 10, 20
    // and size 640 by 480. Empty bounds keep the defaults above.
    if (!IsRectEmpty(bounds_)) {
      x = bounds_.left;
      y = bounds_.top;
      width = bounds_.right - bounds_.left;
      height = bounds_.bottom - bounds_.top;
    }
    const std::uint32_t style = popup ? window::WS_POPUPWINDOW | window::WS_CLIPSIBLINGS | window::WS_CLIPCHILDREN
                                      : window::WS_CHILD | window::WS_CLIPSIBLINGS | window::WS_CLIPCHILDREN;
    // The window procedure reads this pointer back as an IEBMessageFilter, and with several base
    // classes that address can differ from this.
    IEBMessageFilter* filter = this;
    // Cleared so that the value printed on failure is not left over from an earlier call.
    errno = 0;
    const HWND hwnd = window::create_window_ex(window::WS_EX_CONTROLPARENT, browserhost::BrowserWindowClassNameUtf8(),
                                               style, x, y, width, height, parent_, filter);
    if (hwnd == 0) platform::debug_output::write(std::to_wstring(errno) + L"\n");
    return hwnd;
  }

 public:
  void RunAsync(std::function<void()> task) {
    DeferTask(std::move(task));
  }

 private:
  // Stores the task under a fresh key and posts that key to the window. The search skips 0 and
  // keys still in use, so even after the counter wraps round, a waiting task is not replaced.
  void DeferTask(std::function<void()> task) {
    if (hwnd_ == 0 || !window::is_window(hwnd_)) {
      platform::debug_output::write(
          "failed to run async message., CHECK failure: hwnd_ && ::IsWindow(hwnd_)\n");
      return;
    }
    while (pending_.count(next_key_) != 0 || next_key_ == 0) ++next_key_;
    const std::uintptr_t key = next_key_++;
    pending_.emplace(key, std::move(task));
    if (!window::post_message(hwnd_, browserhost::AsyncTaskMessage(), 0, static_cast<LPARAM>(key))) {
      // Without its message nothing would ever fetch the entry, so the task is dropped.
      pending_.erase(key);
    }
  }

  const HWND parent_;
  HWND hwnd_ = 0;
  const RECT bounds_;
  std::shared_ptr<BrowserWindowContext> context_;
  std::shared_ptr<WebViewPane> pane_;
  // Tasks posted but not yet run. They stay here, and only their keys travel in messages, so
  // clearing the table cancels them all.
  std::map<std::uintptr_t, std::function<void()>> pending_;
  std::uintptr_t next_key_ = 1;
};

class BrowserWindowManagerImpl : public BrowserWindowManager {
 public:
  ~BrowserWindowManagerImpl() override {
    // Close destroys the native windows explicitly, because others may still hold references that
    // would keep the objects alive.
    main_window_.reset();
    for (auto& window : windows_) window->Close();
    windows_.clear();
  }

  std::shared_ptr<BrowserWindow> CreateBrowserWindow(HWND parent, RECT bounds,
                                                     std::shared_ptr<BrowserWindowContext> context,
                                                     IBrowserWindowCallback* callback) override {
    auto window = base::MakeThreadBoundDisposable<BrowserWindowImpl, BrowserWindowImpl>(parent, bounds);
    window->Init(std::move(context), callback);
    windows_.push_back(window);
    // The list never shrinks before destruction, so only the first window made becomes the main
    // one by itself; SetMainWindow can replace it.
    if (windows_.size() == 1) main_window_ = window;
    return window;
  }

  std::shared_ptr<BrowserWindow> GetMainWindow() override { return main_window_; }
  void SetMainWindow(std::shared_ptr<BrowserWindow> window) override { main_window_ = std::move(window); }

  void Visit(BrowserWindowVisitor* visitor) override {
    BH_CHECK_RETURN(visitor, "visitor");
    // A copy: a command may close or add windows while it runs.
    auto windows = windows_;
    // The copy also owns the windows, so each stays valid through its visit. Windows added
    // meanwhile are not visited.
    for (auto& window : windows) visitor->Visit(window);
  }

 private:
  std::shared_ptr<BrowserWindow> main_window_;
  std::vector<std::shared_ptr<BrowserWindow>> windows_;
};

}  // namespace

std::shared_ptr<BrowserWindowManager> CreateBrowserWindowManager() {
  return base::MakeThreadBoundDisposable<BrowserWindowManager, BrowserWindowManagerImpl>();
}

std::shared_ptr<BrowserWindowContext> CreateBrowserWindowContext() {
  return base::MakeDisposable<BrowserWindowContext, BrowserWindowContextImpl>();
}

namespace testing {
// Reaches the private task queue for tests; a window of another implementation drops the task.
void RunAsync(BrowserWindow& window, std::function<void()> task) {
  if (auto* impl = dynamic_cast<BrowserWindowImpl*>(&window)) impl->RunAsync(std::move(task));
}
}  // namespace testing

}  // namespace wv2
