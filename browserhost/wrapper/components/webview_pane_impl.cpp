// The pane as the browser builds it: the fixed set of components, attached
// once the runtime has created the controller.
#include "browserhost/wrapper/basic/webview_pane.h"

#include <utility>

#include "browserhost/wrapper/basic/webview_controller.h"
#include "browserhost/wrapper/basic/webview_create_options.h"
#include "browserhost/wrapper/basic/webview_env.h"
#include "browserhost/wrapper/components/context_menu_component.h"
#include "browserhost/wrapper/components/control_component.h"
#include "browserhost/wrapper/components/lifespan_component.h"
#include "browserhost/wrapper/components/memo_components.h"
#include "browserhost/wrapper/components/scenario_authentication.h"
#include "browserhost/wrapper/components/scenario_cookie_management.h"
#include "browserhost/wrapper/components/scenario_monitor_events.h"
#include "browserhost/wrapper/components/settings_component.h"
#include "browserhost/wrapper/components/view_component.h"

namespace {

// A pane lives in two stages: from construction it has a parent and bounds, and once Attach has
// run it also has its components. It must be owned by a shared_ptr, because CreateWebView takes a
// weak pointer to itself.
class WebViewPaneImpl : public WebViewPane, public std::enable_shared_from_this<WebViewPaneImpl> {
 public:
  WebViewPaneImpl(HWND parent, RECT bounds) : parent_(parent), bounds_(bounds) {}
  ~WebViewPaneImpl() override { DestroyComponents(); }

  int CreateWebView(std::shared_ptr<WebViewEnv> env, std::shared_ptr<WebViewCreateOptions> options) override {
    if (!env || !options) return -1;
    // The creation callback may come after the pane is gone. Holding it weakly keeps the callback
    // from prolonging the pane's life, and a late controller is then simply not attached.
    std::weak_ptr<WebViewPaneImpl> weak = weak_from_this();
    WebViewController::Create(
        std::move(env), std::move(options),
        [weak](std::shared_ptr<WebViewController> controller) {
          if (auto pane = weak.lock()) pane->Attach(std::move(controller));
        },
        parent_);
    // Zero says that creation was started; its outcome reaches the client through NotifyCreated in
    // Attach.
    return 0;
  }

  void SetBounds(RECT bounds) override {
    // Stored even when no view component exists yet, so GetBounds gives the latest value at either
    // stage.
    bounds_ = bounds;
    if (auto* view = FindComponent<ViewComponent>()) {
      view->bounds = bounds;
      view->ApplyBounds();
    }
  }

  int ClearComponents() override {
    DestroyComponents();
    return 0;
  }

  RECT GetBounds() const override { return bounds_; }

 private:
  // Builds the components around one controller and then tells the creator. Returns -1 without a
  // controller or without create options; in the second case the components are already in place.
  int Attach(std::shared_ptr<WebViewController> controller) {
    if (!controller) return -1;
    components_.push_back(std::make_unique<LifespanComponent>(controller));
    components_.push_back(std::make_unique<ViewComponent>(controller));
    components_.push_back(std::make_unique<MemoComponent>(controller));
    components_.push_back(std::make_unique<ContextMenuComponent>(controller));
    components_.push_back(std::make_unique<BackgroundComponent>(controller));
    components_.push_back(std::make_unique<ControlComponent>(controller));
    components_.push_back(std::make_unique<SettingsComponent>(controller));
    components_.push_back(std::make_unique<ScenarioMonitorEvents>(controller));
    components_.push_back(std::make_unique<ScenarioCookieManagement>(controller));
    components_.push_back(std::make_unique<ScenarioAuthentication>(controller));
    // Developer tools and the status bar are switched off before the client hears of the pane, so
    // it cannot load a page with them on.
    if (auto* settings = FindComponent<SettingsComponent>()) {
      settings->DisableDevTools();
      settings->DisableStatusBar();
    }
    auto options = controller->GetCreateOptions();
    if (!options) return -1;
    // Comes last: a created handler may use the pane at once and must find each component there.
    options->NotifyCreated(0);
    return 0;
  }

  const HWND parent_;
  RECT bounds_;
};

}  // namespace

std::shared_ptr<WebViewPane> WebViewPane::Create(HWND parent, RECT bounds) {
  return std::make_shared<WebViewPaneImpl>(parent, bounds);
}
