/*
 * Gives each text its own empty string, so a getter's result can be dereferenced until a setter
 * stores an empty pointer.
 */
#include "browserhost/wv2/settings.h"

namespace wv2 {

SettingsImpl::SettingsImpl() {
  Flag1 = true;
  Flag2 = false;
  Flag3 = true;
  WebViewName = std::make_shared<std::wstring>();
  Flag4 = false;
  Text1 = std::make_shared<std::wstring>();
  Text2 = std::make_shared<std::wstring>();
  BrowserFolder = std::make_shared<std::wstring>();
  UserDataFolder = std::make_shared<std::wstring>();
  Language = std::make_shared<std::wstring>();
}

}  // namespace wv2
