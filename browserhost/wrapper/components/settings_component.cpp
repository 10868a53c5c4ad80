/*
 * Each method reaches the settings through the weak controller, leaves early when there are none,
 * and converts between the runtime's BOOL or text and the caller's bool or wide string.
 */
#include "browserhost/wrapper/components/settings_component.h"

#include "browserhost/wrapper/basic/runtime_text.h"
#include "browserhost/wrapper/basic/webview_accessors.h"

void SettingsComponent::GetUserAgent(std::wstring& out) {
  // Cleared before the settings are looked up, so the caller's old text does not survive an early
  // return.
  out.clear();
  auto settings = GetWebViewSettings2(controller_);
  if (!settings) return;
  LPWSTR text = nullptr;
  settings->get_UserAgent(&text);
  out = TakeRuntimeText(text);
}

void SettingsComponent::SetUserAgent(const std::wstring& user_agent) {
  // The user agent is a member of the second settings interface; the other methods need only the
  // first.
  auto settings = GetWebViewSettings2(controller_);
  if (!settings) return;
  // A text with invalid characters cannot be a header value; it is not applied.
  auto text = ToRuntimeText(user_agent);
  if (!text) return;
  settings->put_UserAgent(text->c_str());
}

bool SettingsComponent::GetDefaultContextMenusEnabled() {
  auto settings = GetWebViewSettings(controller_);
  if (!settings) return false;
  // Stays FALSE if the getter writes nothing.
  BOOL enabled = FALSE;
  settings->get_AreDefaultContextMenusEnabled(&enabled);
  return enabled != FALSE;
}

void SettingsComponent::SetDefaultContextMenusEnabled(bool enabled) {
  auto settings = GetWebViewSettings(controller_);
  if (settings) settings->put_AreDefaultContextMenusEnabled(enabled ? TRUE : FALSE);
}

void SettingsComponent::DisableDevTools() {
  auto settings = GetWebViewSettings(controller_);
  if (settings) settings->put_AreDevToolsEnabled(FALSE);
}

void SettingsComponent::DisableStatusBar() {
  auto settings = GetWebViewSettings(controller_);
  if (settings) settings->put_IsStatusBarEnabled(FALSE);
}
