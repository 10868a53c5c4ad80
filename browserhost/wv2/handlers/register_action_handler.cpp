/*
 * Adds or removes an observer on the components of a pane. The flag given at creation picks the
 * family of commands accepted, and the observer type inside the command picks the component:
 * navigation events go to ScenarioMonitorEvents, lifecycle to LifespanComponent and credentials to
 * ScenarioAuthentication. A command that fits none of these is reported to the debug output.
 */
#include "browserhost/base/check.h"
#include "browserhost/wrapper/components/scenario_authentication.h"
#include "browserhost/wrapper/components/scenario_monitor_events.h"
#include "browserhost/wv2/action_handlers.h"
#include "browserhost/wv2/handlers/handler_support.h"
#include "platform/debug_output.h"

namespace wv2 {
namespace {

using handlers::Match;

class RegisterActionHandlerImpl : public RegisterActionHandler,
                                  public std::enable_shared_from_this<RegisterActionHandlerImpl> {
 public:
  RegisterActionHandlerImpl(std::shared_ptr<Wv2Action> action, bool is_register)
      : action(std::move(action)), isRegister(is_register) {}

  void Handle(PanePtr pane) override {
    if (isRegister) {
      if (HandleAs<RegisterObserverAction>(pane)) return;
    } else {
      if (HandleAs<UnregisterObserverAction>(pane)) return;
    }
    // Also reached when the flag and the command disagree, such as an unregister command in a
    // handler created for registering.
    platform::debug_output::write(isRegister ? "cannot find action handler for register, CHECK failure: false\n"
                                             : "cannot find action handler for unregister, CHECK failure: false\n");
  }

 private:
  // Command is the register or the unregister template, so one chain of type tests serves both.
  // True means that the type was recognised, not that the observer was added or removed: a null
  // pane or a missing component still ends in true.
  template <template <typename> class Command>
  bool HandleAs(const PanePtr& pane) {
    if (auto* c = Match<Command<evts::ObserverNavi>>(action)) {
      Navigation(pane, std::get<0>(c->args));
    } else if (Match<Command<evts::ObserverJs>>(action)) {
      Script(pane);
    } else if (auto* c = Match<Command<evts::ObserverLifecycle>>(action)) {
      Lifecycle(pane, std::get<0>(c->args));
    } else if (auto* c = Match<Command<evts::ObserverCredential>>(action)) {
      Credential(pane, std::get<0>(c->args));
    } else {
      return false;
    }
    return true;
  }

  void Navigation(const PanePtr& pane, const std::shared_ptr<evts::ObserverNavi>& observer) {
    auto self = shared_from_this();
    BH_CHECK_RETURN(pane, "pane");
    auto* scenario = pane->FindComponent<ScenarioMonitorEvents>();
    BH_CHECK_RETURN(scenario, "component");
    // Removal goes by event kind and never looks at the observer, so it comes before the null test
    // below and works with an empty observer too.
    if (!isRegister) {
      scenario->RemoveHandler(ScenarioMonitorEvents::kNavigationStarting);
      scenario->RemoveHandler(ScenarioMonitorEvents::kDOMContentLoaded);
      scenario->RemoveHandler(ScenarioMonitorEvents::kNavigationCompleted);
      return;
    }
    if (!observer) return;
    // An observer may leave callbacks unset, and no handler is added for those. The lambdas hold
    // copies of the callbacks, so they do not need the observer object to stay alive.
    if (auto starting = observer->OnNavigationStarting) {
      scenario->AddNavigationStarting(
          [starting](std::uint64_t id, const SharedWString& uri) { starting(id, uri); });
    }
    if (auto loaded = observer->OnDOMContentLoaded) {
      scenario->AddDOMContentLoaded([loaded](std::uint64_t id, const SharedWString& uri) { loaded(id, uri); });
    }
    if (auto completed = observer->OnNavigationCompleted) {
      scenario->AddNavigationCompleted([completed](std::uint64_t id, std::int32_t status, const SharedWString& uri) {
        completed(id, status, uri);
      });
    }
  }

  void Script(const PanePtr& pane) {
    auto self = shared_from_this();
    BH_CHECK_RETURN(pane, "pane");
    BH_CHECK_RETURN(pane->FindComponent<ScenarioMonitorEvents>(), "component");
  }

  void Lifecycle(const PanePtr& pane, const std::shared_ptr<evts::ObserverLifecycle>& observer) {
    auto self = shared_from_this();
    BH_CHECK_RETURN(pane, "pane");
    auto* lifespan = pane->FindComponent<LifespanComponent>();
    BH_CHECK_RETURN(lifespan, "component");
    if (!observer) return;
    if (isRegister) {
      // The id is the key for both calls, so an unregister command must carry the id used to
      // register. It need not carry the same observer object.
      lifespan->SetLifecycleObserver(observer->id, observer);
    } else {
      lifespan->RemoveLifecycleObserver(observer->id);
    }
  }

  void Credential(const PanePtr& pane, const std::shared_ptr<evts::ObserverCredential>& observer) {
    auto self = shared_from_this();
    BH_CHECK_RETURN(pane, "pane");
    auto* scenario = pane->FindComponent<ScenarioAuthentication>();
    BH_CHECK_RETURN(scenario, "component");
    if (!observer) return;
    if (isRegister) {
      scenario->SetCredentialObserver(observer);
    } else {
      // Unlike the lifecycle case, no id is involved: the observer pointer itself is passed to say
      // which one to clear.
      scenario->ClearCredentialObserver(observer);
    }
  }

  std::shared_ptr<Wv2Action> action;
  // Decides both which commands are accepted and whether the helpers add or remove.
  bool isRegister;
};

}  // namespace

std::shared_ptr<RegisterActionHandler> RegisterActionHandler::Create(std::shared_ptr<Wv2Action> action,
                                                                     bool is_register) {
  return base::MakeDisposable<RegisterActionHandler, RegisterActionHandlerImpl>(std::move(action), is_register);
}

}  // namespace wv2
