/*
 * Lets the callback of one stored SettingsAction inspect and change whether the pane's default
 * context menus are enabled. Handle reads the setting, runs the callback, and writes the setting
 * back only when the callback asks for it. The callback runs synchronously inside Handle.
 */
#include "browserhost/base/check.h"
#include "browserhost/wrapper/components/settings_component.h"
#include "browserhost/wv2/action_handlers.h"
#include "browserhost/wv2/handlers/handler_support.h"

namespace wv2 {
namespace {

class UpdateSettingsActionHandlerImpl : public UpdateSettingsActionHandler,
                                        public std::enable_shared_from_this<UpdateSettingsActionHandlerImpl> {
 public:
  explicit UpdateSettingsActionHandlerImpl(std::shared_ptr<Wv2Action> action) : action(std::move(action)) {}

  void Handle(PanePtr pane) override {
    auto* command = handlers::Match<SettingsAction>(action);
    if (command == nullptr) return;
    auto self = shared_from_this();
    BH_CHECK_RETURN(pane, "pane");
    auto* settings = pane->FindComponent<SettingsComponent>();
    BH_CHECK_RETURN(settings, "component");
    const auto& update = std::get<0>(command->args);
    if (!update || !update->callback) return;
    bool enabled = settings->GetDefaultContextMenusEnabled();
    // Starts false, so a callback that leaves the flag alone changes nothing. When it is set, the
    // value written is `enabled` as it stands after the callback.
    bool changed = false;
    update->callback(enabled, &changed);
    if (changed) settings->SetDefaultContextMenusEnabled(enabled);
  }

 private:
  std::shared_ptr<Wv2Action> action;
};

}  // namespace

std::shared_ptr<UpdateSettingsActionHandler> UpdateSettingsActionHandler::Create(std::shared_ptr<Wv2Action> action) {
  return base::MakeDisposable<UpdateSettingsActionHandler, UpdateSettingsActionHandlerImpl>(std::move(action));
}

}  // namespace wv2
