// The components of a pane that hold their controller and do nothing else.
#ifndef BROWSERHOST_WRAPPER_COMPONENTS_MEMO_COMPONENTS_H_
#define BROWSERHOST_WRAPPER_COMPONENTS_MEMO_COMPONENTS_H_

#include <memory>

#include "browserhost/wrapper/basic/component.h"

// Declares two pane components without behaviour of their own, each built from a shared controller
// pointer that it keeps as a weak one.
class WebViewController;

class MemoComponent : public Component {
 public:
  explicit MemoComponent(std::shared_ptr<WebViewController> controller) : controller_(controller) {}
  ~MemoComponent() override = default;

 private:
  // Weak, so this component does not prolong the controller's life; code that starts using it must
  // lock it and handle null.
  std::weak_ptr<WebViewController> controller_;
};

class BackgroundComponent : public Component {
 public:
  explicit BackgroundComponent(std::shared_ptr<WebViewController> controller) : controller_(controller) {}
  ~BackgroundComponent() override = default;

 private:
  std::weak_ptr<WebViewController> controller_;
};

#endif  // BROWSERHOST_WRAPPER_COMPONENTS_MEMO_COMPONENTS_H_
