/*
 * Tests the factory through its public calls: each test makes its own factory, loads fixture text
 * and reads the services back by type name. Several tests load more than once into the same
 * factory, because what a second fixture replaces, removes or leaves alone is part of what they
 * check.
 */
#include "hostlibs/dvounified/service_factory.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "hostlibs/dvounified/client_services.h"
#include "hostlibs/dvounified/roster_service.h"
#include "hostlibs/dvounified/system_service.h"
#include "hostlibs/dvounified/testing/recording_telemetry.h"

namespace DVOUnified {
namespace {

// The cast of an empty pointer is empty too, so a null result covers a roster that is not
// registered.
std::shared_ptr<RosterService> rosterOf(ServiceFactory& factory) {
  return std::dynamic_pointer_cast<RosterService>(factory.getService(typeid(RosterService).name()));
}

TEST(ServiceFactoryTest, LooksServicesUpByTypeName) {
  ServiceFactory factory;
  ASSERT_NE(rosterOf(factory), nullptr);
  // The roster is there from the start but has no self contact until a fixture gives one.
  EXPECT_EQ(rosterOf(factory)->getSelfContact(), nullptr);
  EXPECT_EQ(factory.getService("no such service"), nullptr);
  EXPECT_NE(ServiceFactory::getInstance(), nullptr);
}

TEST(ServiceFactoryTest, FixtureFillsTheSelfContact) {
  ServiceFactory factory;
  ASSERT_TRUE(factory.loadFixtureText(R"({"roster": {"self": {"account": "ann@example.com"}}})"));
  ASSERT_NE(rosterOf(factory)->getSelfContact(), nullptr);
  EXPECT_EQ(rosterOf(factory)->getSelfContact()->getAccount(), "ann@example.com");
  // An explicit null clears the contact set by the first load; leaving self out would have kept
  // it.
  ASSERT_TRUE(factory.loadFixtureText(R"({"roster": {"self": null}})"));
  EXPECT_EQ(rosterOf(factory)->getSelfContact(), nullptr);
}

TEST(ServiceFactoryTest, RefusesBadFixtures) {
  // The texts fail at different depths: the empty one and the lone brace do not parse, [1] is no
  // object, 3 is no roster, and the account 7 fails inside readContact.
  for (const char* text : {"", "[1]", "{\"roster\": 3}", R"({"roster": {"self": {"account": 7}}})", "{"}) {
    ServiceFactory factory;
    // Loaded first so that there is something to lose: finding "kept" afterwards shows that the
    // refused text changed nothing in the self contact.
    factory.loadFixtureText(R"({"roster": {"self": {"account": "kept"}}})");
    std::string error;
    EXPECT_FALSE(factory.loadFixtureText(text, &error)) << text;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(rosterOf(factory)->getSelfContact()->getAccount(), "kept") << text;
  }
}

TEST(ServiceFactoryTest, FixtureFillsGroupsContactsSystemAndTelemetry) {
  ServiceFactory factory;
  // The nulls in groups, contacts and phones are deliberate: they must come back as empty pointers
  // at the same index, which the sizes 3, 3 and 2 below confirm.
  ASSERT_TRUE(factory.loadFixtureText(R"({
    "roster": {"self": {"account": "ann@example.com"},
               "groups": [null,
                          {"name": "Dir", "dn": "ou=x", "directory": true},
                          {"name": "Team", "contacts": [
                             {"account": "bo@x", "displayName": "Bo", "uuid": "u-1", "directory": true,
                              "photo": "/p/bo.png", "emails": ["bo@x", ""], "customPhoto": "c.png",
                              "phones": [{"type": 2, "number": "123", "sip": "sip:bo"}, null]},
                             {"account": "e@x", "class": "entry", "custom": true},
                             null]}]},
    "system": {"tmm": true, "version": [1, 2, 3, 4]},
    "telemetry": true})"));
  auto groups = rosterOf(factory)->getGroups();
  ASSERT_NE(groups, nullptr);
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_EQ((*groups)[0], nullptr);
  EXPECT_TRUE((*groups)[1]->isDirectoryGroup());
  EXPECT_EQ((*groups)[1]->getDistinguishedName(), "ou=x");
  // "Dir" has no contacts member, so the list pointer itself is empty, unlike a list of length 0.
  EXPECT_EQ((*groups)[1]->getContacts(), nullptr);
  auto contacts = (*groups)[2]->getContacts();
  ASSERT_EQ(contacts->size(), 3u);
  auto bo = std::dynamic_pointer_cast<ContactImpl>((*contacts)[0]);
  ASSERT_NE(bo, nullptr);
  EXPECT_EQ(bo->getDisplayName(), "Bo");
  EXPECT_EQ(bo->getUuid(), "u-1");
  EXPECT_TRUE(bo->isDirectoryContact());
  EXPECT_FALSE(bo->isCustomContact());
  EXPECT_EQ(bo->getCachedPhotoStorageLocation(), "/p/bo.png");
  EXPECT_EQ(bo->getEmailAddressesList(), (std::vector<std::string>{"bo@x", ""}));
  EXPECT_EQ(bo->getCustomPhoto()->getText(), "c.png");
  ASSERT_EQ(bo->getPhoneNumbers()->size(), 2u);
  EXPECT_EQ((*bo->getPhoneNumbers())[0]->getSipAddress(), "sip:bo");
  EXPECT_EQ((*bo->getPhoneNumbers())[1], nullptr);
  // The class "entry" makes a contact of another type, so the cast to ContactImpl has to fail
  // while the Contact interface still works.
  EXPECT_EQ(std::dynamic_pointer_cast<ContactImpl>((*contacts)[1]), nullptr);
  EXPECT_TRUE((*contacts)[1]->isCustomContact());
  EXPECT_EQ((*contacts)[1]->getPhoneNumbers(), nullptr);
  EXPECT_EQ((*contacts)[2], nullptr);

  auto system = std::dynamic_pointer_cast<SystemService>(factory.getService(typeid(SystemService).name()));
  ASSERT_NE(system, nullptr);
  EXPECT_TRUE(system->isTmmMode());
  EXPECT_EQ(system->getProductInfo()->getVersion()->getRevision(), 4u);
  // Compares pointers: the fixture must register the one shared instance, since that is where a
  // test would read the recorded calls.
  EXPECT_EQ(factory.getService(typeid(TelemetryService).name()), testing::RecordingTelemetryService::shared());

  // Null removes both services from a factory that had them, so the lookups below come back empty.
  ASSERT_TRUE(factory.loadFixtureText(R"({"system": null, "roster": null})"));
  EXPECT_EQ(factory.getService(typeid(SystemService).name()), nullptr);
  EXPECT_EQ(rosterOf(factory), nullptr);
}

TEST(ServiceFactoryTest, FixtureFillsThePlugInsServices) {
  ServiceFactory factory;
  ASSERT_TRUE(factory.loadFixtureText(R"({
    "config": {"IsVirtualisedEnv": "true", "name": "Zo\u00eb"},
    "mediaDevices": {"speaker": {"name": "Desk", "selectionId": "s1", "deviceInterface": "if", "hardwareId": "hw"},
                     "camera": null},
    "conversation": {"chatNotificationMode": 2, "legacyNotification": true}})"));
  auto config = std::dynamic_pointer_cast<ConfigService>(factory.getService(typeid(ConfigService).name()));
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(config->getEntry("IsVirtualisedEnv").defined);
  EXPECT_EQ(config->getEntry("name").value, L"Zo\u00eb");
  EXPECT_FALSE(config->getEntry("missing").defined);
  // Collects what the subscriber is told. A arrives while it is connected; B is set after
  // disconnect, so it is stored but not reported, and seen holds A alone.
  std::vector<std::wstring> seen;
  auto subscription = config->subscribe("name", [&](const std::string&, const std::wstring& v) { seen.push_back(v); });
  config->setValue("name", L"A");
  EXPECT_TRUE(subscription->isConnected());
  subscription->disconnect();
  config->setValue("name", L"B");
  EXPECT_EQ(seen, std::vector<std::wstring>{L"A"});
  EXPECT_EQ(config->getEntry("name").value, L"B");

  auto devices = std::dynamic_pointer_cast<MediaDeviceService>(factory.getService(typeid(MediaDeviceService).name()));
  ASSERT_NE(devices, nullptr);
  EXPECT_EQ(devices->getSelectedSpeaker()->selectionId, "s1");
  EXPECT_EQ(devices->getSelectedCamera(), nullptr);
  auto conversation = std::dynamic_pointer_cast<InstantMessageConversationService>(
      factory.getService(typeid(InstantMessageConversationService).name()));
  ASSERT_NE(conversation, nullptr);
  EXPECT_EQ(conversation->getChatNotificationMode(), 2);
  EXPECT_TRUE(conversation->isLegacyNotificationEnabled());
  // messageSound is missing from the fixture, so this checks the default.
  EXPECT_FALSE(conversation->isMessageSoundEnabled());

  // Each has one value of the wrong type, a number where readConfig wants text and one where
  // readDevices wants an object or null.
  EXPECT_FALSE(factory.loadFixtureText(R"({"config": {"k": 1}})"));
  EXPECT_FALSE(factory.loadFixtureText(R"({"mediaDevices": {"ringer": 3}})"));
  ASSERT_TRUE(factory.loadFixtureText(R"({"config": null, "conversation": null})"));
  EXPECT_EQ(factory.getService(typeid(ConfigService).name()), nullptr);
  EXPECT_EQ(factory.getService(typeid(InstantMessageConversationService).name()), nullptr);
  // The last fixture does not mention mediaDevices, so the service from the first load must still
  // be registered.
  EXPECT_NE(factory.getService(typeid(MediaDeviceService).name()), nullptr);
}

}  // namespace
}  // namespace DVOUnified
