/*
 * Holds the runtime's options object and keeps no copy of any setting: setters write to the object
 * and getters read back from it. The constructor applies its defaults through the same setters
 * that callers use. Inspect hands out the object itself, which is how environment creation
 * receives the settings, so they must be made before Init. If the object could not be made,
 * setters do nothing and getters return an empty string or false.
 */
#include "browserhost/wrapper/basic/webview_env_options.h"

#include "browserhost/wrapper/basic/runtime_text.h"
#include "hostlibs/com/com_ptr.h"
#include "hostlibs/webview2/webview2.h"

namespace {

constexpr char16_t kTargetVersion[] = u"119.0.2151.40";
constexpr wchar_t kDefaultLanguage[] = L"en_US";

class WebViewEnvOptionsImpl : public WebViewEnvOptions {
 public:
  WebViewEnvOptionsImpl() {
    CreateCoreWebView2EnvironmentOptions(kTargetVersion, options_.ReleaseAndGetAddressOf());
    SetAllowSingleSignOnUsingOSPrimaryAccount(false);
    SetLanguage(kDefaultLanguage);
  }

  bool Inspect(GUID iid, void** out) override {
    if (!IsEqualGUID(iid, kWebViewEnvOptionsId) && !IsEqualGUID(iid, kWebViewEnvOptionsAltId)) return false;
    if (out == nullptr) return false;
    options_.CopyTo(reinterpret_cast<ICoreWebView2EnvironmentOptions**>(out));
    return true;
  }

  std::wstring GetLanguage() override {
    if (!options_) return {};
    // Starts as null so that a get that fails without writing passes on a null pointer, not an
    // unset one.
    LPWSTR text = nullptr;
    options_->get_Language(&text);
    return TakeRuntimeText(text);
  }
  void SetLanguage(const std::wstring& language) override {
    if (language.empty() || !options_) return;
    auto text = ToRuntimeText(language);
    // Text that cannot be converted leaves the previous language in place.
    if (!text) return;
    options_->put_Language(text->c_str());
  }
  bool GetAllowSingleSignOnUsingOSPrimaryAccount() override {
    BOOL allow = FALSE;
    if (options_) options_->get_AllowSingleSignOnUsingOSPrimaryAccount(&allow);
    return allow != FALSE;
  }
  void SetAllowSingleSignOnUsingOSPrimaryAccount(bool allow) override {
    if (options_) options_->put_AllowSingleSignOnUsingOSPrimaryAccount(allow ? TRUE : FALSE);
  }
  std::wstring GetAdditionalBrowserArguments() override {
    if (!options_) return {};
    LPWSTR text = nullptr;
    options_->get_AdditionalBrowserArguments(&text);
    return TakeRuntimeText(text);
  }
  void SetAdditionalBrowserArguments(const std::wstring& arguments) override {
    // Unlike SetLanguage, this lets an empty string through, so passing one clears arguments set
    // earlier.
    if (!options_) return;
    auto text = ToRuntimeText(arguments);
    if (!text) return;
    options_->put_AdditionalBrowserArguments(text->c_str());
  }

 private:
  com::ComPtr<ICoreWebView2EnvironmentOptions> options_;
};

}  // namespace

std::shared_ptr<WebViewEnvOptions> WebViewEnvOptions::Create() { return std::make_shared<WebViewEnvOptionsImpl>(); }
