#include "hostlibs/dvounified/service_factory.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "hostlibs/dvounified/roster_service.h"

namespace DVOUnified {
namespace {

std::shared_ptr<RosterService> rosterOf(ServiceFactory& factory) {
  return std::dynamic_pointer_cast<RosterService>(factory.getService(typeid(RosterService).name()));
}

TEST(ServiceFactoryTest, LooksServicesUpByTypeName) {
  ServiceFactory factory;
  ASSERT_NE(rosterOf(factory), nullptr);
  EXPECT_EQ(rosterOf(factory)->getSelfContact(), nullptr);
  EXPECT_EQ(factory.getService("no such service"), nullptr);
  EXPECT_NE(ServiceFactory::getInstance(), nullptr);
}

TEST(ServiceFactoryTest, FixtureFillsTheSelfContact) {
  ServiceFactory factory;
  ASSERT_TRUE(factory.loadFixtureText(R"({"roster": {"self": {"account": "ann@example.com"}}})"));
  ASSERT_NE(rosterOf(factory)->getSelfContact(), nullptr);
  EXPECT_EQ(rosterOf(factory)->getSelfContact()->getAccount(), "ann@example.com");
  ASSERT_TRUE(factory.loadFixtureText(R"({"roster": {"self": null}})"));
  EXPECT_EQ(rosterOf(factory)->getSelfContact(), nullptr);
}

TEST(ServiceFactoryTest, RefusesBadFixtures) {
  for (const char* text : {"", "[1]", "{\"roster\": 3}", R"({"roster": {"self": {"account": 7}}})", "{"}) {
    ServiceFactory factory;
    factory.loadFixtureText(R"({"roster": {"self": {"account": "kept"}}})");
    std::string error;
    EXPECT_FALSE(factory.loadFixtureText(text, &error)) << text;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(rosterOf(factory)->getSelfContact()->getAccount(), "kept") << text;
  }
}

}  // namespace
}  // namespace DVOUnified
