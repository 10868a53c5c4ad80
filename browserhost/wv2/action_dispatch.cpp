/*
 * Routes a command to the handler for its id. DispatchAction checks the action and the pane, then
 * creates a handler from the action and runs it before returning; no handler is kept between
 * commands. Related ids share a handler type, which receives the action itself and can tell them
 * apart by it.
 */
#include "browserhost/base/check.h"
#include "browserhost/wv2/action_handlers.h"

namespace wv2 {
namespace {

// Shared path for handlers whose Handle takes just the pane; a null result from Create ends the
// command here.
template <typename Handler>
void RunHandler(const std::shared_ptr<Handler>& handler, const PanePtr& pane) {
  BH_CHECK_RETURN(handler, "carrier");
  handler->Handle(pane);
}

}  // namespace

void DispatchAction(std::shared_ptr<Wv2Action> action, const PanePtr& pane, HWND window) {
  BH_CHECK_RETURN(action, "task");
  BH_CHECK_RETURN(pane, "pane_");
  const std::int32_t id = action->GetId();
  switch (id) {
    case 1:
    case 2:
      RunHandler(RegisterActionHandler::Create(action, id == 1), pane);
      return;
    case 3:
    // Not sent through RunHandler, because id 3 also needs the window handle and id 15 calls
    // HandleHistory instead of Handle.
    case 15: {
      auto handler = GeneralActionHandler::Create(action);
      BH_CHECK_RETURN(handler, "carrier");
      if (id == 3) {
        handler->Handle(pane, window);
      } else {
        handler->HandleHistory(pane);
      }
      return;
    }
    case 4:
    case 5:
    case 6:
      RunHandler(LoadUrlActionHandler::Create(action), pane);
      return;
    case 7:
      RunHandler(ExecJscriptActionHandler::Create(action), pane);
      return;
    case 8:
    case 9:
      RunHandler(CookieMgrActionHandler::Create(action), pane);
      return;
    case 10:
      RunHandler(UserAgentActionHandler::Create(action), pane);
      return;
    case 11:
    case 12:
    case 14:
      RunHandler(ViewPropertiesActionHandler::Create(action), pane);
      return;
    case 13:
      RunHandler(UpdateSettingsActionHandler::Create(action), pane);
      return;
    default:
      return;
  }
}

}  // namespace wv2
