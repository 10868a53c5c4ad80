// Looks at every context-menu request and leaves the runtime's default menu
// as it is. UI thread only.
#ifndef BROWSERHOST_WRAPPER_COMPONENTS_CONTEXT_MENU_COMPONENT_H_
#define BROWSERHOST_WRAPPER_COMPONENTS_CONTEXT_MENU_COMPONENT_H_

#include <memory>

#include "browserhost/wrapper/basic/component.h"
#include "hostlibs/webview2/webview2.h"

class WebViewController;

class ContextMenuComponent : public Component {
 public:
  explicit ContextMenuComponent(std::shared_ptr<WebViewController> controller);
  ~ContextMenuComponent() override;

 private:
  std::weak_ptr<WebViewController> controller_;
  EventRegistrationToken context_menu_token_{};
  bool subscribed_ = false;
};

#endif  // BROWSERHOST_WRAPPER_COMPONENTS_CONTEXT_MENU_COMPONENT_H_
