#include "browserhost/wv2/handlers/listeners.h"

#include "browserhost/wrapper/basic/exec_scripts_event_listener.h"
#include "browserhost/wrapper/basic/navigation_event_listener.h"

namespace wv2::handlers {

// Each listener lives on by its own registration until its events have come;
// the handler lets go of it when it returns.
void Navigate(const std::shared_ptr<WebViewPane>& pane, const SharedWString& text, bool as_html,
              const HeaderMap& headers, const std::shared_ptr<evts::Navigation>& navigation) {
  if (auto listener = NavigationEventListener::Create(pane)) listener->Navigate(text, as_html, headers, navigation);
}

void NavigateWithRequest(const std::shared_ptr<WebViewPane>& pane, const SharedWString& uri,
                         const SharedWString& method, const SharedBytes& body, const HeaderMap& headers,
                         const std::shared_ptr<evts::Navigation>& navigation) {
  if (auto listener = NavigationEventListener::Create(pane)) {
    listener->NavigateWithRequest(uri, method, body, headers, navigation);
  }
}

void ExecuteScript(const std::shared_ptr<WebViewPane>& pane, const SharedWString& script,
                   const std::shared_ptr<evts::ScriptComplete>& complete) {
  if (auto listener = ExecScriptsEventListener::Create(pane)) listener->Execute(script, complete);
}

}  // namespace wv2::handlers
