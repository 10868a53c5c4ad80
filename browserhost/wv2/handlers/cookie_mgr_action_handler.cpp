/*
 * Carries out one stored cookie command, a read or a deletion, on the pane passed to Handle. The
 * command's type picks the branch, and its arguments go on to the pane's ScenarioCookieManagement
 * component, which does the work. A command of another type is ignored.
 */
#include "browserhost/base/check.h"
#include "browserhost/wrapper/components/scenario_cookie_management.h"
#include "browserhost/wv2/action_handlers.h"
#include "browserhost/wv2/handlers/handler_support.h"

namespace wv2 {
namespace {

using handlers::Match;

class CookieMgrActionHandlerImpl : public CookieMgrActionHandler,
                                   public std::enable_shared_from_this<CookieMgrActionHandlerImpl> {
 public:
  explicit CookieMgrActionHandlerImpl(std::shared_ptr<Wv2Action> action) : action(std::move(action)) {}

  void Handle(PanePtr pane) override {
    if (auto* command = Match<GetCookiesAction>(action)) {
      // The strong reference keeps this handler, and with it the command whose arguments are read
      // below, alive through the component call. lock() gives null rather than throwing when no
      // shared_ptr owns the handler.
      auto self = weak_from_this().lock();
      if (!self) return;
      auto* scenario = Scenario(pane);
      if (scenario == nullptr) return;
      // A missing address asks for nothing rather than for every cookie.
      const auto& uri = std::get<0>(command->args);
      if (!uri) return;
      scenario->get_Cookies(*uri, std::get<1>(command->args));
    } else if (auto* command = Match<DeleteCookiesAction>(action)) {
      auto self = weak_from_this().lock();
      if (!self) return;
      auto* scenario = Scenario(pane);
      if (scenario == nullptr) return;
      // An empty address deletes every cookie; a missing one deletes none.
      const auto& uri = std::get<0>(command->args);
      if (!uri) return;
      scenario->clear_Cookies(*uri);
    }
  }

 private:
  // The result is borrowed from the pane, so it is used only while the caller holds the pane.
  static ScenarioCookieManagement* Scenario(const PanePtr& pane) {
    BH_CHECK_RETURN(pane, "pane", nullptr);
    auto* scenario = pane->FindComponent<ScenarioCookieManagement>();
    BH_CHECK_RETURN(scenario, "component", nullptr);
    return scenario;
  }

  std::shared_ptr<Wv2Action> action;
};

}  // namespace

std::shared_ptr<CookieMgrActionHandler> CookieMgrActionHandler::Create(std::shared_ptr<Wv2Action> action) {
  return base::MakeDisposable<CookieMgrActionHandler, CookieMgrActionHandlerImpl>(std::move(action));
}

}  // namespace wv2
