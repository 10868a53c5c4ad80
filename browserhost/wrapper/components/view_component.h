// Places the web view in the pane's parent window, reads and sets its zoom
// and reads the URI of the document it shows. Without a web view the getters
// give their starting value and the setters do nothing. UI thread only.
#ifndef BROWSERHOST_WRAPPER_COMPONENTS_VIEW_COMPONENT_H_
#define BROWSERHOST_WRAPPER_COMPONENTS_VIEW_COMPONENT_H_

#include <memory>
#include <string>

#include "browserhost/wrapper/basic/component.h"
#include "hostlibs/com/com.h"

class WebViewController;

class ViewComponent : public Component {
 public:
  explicit ViewComponent(std::shared_ptr<WebViewController> controller) : controller_(controller) {}
  ~ViewComponent() override = default;

  // Gives the controller `bounds` as they are (empty or inverted too).
  void ApplyBounds();
  double GetZoomFactor();
  void SetZoomFactor(double factor);
  void GetSource(std::wstring& out);

  // In the parent window's client coordinates; written by the pane.
  RECT bounds{0, 0, 0, 0};

 private:
  std::weak_ptr<WebViewController> controller_;
};

#endif  // BROWSERHOST_WRAPPER_COMPONENTS_VIEW_COMPONENT_H_
