// Adjusts the web view's settings: developer tools and status bar (switched
// off when the pane is built), user agent and default context menus (from
// the commands). Reaches the settings afresh on every call; without a web
// view the getters give their starting value and the setters do nothing.
// UI thread only.
#ifndef BROWSERHOST_WRAPPER_COMPONENTS_SETTINGS_COMPONENT_H_
#define BROWSERHOST_WRAPPER_COMPONENTS_SETTINGS_COMPONENT_H_

#include <memory>
#include <string>

#include "browserhost/wrapper/basic/component.h"

class WebViewController;

class SettingsComponent : public Component {
 public:
  explicit SettingsComponent(std::shared_ptr<WebViewController> controller) : controller_(controller) {}
  ~SettingsComponent() override = default;

  void GetUserAgent(std::wstring& out);
  void SetUserAgent(const std::wstring& user_agent);
  bool GetDefaultContextMenusEnabled();
  void SetDefaultContextMenusEnabled(bool enabled);
  void DisableDevTools();
  void DisableStatusBar();

 private:
  std::weak_ptr<WebViewController> controller_;
};

#endif  // BROWSERHOST_WRAPPER_COMPONENTS_SETTINGS_COMPONENT_H_
