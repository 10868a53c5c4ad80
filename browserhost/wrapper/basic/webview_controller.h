// The controller wrapper: asks the environment for a runtime controller in a
// parent window, keeps it, and tells its creator once, through the create
// options' task runner, that it exists. A request made before the
// environment has arrived waits for it.
//
// Ownership: until the runtime answers, the pending request keeps the object
// alive; then the queued created step does; after that, whoever the created
// callback gave it to. The wrapper never closes the runtime controller.
// UI thread only.
#ifndef BROWSERHOST_WRAPPER_BASIC_WEBVIEW_CONTROLLER_H_
#define BROWSERHOST_WRAPPER_BASIC_WEBVIEW_CONTROLLER_H_

#include <functional>
#include <memory>

#include "browserhost/wrapper/basic/raw_inspector.h"

class WebViewEnv;
class WebViewCreateOptions;

class WebViewController : public RawInspector {
 public:
  using CreatedCallback = std::function<void(std::shared_ptr<WebViewController>)>;

  // The object (empty when it could not be made), its runtime controller
  // requested in `parent`.
  static std::shared_ptr<WebViewController> Create(std::shared_ptr<WebViewEnv> env,
                                                   std::shared_ptr<WebViewCreateOptions> options,
                                                   CreatedCallback created, HWND parent);

  // No environment: false. ICoreWebView2Controller: the held controller
  // (nullptr before creation), true; ICoreWebView2Controller2 to 4:
  // QueryInterface on it, true; any other id: false.
  bool Inspect(GUID iid, void** out) override = 0;
  ~WebViewController() override = default;
  virtual std::shared_ptr<WebViewEnv> GetEnv() = 0;
  virtual std::shared_ptr<WebViewCreateOptions> GetCreateOptions() = 0;
};

// A short-lived view of a controller's core web view, taken at construction.
class WebViewCoreView : public RawInspector {
 public:
  static std::shared_ptr<WebViewCoreView> Create(std::weak_ptr<WebViewController> controller);

  // Controller gone: false. ICoreWebView2: the stored view (or nullptr), true;
  // ICoreWebView2_2 to _12: QueryInterface on it, true; any other id: false.
  bool Inspect(GUID iid, void** out) override = 0;
  ~WebViewCoreView() override = default;
};

#endif  // BROWSERHOST_WRAPPER_BASIC_WEBVIEW_CONTROLLER_H_
