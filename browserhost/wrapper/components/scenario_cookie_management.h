// Reads the cookies of a URI for the host and deletes cookies. Results come
// later, when the runtime's cookie query completes. UI thread only.
#ifndef BROWSERHOST_WRAPPER_COMPONENTS_SCENARIO_COOKIE_MANAGEMENT_H_
#define BROWSERHOST_WRAPPER_COMPONENTS_SCENARIO_COOKIE_MANAGEMENT_H_

#include <memory>
#include <string>
#include <vector>

#include "browserhost/base/evts.h"
#include "browserhost/wrapper/basic/component.h"
#include "hostlibs/com/com_ptr.h"
#include "hostlibs/webview2/webview2.h"

class WebViewController;

// Receives the cookies the runtime returned for one query.
class CookieVisitor {
 public:
  virtual ~CookieVisitor() = default;
  virtual void Visit(const std::vector<com::ComPtr<ICoreWebView2Cookie>>& cookies) = 0;
};

class ScenarioCookieManagement : public Component {
 public:
  explicit ScenarioCookieManagement(std::shared_ptr<WebViewController> controller) : controller_(controller) {}
  ~ScenarioCookieManagement() override = default;

  // One OnCookie call per cookie of `uri`, in the runtime's order.
  void get_Cookies(const std::wstring& uri, std::shared_ptr<evts::CookieObtain> callback);
  // Deletes the cookies of `uri`, or every cookie for an empty `uri`.
  void clear_Cookies(std::wstring uri);

 private:
  std::weak_ptr<WebViewController> controller_;
};

#endif  // BROWSERHOST_WRAPPER_COMPONENTS_SCENARIO_COOKIE_MANAGEMENT_H_
