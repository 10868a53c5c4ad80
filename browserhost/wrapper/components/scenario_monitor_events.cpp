/*
 * Each Add method turns a runtime event into plain values for a host callback: it gets the view,
 * drops any earlier subscription, wraps the callback in a handler and files the returned token
 * under the event's id. RemoveHandler later finds that token and ends the subscription, so the
 * token map is the one record of what is live. The handlers own their callback and hold no pointer
 * to this object.
 */
#include "browserhost/wrapper/components/scenario_monitor_events.h"

#include <utility>
#include <vector>

#include "browserhost/wrapper/basic/event_handler.h"
#include "browserhost/wrapper/basic/runtime_text.h"
#include "browserhost/wrapper/basic/webview_accessors.h"

namespace {

// DOMContentLoaded and NavigationCompleted take their URI from here, the view's current source,
// because their handlers read none from the arguments. A null sender leaves the text null.
wv2::SharedWString SourceOf(ICoreWebView2* sender) {
  LPWSTR text = nullptr;
  if (sender != nullptr) sender->get_Source(&text);
  return wv2::MakeSharedWString(TakeRuntimeText(text));
}

}  // namespace

ScenarioMonitorEvents::~ScenarioMonitorEvents() {
  // RemoveHandler erases from tokens_, which would invalidate the iterator of a loop running over
  // the map, so the ids are copied out first.
  std::vector<int> ids;
  for (const auto& [id, token] : tokens_) ids.push_back(id);
  for (int id : ids) RemoveHandler(id);
}

// Error 12 with HTTP 404 gives 12; error 0 with HTTP 404 gives 404. Both kinds of number share one
// result, so the value alone does not tell which it is.
std::int32_t ScenarioMonitorEvents::CompletionStatus(bool success, std::int32_t web_error, std::int32_t http_status) {
  if (success) return http_status;
  return web_error != 0 ? web_error : http_status;
}

void ScenarioMonitorEvents::AddNavigationStarting(NavigationCallback callback) {
  auto view = GetCoreWebView(controller_);
  if (!view) return;
  RemoveHandler(kNavigationStarting);
  auto handler =
      MakeHandler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2, ICoreWebView2NavigationStartingEventArgs>(
          [callback = std::move(callback)](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            if (!callback || args == nullptr) return;
            std::uint64_t id = 0;
            args->get_NavigationId(&id);
            LPWSTR text = nullptr;
            args->get_Uri(&text);
            callback(id, wv2::MakeSharedWString(TakeRuntimeText(text)));
          });
  EventRegistrationToken token{};
  // Only a successful add leaves a token, so the map never names a subscription that was not made.
  if (SUCCEEDED(view->add_NavigationStarting(handler.Get(), &token))) tokens_[kNavigationStarting] = token;
}

void ScenarioMonitorEvents::AddDOMContentLoaded(NavigationCallback callback) {
  // This event belongs to the second view interface. Without it the method leaves any earlier
  // subscription alone.
  auto view = GetCoreWebView2_2(controller_);
  if (!view) return;
  RemoveHandler(kDOMContentLoaded);
  auto handler =
      MakeHandler<ICoreWebView2DOMContentLoadedEventHandler, ICoreWebView2, ICoreWebView2DOMContentLoadedEventArgs>(
          [callback = std::move(callback)](ICoreWebView2* sender, ICoreWebView2DOMContentLoadedEventArgs* args) {
            if (!callback || args == nullptr) return;
            std::uint64_t id = 0;
            args->get_NavigationId(&id);
            callback(id, SourceOf(sender));
          });
  EventRegistrationToken token{};
  if (SUCCEEDED(view->add_DOMContentLoaded(handler.Get(), &token))) tokens_[kDOMContentLoaded] = token;
}

void ScenarioMonitorEvents::AddNavigationCompleted(CompletedCallback callback) {
  auto view = GetCoreWebView(controller_);
  if (!view) return;
  RemoveHandler(kNavigationCompleted);
  auto handler = MakeHandler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2,
                             ICoreWebView2NavigationCompletedEventArgs>(
      [callback = std::move(callback)](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) {
        if (!callback || args == nullptr) return;
        std::uint64_t id = 0;
        args->get_NavigationId(&id);
        BOOL success = FALSE;
        args->get_IsSuccess(&success);
        COREWEBVIEW2_WEB_ERROR_STATUS error = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
        args->get_WebErrorStatus(&error);
        std::int32_t http = 0;
        // The HTTP status is read through the second form of the arguments. Where that form is
        // absent http stays 0, and a successful navigation then reports 0.
        com::ComPtr<ICoreWebView2NavigationCompletedEventArgs> held(args);
        com::ComPtr<ICoreWebView2NavigationCompletedEventArgs2> second;
        if (SUCCEEDED(held.As(&second)) && second) second->get_HttpStatusCode(&http);
        callback(id, CompletionStatus(success != FALSE, error, http), SourceOf(sender));
      });
  EventRegistrationToken token{};
  if (SUCCEEDED(view->add_NavigationCompleted(handler.Get(), &token))) tokens_[kNavigationCompleted] = token;
}

void ScenarioMonitorEvents::RemoveHandler(int event_id) {
  auto view = GetCoreWebView(controller_);
  if (!view) return;
  auto found = tokens_.find(event_id);
  if (found == tokens_.end()) return;
  EventRegistrationToken token = found->second;
  switch (event_id) {
    case kNavigationStarting:
      view->remove_NavigationStarting(token);
      break;
    case kSourceChanged:
      view->remove_SourceChanged(token);
      break;
    case kContentLoading:
      view->remove_ContentLoading(token);
      break;
    case kHistoryChanged:
      view->remove_HistoryChanged(token);
      break;
    case kDOMContentLoaded: {
      auto second = GetCoreWebView2_2(controller_);
      // Returning here keeps the map entry, since nothing was unsubscribed.
      if (!second) return;
      second->remove_DOMContentLoaded(token);
      break;
    }
    case kNavigationCompleted:
      view->remove_NavigationCompleted(token);
      break;
    default:
      return;
  }
  // Reached only after a remove call was made.
  tokens_.erase(found);
}
