// What a pane holds: components, each giving the web view one behaviour.
#ifndef BROWSERHOST_WRAPPER_BASIC_COMPONENT_H_
#define BROWSERHOST_WRAPPER_BASIC_COMPONENT_H_

#include <memory>

class Component {
 public:
  virtual ~Component() = default;
};

// A weak reference to an object that no shared pointer owns (a component is
// owned by its pane's list): runtime handlers and deferred tasks keep a weak
// handle and find nothing once the owner has revoked it, which it does first
// thing in its destructor.
template <typename T>
class AliveToken {
 public:
  explicit AliveToken(T* owner) : self_(std::make_shared<T*>(owner)) {}
  std::weak_ptr<T*> Weak() const { return self_; }
  void Revoke() { self_.reset(); }

 private:
  std::shared_ptr<T*> self_;
};

#endif  // BROWSERHOST_WRAPPER_BASIC_COMPONENT_H_
