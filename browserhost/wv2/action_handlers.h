// The handlers of the commands: one fresh handler per command and window,
// chosen by the command's id, run once on the UI thread against the window's
// pane, then dropped.
#ifndef BROWSERHOST_WV2_ACTION_HANDLERS_H_
#define BROWSERHOST_WV2_ACTION_HANDLERS_H_

#include <memory>

#include "browserhost/base/action.h"
#include "browserhost/base/win_types.h"

// Declared outside wv2 on purpose: inside the namespace it would name a different, unrelated type.
class WebViewPane;

namespace wv2 {

using PanePtr = std::shared_ptr<WebViewPane>;

class RegisterActionHandler {
 public:
  // DispatchAction passes true for id 1 and false for id 2. As with the other Create methods here,
  // it checks the result for null before use.
  static std::shared_ptr<RegisterActionHandler> Create(std::shared_ptr<Wv2Action> action, bool is_register);
  virtual ~RegisterActionHandler() = default;
  virtual void Handle(PanePtr pane) = 0;
};

// Serves ids 3 and 15 through two entry points; one command uses just one of them.
class GeneralActionHandler {
 public:
  static std::shared_ptr<GeneralActionHandler> Create(std::shared_ptr<Wv2Action> action);
  virtual ~GeneralActionHandler() = default;
  // Called for id 3, the one case in which the native window handle is passed along with the pane.
  virtual void Handle(PanePtr pane, HWND window) = 0;
  // Called for id 15, which needs no window handle.
  virtual void HandleHistory(PanePtr pane) = 0;
};

// Serves ids 4, 5 and 6. The id is not passed separately, so the action given to Create is what
// distinguishes them.
class LoadUrlActionHandler {
 public:
  static std::shared_ptr<LoadUrlActionHandler> Create(std::shared_ptr<Wv2Action> action);
  virtual ~LoadUrlActionHandler() = default;
  virtual void Handle(PanePtr pane) = 0;
};

class ExecJscriptActionHandler {
 public:
  static std::shared_ptr<ExecJscriptActionHandler> Create(std::shared_ptr<Wv2Action> action);
  virtual ~ExecJscriptActionHandler() = default;
  virtual void Handle(PanePtr pane) = 0;
};

// Serves ids 8 and 9, again told apart only through the action.
class CookieMgrActionHandler {
 public:
  static std::shared_ptr<CookieMgrActionHandler> Create(std::shared_ptr<Wv2Action> action);
  virtual ~CookieMgrActionHandler() = default;
  virtual void Handle(PanePtr pane) = 0;
};

class UserAgentActionHandler {
 public:
  static std::shared_ptr<UserAgentActionHandler> Create(std::shared_ptr<Wv2Action> action);
  virtual ~UserAgentActionHandler() = default;
  virtual void Handle(PanePtr pane) = 0;
};

// Serves ids 11, 12 and 14; id 13 lies between them but goes to UpdateSettingsActionHandler.
class ViewPropertiesActionHandler {
 public:
  static std::shared_ptr<ViewPropertiesActionHandler> Create(std::shared_ptr<Wv2Action> action);
  virtual ~ViewPropertiesActionHandler() = default;
  virtual void Handle(PanePtr pane) = 0;
};

class UpdateSettingsActionHandler {
 public:
  static std::shared_ptr<UpdateSettingsActionHandler> Create(std::shared_ptr<Wv2Action> action);
  virtual ~UpdateSettingsActionHandler() = default;
  virtual void Handle(PanePtr pane) = 0;
};

// Runs one command against a window's pane: ids outside 1 to 15 do nothing.
void DispatchAction(std::shared_ptr<Wv2Action> action, const PanePtr& pane, HWND window);

}  // namespace wv2

#endif  // BROWSERHOST_WV2_ACTION_HANDLERS_H_
