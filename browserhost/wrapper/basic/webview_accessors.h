// How components, listeners and scenarios reach the runtime objects of a
// pane: each accessor takes the weak wrapper controller and returns a counted
// reference, empty when the object is not available (controller gone, web
// view not created or closed, interface missing). UI thread only.
#ifndef BROWSERHOST_WRAPPER_BASIC_WEBVIEW_ACCESSORS_H_
#define BROWSERHOST_WRAPPER_BASIC_WEBVIEW_ACCESSORS_H_

#include <memory>

#include "hostlibs/com/com_ptr.h"
#include "hostlibs/webview2/webview2.h"

class WebViewController;

com::ComPtr<ICoreWebView2Controller> GetWebViewController(const std::weak_ptr<WebViewController>& controller);
com::ComPtr<ICoreWebView2Controller3> GetWebViewController3(const std::weak_ptr<WebViewController>& controller);
com::ComPtr<ICoreWebView2> GetCoreWebView(const std::weak_ptr<WebViewController>& controller);
com::ComPtr<ICoreWebView2_2> GetCoreWebView2_2(const std::weak_ptr<WebViewController>& controller);
com::ComPtr<ICoreWebView2_11> GetCoreWebView2_11(const std::weak_ptr<WebViewController>& controller);
com::ComPtr<ICoreWebView2Environment2> GetWebViewEnvironment(const std::weak_ptr<WebViewController>& controller);
com::ComPtr<ICoreWebView2Settings> GetWebViewSettings(const std::weak_ptr<WebViewController>& controller);
com::ComPtr<ICoreWebView2Settings2> GetWebViewSettings2(const std::weak_ptr<WebViewController>& controller);

#endif  // BROWSERHOST_WRAPPER_BASIC_WEBVIEW_ACCESSORS_H_
