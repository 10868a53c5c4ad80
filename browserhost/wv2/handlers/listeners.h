// The handlers' way to the pane's navigation and script listeners: a new
// listener for every command, which reports to the command's own record.
// Without a listener the command has no effect and nothing is reported.
#ifndef BROWSERHOST_WV2_HANDLERS_LISTENERS_H_
#define BROWSERHOST_WV2_HANDLERS_LISTENERS_H_

#include <memory>

#include "browserhost/base/action.h"

class WebViewPane;

namespace wv2::handlers {

void Navigate(const std::shared_ptr<WebViewPane>& pane, const SharedWString& text, bool as_html,
              const HeaderMap& headers, const std::shared_ptr<evts::Navigation>& navigation);
void NavigateWithRequest(const std::shared_ptr<WebViewPane>& pane, const SharedWString& uri,
                         const SharedWString& method, const SharedBytes& body, const HeaderMap& headers,
                         const std::shared_ptr<evts::Navigation>& navigation);
void ExecuteScript(const std::shared_ptr<WebViewPane>& pane, const SharedWString& script,
                   const std::shared_ptr<evts::ScriptComplete>& complete);

}  // namespace wv2::handlers

#endif  // BROWSERHOST_WV2_HANDLERS_LISTENERS_H_
