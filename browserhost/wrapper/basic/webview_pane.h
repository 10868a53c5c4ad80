// The web-view content of one browser window. It requests its web view from
// the environment; when the runtime has created the controller it attaches
// the fixed set of ten components (lifespan, view, memo, context menu,
// background, control, settings, then the monitor-events, cookie and
// authentication scenarios) and tells the window through the create options
// (NotifyCreated(0)). Components are found by type, the first of a type
// winning, and destroyed last attached first.
//
// The pane keeps no reference to its controller: the lifespan component
// holds it. Create is defined beside the components it attaches
// (components/webview_pane_impl.cpp); listeners reach the lifespan component
// through ListenerHost. UI thread only.
#ifndef BROWSERHOST_WRAPPER_BASIC_WEBVIEW_PANE_H_
#define BROWSERHOST_WRAPPER_BASIC_WEBVIEW_PANE_H_

#include <memory>
#include <vector>

#include "browserhost/wrapper/basic/component.h"
#include "hostlibs/com/com.h"

class WebViewController;
class WebViewCreateOptions;
class WebViewEnv;

class WebViewComposite {
 public:
  virtual ~WebViewComposite();

  // The first component of type T in attachment order, or nullptr.
  template <typename T>
  T* FindComponent() const {
    for (const auto& component : components_)
      if (auto* found = dynamic_cast<T*>(component.get())) return found;
    return nullptr;
  }
  std::size_t ComponentCount() const { return components_.size(); }

 protected:
  // Destroys the components, the last attached first.
  void DestroyComponents();
  std::vector<std::unique_ptr<Component>> components_;
};

class WebViewPane : public WebViewComposite {
 public:
  static std::shared_ptr<WebViewPane> Create(HWND parent, RECT bounds);

  ~WebViewPane() override = default;
  // -1 when either is empty, else 0 once the controller was requested (which
  // does not promise that it will come).
  virtual int CreateWebView(std::shared_ptr<WebViewEnv> env, std::shared_ptr<WebViewCreateOptions> options) = 0;
  // Stores the bounds and applies them through the first view component.
  virtual void SetBounds(RECT bounds) = 0;
  virtual int ClearComponents() = 0;
  virtual RECT GetBounds() const = 0;
};

#endif  // BROWSERHOST_WRAPPER_BASIC_WEBVIEW_PANE_H_
