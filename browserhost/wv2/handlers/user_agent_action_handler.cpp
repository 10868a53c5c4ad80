/*
 * Lets the callback of one stored UserAgentAction read and replace the pane's user agent. Handle
 * takes the current text from SettingsComponent, offers it to the callback in a shared string, and
 * stores the result only when the callback reports a change.
 */
#include "browserhost/base/check.h"
#include "browserhost/wrapper/components/settings_component.h"
#include "browserhost/wv2/action_handlers.h"
#include "browserhost/wv2/handlers/handler_support.h"

namespace wv2 {
namespace {

class UserAgentActionHandlerImpl : public UserAgentActionHandler,
                                   public std::enable_shared_from_this<UserAgentActionHandlerImpl> {
 public:
  explicit UserAgentActionHandlerImpl(std::shared_ptr<Wv2Action> action) : action(std::move(action)) {}

  void Handle(PanePtr pane) override {
    auto* command = handlers::Match<UserAgentAction>(action);
    if (command == nullptr) return;
    auto self = shared_from_this();
    BH_CHECK_RETURN(pane, "pane");
    auto* settings = pane->FindComponent<SettingsComponent>();
    BH_CHECK_RETURN(settings, "component");
    std::wstring current;
    settings->GetUserAgent(current);
    const auto& update = std::get<0>(command->args);
    if (!update || !update->callback) return;
    SharedWString text = MakeSharedWString(current);
    // The flag alone decides the write: an edited text is dropped if the callback leaves this
    // false, and an unedited one is stored again if it sets it.
    bool changed = false;
    update->callback(text, &changed);
    // The callback edits the text it was given in place.
    if (changed) settings->SetUserAgent(*text);
  }

 private:
  std::shared_ptr<Wv2Action> action;
};

}  // namespace

std::shared_ptr<UserAgentActionHandler> UserAgentActionHandler::Create(std::shared_ptr<Wv2Action> action) {
  return base::MakeDisposable<UserAgentActionHandler, UserAgentActionHandlerImpl>(std::move(action));
}

}  // namespace wv2
