/*
 * Checks the listener registry's bookkeeping with a probe that counts its own destruction: a
 * second registration or a null adds no entry, removal keeps the order of the rest, and the
 * registry's shared pointer alone is enough to keep a listener alive.
 */
#include "browserhost/wrapper/basic/event_listener.h"

#include <gtest/gtest.h>

namespace {

class Probe : public EventListener {
 public:
  explicit Probe(int* destroyed) : EventListener(nullptr), destroyed_(destroyed) {}
  ~Probe() override { ++*destroyed_; }

 private:
  // Points at a counter in the test body, declared before the registry and the probes and so
  // outliving them.
  int* destroyed_;
};

TEST(EventListenerMgr, RegisterTwiceKeepsOneEntry) {
  int destroyed = 0;
  EventListenerMgr registry;
  auto a = std::make_shared<Probe>(&destroyed);
  registry.Register(a);
  registry.Register(a);
  registry.Register(nullptr);
  ASSERT_EQ(registry.listeners().size(), 1u);
  EXPECT_EQ(registry.listeners()[0], a);
}

TEST(EventListenerMgr, UnregisterKeepsTheOrderOfTheOthersAndIgnoresStrangers) {
  int destroyed = 0;
  EventListenerMgr registry;
  auto a = std::make_shared<Probe>(&destroyed);
  auto b = std::make_shared<Probe>(&destroyed);
  auto c = std::make_shared<Probe>(&destroyed);
  auto stranger = std::make_shared<Probe>(&destroyed);
  registry.Register(a);
  registry.Register(b);
  registry.Register(c);
  registry.Unregister(stranger);
  registry.Unregister(b);
  const std::vector<std::shared_ptr<EventListener>> expected{a, c};
  EXPECT_EQ(registry.listeners(), expected);
}

TEST(EventListenerMgr, HoldsTheOnlyReferenceUntilUnregisterOrItsEnd) {
  int destroyed = 0;
  auto registry = std::make_unique<EventListenerMgr>();
  std::weak_ptr<EventListener> first, second;
  {
    auto a = std::make_shared<Probe>(&destroyed);
    auto b = std::make_shared<Probe>(&destroyed);
    first = a;
    second = b;
    registry->Register(a);
    registry->Register(b);
  }
  EXPECT_EQ(destroyed, 0);
  // The pointer from lock() is a temporary that lives until the end of this statement, so the
  // count can be checked only on the next line.
  registry->Unregister(first.lock());
  EXPECT_EQ(destroyed, 1);
  registry.reset();
  EXPECT_EQ(destroyed, 2);
  EXPECT_TRUE(second.expired());
}

}  // namespace
