// Owner of the runtime's environment-options object, made with the target
// version the wrapper is built for, single sign-on off and the language
// "en_US". UI thread only.
#ifndef BROWSERHOST_WRAPPER_BASIC_WEBVIEW_ENV_OPTIONS_H_
#define BROWSERHOST_WRAPPER_BASIC_WEBVIEW_ENV_OPTIONS_H_

#include <memory>
#include <string>

#include "browserhost/wrapper/basic/raw_inspector.h"

// The ids under which Inspect hands out the runtime options object.
inline constexpr GUID kWebViewEnvOptionsId{0x3b8e51a0, 0x6f2d, 0x4c11, {0xa5, 0x0e, 0x71, 0x2b, 0x9d, 0x44, 0xc3, 0x01}};
inline constexpr GUID kWebViewEnvOptionsAltId{0x3b8e51a0, 0x6f2d, 0x4c11, {0xa5, 0x0e, 0x71, 0x2b, 0x9d, 0x44, 0xc3, 0x02}};

class WebViewEnvOptions : public RawInspector {
 public:
  static std::shared_ptr<WebViewEnvOptions> Create();

  ~WebViewEnvOptions() override = default;
  // An empty language is ignored.
  virtual std::wstring GetLanguage() = 0;
  virtual void SetLanguage(const std::wstring& language) = 0;
  virtual bool GetAllowSingleSignOnUsingOSPrimaryAccount() = 0;
  virtual void SetAllowSingleSignOnUsingOSPrimaryAccount(bool allow) = 0;
  virtual std::wstring GetAdditionalBrowserArguments() = 0;
  virtual void SetAdditionalBrowserArguments(const std::wstring& arguments) = 0;
};

#endif  // BROWSERHOST_WRAPPER_BASIC_WEBVIEW_ENV_OPTIONS_H_
