/*
 * Starts the navigation that one stored command asks for: to an address, to HTML text or with a
 * full request. Handle unpacks the command by type and passes its parts to a new navigation
 * listener, which reports to the command's navigation record. Other commands are ignored.
 */
#include "browserhost/wv2/action_handlers.h"
#include "browserhost/wv2/handlers/handler_support.h"
#include "browserhost/wv2/handlers/listeners.h"

namespace wv2 {
namespace {

using handlers::Match;

class LoadUrlActionImpl : public LoadUrlActionHandler, public std::enable_shared_from_this<LoadUrlActionImpl> {
 public:
  explicit LoadUrlActionImpl(std::shared_ptr<Wv2Action> action) : action(std::move(action)) {}

  void Handle(PanePtr pane) override {
    if (auto* command = Match<LoadUrlAction>(action)) {
      auto& [url, headers, navigation] = command->args;
      // Holds the handler during the call, since the names bound above refer into the command it
      // owns.
      auto self = shared_from_this();
      handlers::Navigate(pane, url, false, headers, navigation);
    } else if (auto* command = Match<LoadHtmlAction>(action)) {
      auto& [html, headers, navigation] = command->args;
      auto self = shared_from_this();
      // The flag marks the text as markup to show, not an address to open.
      handlers::Navigate(pane, html, true, headers, navigation);
    } else if (auto* command = Match<LoadRequestAction>(action)) {
      auto& [uri, method, body, headers, navigation] = command->args;
      auto self = shared_from_this();
      handlers::NavigateWithRequest(pane, uri, method, body, headers, navigation);
    }
  }

 private:
  std::shared_ptr<Wv2Action> action;
};

}  // namespace

std::shared_ptr<LoadUrlActionHandler> LoadUrlActionHandler::Create(std::shared_ptr<Wv2Action> action) {
  return base::MakeDisposable<LoadUrlActionHandler, LoadUrlActionImpl>(std::move(action));
}

}  // namespace wv2
