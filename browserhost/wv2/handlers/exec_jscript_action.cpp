/*
 * Runs the script of one stored RunScriptAction in the given pane, through a script listener that
 * reports to the command's own completion record.
 */
#include "browserhost/base/check.h"
#include "browserhost/wv2/action_handlers.h"
#include "browserhost/wv2/handlers/handler_support.h"
#include "browserhost/wv2/handlers/listeners.h"

namespace wv2 {
namespace {

class ExecJscriptActionImpl : public ExecJscriptActionHandler,
                              public std::enable_shared_from_this<ExecJscriptActionImpl> {
 public:
  explicit ExecJscriptActionImpl(std::shared_ptr<Wv2Action> action) : action(std::move(action)) {}

  void Handle(PanePtr pane) override {
    auto* command = handlers::Match<RunScriptAction>(action);
    BH_CHECK_RETURN(command, "action");
    // These are references into the command, which the action member keeps alive. The outcome goes
    // to `complete`, so Handle itself has nothing to return.
    auto& [script, complete] = command->args;
    handlers::ExecuteScript(pane, script, complete);
  }

 private:
  std::shared_ptr<Wv2Action> action;
};

}  // namespace

std::shared_ptr<ExecJscriptActionHandler> ExecJscriptActionHandler::Create(std::shared_ptr<Wv2Action> action) {
  return base::MakeDisposable<ExecJscriptActionHandler, ExecJscriptActionImpl>(std::move(action));
}

}  // namespace wv2
