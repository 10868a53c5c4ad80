/*
 * Subscribes to the web view's context-menu event for the life of the component. The constructor
 * registers InspectRequest, and the destructor removes it with the stored token if the
 * registration succeeded. InspectRequest reads from the event arguments and writes nothing back to
 * them.
 */
#include "browserhost/wrapper/components/context_menu_component.h"

#include "browserhost/wrapper/basic/event_handler.h"
#include "browserhost/wrapper/basic/webview_accessors.h"

namespace {

void InspectRequest(ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
  if (args == nullptr) return;
  com::ComPtr<ICoreWebView2ContextMenuItemCollection> items;
  com::ComPtr<ICoreWebView2ContextMenuTarget> target;
  args->get_MenuItems(items.ReleaseAndGetAddressOf());
  args->get_ContextMenuTarget(target.ReleaseAndGetAddressOf());
  if (!items || !target) return;
  COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND kind = COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_PAGE;
  target->get_Kind(&kind);
  std::uint32_t count = 0;
  items->get_Count(&count);
  // Page, image and selection menus always hold items; the menu is left to
  // the runtime either way: nothing is changed, handled or deferred.
  (void)count;
}

}  // namespace

ContextMenuComponent::ContextMenuComponent(std::shared_ptr<WebViewController> controller) : controller_(controller) {
  auto view = GetCoreWebView2_11(controller_);
  if (!view) return;
  auto handler = MakeHandler<ICoreWebView2ContextMenuRequestedEventHandler, ICoreWebView2,
                             ICoreWebView2ContextMenuRequestedEventArgs>(&InspectRequest);
  // Keeps the outcome because context_menu_token_ identifies a registration only after a
  // successful add. With a missing view or a failed add the flag stays false, and the destructor
  // then leaves the web view alone.
  subscribed_ = SUCCEEDED(view->add_ContextMenuRequested(handler.Get(), &context_menu_token_));
}

ContextMenuComponent::~ContextMenuComponent() {
  if (!subscribed_) return;
  auto view = GetCoreWebView2_11(controller_);
  if (view) view->remove_ContextMenuRequested(context_menu_token_);
}
