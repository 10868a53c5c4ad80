/*
 * Turns a weak wrapper controller into counted runtime interfaces by locking it and asking the
 * matching inspector by interface id: the wrapper itself for controllers, its environment for the
 * environment, a core view for the web view. The settings accessors go one step further and read
 * from the web view obtained that way. A step that yields nothing ends the chain with an empty
 * pointer, so callers need to test only the result.
 */
#include "browserhost/wrapper/basic/webview_accessors.h"

#include "browserhost/wrapper/basic/webview_controller.h"
#include "browserhost/wrapper/basic/webview_env.h"

namespace {

template <typename T>
com::ComPtr<T> Ask(RawInspector& inspector) {
  com::ComPtr<T> result;
  // Inspect has already added the reference that `result` now owns, so no further one is taken.
  if (!inspector.Inspect(T::kIid, reinterpret_cast<void**>(result.ReleaseAndGetAddressOf()))) result.Reset();
  return result;
}

template <typename T>
com::ComPtr<T> FromController(const std::weak_ptr<WebViewController>& controller) {
  auto locked = controller.lock();
  if (!locked) return nullptr;
  return Ask<T>(*locked);
}

template <typename T>
com::ComPtr<T> FromCoreView(const std::weak_ptr<WebViewController>& controller) {
  // A fresh view is made for each call because a view looks for the web view only in its
  // constructor; one kept from before the controller arrived would stay empty.
  auto view = WebViewCoreView::Create(controller);
  if (!view) return nullptr;
  return Ask<T>(*view);
}

}  // namespace

com::ComPtr<ICoreWebView2Controller> GetWebViewController(const std::weak_ptr<WebViewController>& controller) {
  return FromController<ICoreWebView2Controller>(controller);
}

com::ComPtr<ICoreWebView2Controller3> GetWebViewController3(const std::weak_ptr<WebViewController>& controller) {
  return FromController<ICoreWebView2Controller3>(controller);
}

com::ComPtr<ICoreWebView2> GetCoreWebView(const std::weak_ptr<WebViewController>& controller) {
  return FromCoreView<ICoreWebView2>(controller);
}

com::ComPtr<ICoreWebView2_2> GetCoreWebView2_2(const std::weak_ptr<WebViewController>& controller) {
  return FromCoreView<ICoreWebView2_2>(controller);
}

com::ComPtr<ICoreWebView2_11> GetCoreWebView2_11(const std::weak_ptr<WebViewController>& controller) {
  return FromCoreView<ICoreWebView2_11>(controller);
}

com::ComPtr<ICoreWebView2Environment2> GetWebViewEnvironment(const std::weak_ptr<WebViewController>& controller) {
  auto locked = controller.lock();
  if (!locked) return nullptr;
  auto env = locked->GetEnv();
  if (!env) return nullptr;
  return Ask<ICoreWebView2Environment2>(*env);
}

com::ComPtr<ICoreWebView2Settings> GetWebViewSettings(const std::weak_ptr<WebViewController>& controller) {
  auto view = GetCoreWebView(controller);
  if (!view) return nullptr;
  com::ComPtr<ICoreWebView2Settings> settings;
  view->get_Settings(settings.ReleaseAndGetAddressOf());
  return settings;
}

com::ComPtr<ICoreWebView2Settings2> GetWebViewSettings2(const std::weak_ptr<WebViewController>& controller) {
  auto settings = GetWebViewSettings(controller);
  com::ComPtr<ICoreWebView2Settings2> second;
  if (settings) settings.As(&second);
  return second;
}
