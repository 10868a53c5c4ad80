/*
 * Answers one stored command about the active address, the focus or the zoom of a pane by calling
 * the callback it carries. The address is only reported. Focus and zoom are read, handed to the
 * callback together with a change flag, and written back when the flag is set. Without a callback
 * nothing is read or changed.
 */
#include <cmath>

#include "browserhost/base/check.h"
#include "browserhost/wrapper/basic/webview_accessors.h"
#include "browserhost/wrapper/components/control_component.h"
#include "browserhost/wrapper/components/view_component.h"
#include "browserhost/wv2/action_handlers.h"
#include "browserhost/wv2/handlers/handler_support.h"

namespace wv2 {
namespace {

namespace window = platform::window;
using handlers::Match;

class ViewPropertiesActionHandlerImpl : public ViewPropertiesActionHandler,
                                        public std::enable_shared_from_this<ViewPropertiesActionHandlerImpl> {
 public:
  explicit ViewPropertiesActionHandlerImpl(std::shared_ptr<Wv2Action> action) : action(std::move(action)) {}

  void Handle(PanePtr pane) override {
    if (auto* command = Match<ActiveUriAction>(action)) {
      ActiveUri(pane, std::get<0>(command->args));
    } else if (auto* command = Match<FocusAction>(action)) {
      Focus(pane, std::get<0>(command->args));
    } else if (auto* command = Match<ZoomAction>(action)) {
      Zoom(pane, std::get<0>(command->args));
    }
  }

 private:
  void ActiveUri(const PanePtr& pane, const std::shared_ptr<evts::ActiveViewUri>& request) {
    BH_CHECK_RETURN(pane, "pane");
    auto* view = pane->FindComponent<ViewComponent>();
    BH_CHECK_RETURN(view, "component");
    if (!request || !request->callback) return;
    std::wstring uri;
    view->GetSource(uri);
    request->callback(MakeSharedWString(uri));
  }

  void Focus(const PanePtr& pane, const std::shared_ptr<evts::FocusStateUpdate>& update) {
    BH_CHECK_RETURN(pane, "pane");
    auto* control = pane->FindComponent<ControlComponent>();
    BH_CHECK_RETURN(control, "component");
    if (!update || !update->callback) return;
    // Stays false when there is no controller; the callback still runs and can ask for the focus.
    bool focused = false;
    // The web view holds the focus through the first child of the window it
    // was created in.
    if (auto controller = GetWebViewController(handlers::PaneController(pane))) {
      HWND parent = 0;
      controller->get_ParentWindow(&parent);
      const HWND child = parent != 0 ? window::get_window(parent, window::GW_CHILD) : 0;
      // The test for 0 matters: with no child window and no focused window both handles would be 0
      // and compare equal, giving a false true.
      focused = child != 0 && child == window::get_focus();
    }
    bool changed = false;
    update->callback(focused, &changed);
    if (changed) control->SetFocus(focused);
  }

  void Zoom(const PanePtr& pane, const std::shared_ptr<evts::ZoomScaleUpdate>& update) {
    BH_CHECK_RETURN(pane, "pane");
    auto* view = pane->FindComponent<ViewComponent>();
    BH_CHECK_RETURN(view, "component");
    if (!update || !update->callback) return;
    // The callback works in whole percent: a factor of 1.25 is offered as 125, and 150 comes back
    // as 1.5. The division uses 100.0 because an integer one would turn 150 into 1.
    int percent = ToPercent(view->GetZoomFactor());
    bool changed = false;
    update->callback(percent, &changed);
    if (changed) view->SetZoomFactor(percent / 100.0);
  }

  // Rounded half up; a factor no int can hold gives the plain 100.
  static int ToPercent(double factor) {
    const double percent = factor * 100.0 + 0.5;
    // The range is tested before the cast, because converting a double that int cannot hold is
    // undefined behaviour. The cast then drops the fraction: a factor of 0.666 gives 67.1 here and
    // 67 as the result.
    if (!std::isfinite(percent) || percent >= 2147483647.0 || percent <= -2147483648.0) return 100;
    return static_cast<int>(percent);
  }

  std::shared_ptr<Wv2Action> action;
};

}  // namespace

std::shared_ptr<ViewPropertiesActionHandler> ViewPropertiesActionHandler::Create(std::shared_ptr<Wv2Action> action) {
  return base::MakeDisposable<ViewPropertiesActionHandler, ViewPropertiesActionHandlerImpl>(std::move(action));
}

}  // namespace wv2
