// What the command handlers share: the disposable creation of a one-shot
// handler and the way to the pane's web-view controller.
#ifndef BROWSERHOST_WV2_HANDLERS_HANDLER_SUPPORT_H_
#define BROWSERHOST_WV2_HANDLERS_HANDLER_SUPPORT_H_

#include <memory>

#include "browserhost/base/action.h"
#include "browserhost/base/dispose.h"
#include "browserhost/wrapper/basic/webview_pane.h"
#include "browserhost/wrapper/components/lifespan_component.h"

class WebViewController;

namespace wv2::handlers {

// The controller every component of the pane refers to (the lifespan
// component keeps it); empty when the pane has none.
inline std::weak_ptr<WebViewController> PaneController(const std::shared_ptr<WebViewPane>& pane) {
  auto* lifespan = pane ? pane->FindComponent<LifespanComponent>() : nullptr;
  if (lifespan == nullptr) return {};
  return lifespan->GetController();
}

// The payload element I of a command of exact type T, or nullptr when the
// command is of another type.
template <typename T>
T* Match(const std::shared_ptr<Wv2Action>& action) {
  return dynamic_cast<T*>(action.get());
}

}  // namespace wv2::handlers

#endif  // BROWSERHOST_WV2_HANDLERS_HANDLER_SUPPORT_H_
