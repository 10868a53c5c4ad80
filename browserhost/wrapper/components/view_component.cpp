/*
 * Forwards bounds, zoom and source to the runtime, looking the controller or web view up again
 * from the weak pointer on each call, so one that has gone away turns a setter into a no-op and
 * leaves a getter its start value.
 */
#include "browserhost/wrapper/components/view_component.h"

#include "browserhost/wrapper/basic/runtime_text.h"
#include "browserhost/wrapper/basic/webview_accessors.h"

void ViewComponent::ApplyBounds() {
  auto controller = GetWebViewController(controller_);
  if (controller) controller->put_Bounds(bounds);
}

double ViewComponent::GetZoomFactor() {
  double factor = 1.0;
  auto controller = GetWebViewController(controller_);
  if (controller) controller->get_ZoomFactor(&factor);
  return factor;
}

void ViewComponent::SetZoomFactor(double factor) {
  auto controller = GetWebViewController(controller_);
  if (controller) controller->put_ZoomFactor(factor);
}

void ViewComponent::GetSource(std::wstring& out) {
  // Cleared first, so the early return leaves empty text and not the caller's old value.
  out.clear();
  auto view = GetCoreWebView(controller_);
  if (!view) return;
  LPWSTR text = nullptr;
  view->get_Source(&text);
  out = TakeRuntimeText(text);
}
