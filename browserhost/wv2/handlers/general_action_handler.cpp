/*
 * Applies one stored command to a browser window: Handle shows or hides it, HandleHistory reloads
 * or moves through its history. The caller picks the entry point, and a command of the wrong type
 * for it is ignored. Both reach the web view through the pane's controller and do nothing to it
 * when there is none.
 */
#include "browserhost/base/check.h"
#include "browserhost/wrapper/basic/webview_accessors.h"
#include "browserhost/wrapper/components/view_component.h"
#include "browserhost/wv2/action_handlers.h"
#include "browserhost/wv2/handlers/handler_support.h"

namespace wv2 {
namespace {

namespace window = platform::window;
using handlers::Match;

class GeneralActionHandlerImpl : public GeneralActionHandler,
                                 public std::enable_shared_from_this<GeneralActionHandlerImpl> {
 public:
  explicit GeneralActionHandlerImpl(std::shared_ptr<Wv2Action> action) : action(std::move(action)) {}

  void Handle(PanePtr pane, HWND hwnd) override {
    auto* command = Match<ShowAction>(action);
    if (command == nullptr) return;
    auto self = shared_from_this();
    const bool visible = std::get<0>(command->args);
    BH_CHECK_RETURN(window::is_window(hwnd), "::IsWindow(hwnd)");
    // The native window changes before the pane is checked, so it is shown or hidden even when
    // there is no pane or controller to follow it.
    window::show_window(hwnd, visible ? window::SW_SHOW : window::SW_HIDE);
    BH_CHECK_RETURN(pane, "pane");
    BH_CHECK_RETURN(pane->FindComponent<ViewComponent>(), "component");
    if (auto controller = GetWebViewController(handlers::PaneController(pane))) {
      controller->put_IsVisible(visible ? TRUE : FALSE);
    }
  }

  void HandleHistory(PanePtr pane) override {
    auto* command = Match<HistoryAction>(action);
    if (command == nullptr) return;
    auto self = shared_from_this();
    BH_CHECK_RETURN(pane, "pane");
    BH_CHECK_RETURN(pane->FindComponent<ViewComponent>(), "component");
    auto view = GetCoreWebView(handlers::PaneController(pane));
    if (!view) return;
    const std::int32_t steps = std::get<0>(command->args);
    // Only the sign of the count matters: -3 makes one GoBack call, 2 makes one GoForward call,
    // and 0 reloads.
    if (steps == 0) {
      view->Reload();
    } else if (steps < 0) {
      view->GoBack();
    } else {
      view->GoForward();
    }
  }

 private:
  std::shared_ptr<Wv2Action> action;
};

}  // namespace

std::shared_ptr<GeneralActionHandler> GeneralActionHandler::Create(std::shared_ptr<Wv2Action> action) {
  return base::MakeDisposable<GeneralActionHandler, GeneralActionHandlerImpl>(std::move(action));
}

}  // namespace wv2
