#include "browserhost/wrapper/basic/webview_pane.h"

#include <utility>

WebViewComposite::~WebViewComposite() { DestroyComponents(); }

void WebViewComposite::DestroyComponents() {
  // One at a time from the back, so that a component being destroyed never
  // sees a list holding freed ones.
  while (!components_.empty()) {
    std::unique_ptr<Component> last = std::move(components_.back());
    components_.pop_back();
    last.reset();
  }
}
