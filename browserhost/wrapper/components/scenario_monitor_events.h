// Subscribes the host's navigation observer callbacks to the web view's
// NavigationStarting, DOMContentLoaded and NavigationCompleted events, one
// subscription per event: a second add replaces the first. Every
// subscription still live ends with the scenario. UI thread only.
#ifndef BROWSERHOST_WRAPPER_COMPONENTS_SCENARIO_MONITOR_EVENTS_H_
#define BROWSERHOST_WRAPPER_COMPONENTS_SCENARIO_MONITOR_EVENTS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "browserhost/base/shared_wstring.h"
#include "browserhost/wrapper/basic/component.h"
#include "hostlibs/webview2/webview2.h"

class WebViewController;

class ScenarioMonitorEvents : public Component {
 public:
  // Event ids of RemoveHandler; only 0, 4 and 5 are added here.
  enum EventId : int {
    kNavigationStarting = 0,
    kSourceChanged = 1,
    kContentLoading = 2,
    kHistoryChanged = 3,
    kDOMContentLoaded = 4,
    kNavigationCompleted = 5,
  };
  using NavigationCallback = std::function<void(std::uint64_t, const wv2::SharedWString&)>;
  using CompletedCallback = std::function<void(std::uint64_t, std::int32_t, const wv2::SharedWString&)>;

  explicit ScenarioMonitorEvents(std::shared_ptr<WebViewController> controller) : controller_(controller) {}
  ~ScenarioMonitorEvents() override;

  void AddNavigationStarting(NavigationCallback callback);
  void AddDOMContentLoaded(NavigationCallback callback);
  void AddNavigationCompleted(CompletedCallback callback);
  void RemoveHandler(int event_id);

  // The status a completed navigation reports: its HTTP status when it
  // succeeded, else its web error status, else (error 0) its HTTP status.
  static std::int32_t CompletionStatus(bool success, std::int32_t web_error, std::int32_t http_status);

 private:
  std::weak_ptr<WebViewController> controller_;
  std::map<int, EventRegistrationToken> tokens_;
};

#endif  // BROWSERHOST_WRAPPER_COMPONENTS_SCENARIO_MONITOR_EVENTS_H_
