// Collection: readiness, counts, photo list, settings and the whole document.
#include "migration/src/data_collection.h"

#include <gtest/gtest.h>

#include "hostlibs/dvologger/testing/capture.h"
#include "migration/src/tests/service_test_env.h"

namespace migration::testing {
namespace {

// Only the first key gets a value, and its angle brackets show whether the document escapes it;
// the other 24 answers are empty.
std::string answer(PreferenceSettingKey key) { return key == SelectedSpeaker ? "Head<set>" : ""; }

TEST(DataCollection, EachMissingServiceIsNamedAndGivesNoData) {
  struct Case {
    const char* line;
    std::function<std::shared_ptr<DVOUnified::ServiceFactory>()> make;
  };
  // The cases follow the order of the checks. Each factory starts complete and loses one thing, so
  // the line logged must name exactly that thing.
  const Case cases[] = {
      {"ServiceFactory is null", [] { return std::shared_ptr<DVOUnified::ServiceFactory>(); }},
      {"SystemService is null",
       [] {
         auto f = makeFactory({});
         // Registering null under the type's name takes the service away while the factory itself
         // remains.
         f->registerService(typeid(DVOUnified::SystemService).name(), nullptr);
         return f;
       }},
      {"RosterService is null",
       [] {
         auto f = makeFactory({});
         // Registered under the roster's name, but not a roster.
         f->registerService(typeid(DVOUnified::RosterService).name(), std::make_shared<DVOUnified::UnifiedService>());
         return f;
       }},
      {"self contact is null",
       [] {
         auto f = makeFactory({});
         f->roster()->setSelfContact(nullptr);
         return f;
       }},
      {"self contact account is empty",
       [] {
         auto f = makeFactory({});
         f->roster()->setSelfContact(std::make_shared<DVOUnified::ContactImpl>(""));
         return f;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    dvologger::testing::Capture capture;
    int asked = 0;
    // The callback counts its calls: a run that is not ready must stop before it asks the client
    // for a single preference.
    EXPECT_EQ(collectDataSource(ContactsAndSettings, c.make(), [&](PreferenceSettingKey) {
                ++asked;
                return std::string();
              }),
              nullptr);
    EXPECT_EQ(asked, 0);
    const auto records = capture.records();
    // One record means that the first failed check ends the readiness test, with no follow-up
    // errors from the checks behind it.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, c.line);
    EXPECT_EQ(records[0].level, DVOLOG_ERROR);
    EXPECT_EQ(records[0].function, "migration::areServicesReady");
  }
}

TEST(DataCollection, CountsThePhotosInOrderAndTheWholeDocument) {
  // bo is in two groups, cy is also in a directory group and in _BotGroup, and Di's photo path
  // ends in a slash and so names no file. The counts below depend on these overlaps.
  auto bo = contact(fields("Bo"), "/p/b.png", {"bo@x"});
  auto cy = contact(fields("Cy", true), "/p/a.png");
  auto nophoto = contact(fields("Di"), "/p/");
  auto factory = makeFactory({group("G1", {bo, cy}), group("D", {cy}, true, "ou=d"),
                              group("G2", {nophoto, bo}), group("_BotGroup", {cy})});
  std::vector<PreferenceSettingKey> asked;
  auto source = collectDataSource(ContactsAndSettings, factory, [&](PreferenceSettingKey key) {
    asked.push_back(key);
    return answer(key);
  });
  ASSERT_NE(source, nullptr);
  // G1, D and G2 count; _BotGroup does not.
  EXPECT_EQ(source->groupCount, 3);
  // Memberships are counted, not people: two in G1 and two in G2, with bo in both. The member of
  // directory group D is left out.
  EXPECT_EQ(source->contactCount, 4);
  // Settings with empty answers count as well, so the number equals the 25 enumerators.
  EXPECT_EQ(source->settingCount, 25);
  // The list keeps group order and repeats; bo's picture appears twice, and dropping repeats is
  // left to the export.
  EXPECT_EQ(source->avatarFiles, (std::vector<std::string>{"/p/b.png", "/p/a.png", "/p/b.png"}));
  ASSERT_EQ(asked.size(), 25u);
  // Adding or moving an enumerator changes this order and with it the order of the items in the
  // document.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(asked[i], static_cast<PreferenceSettingKey>(i));

  const std::string& xml = source->xmlContent;
  // rfind with position 0 can match only at the start, so this tests a prefix without searching
  // the whole text.
  EXPECT_EQ(xml.rfind("<migration description=\"migrate Parlune contents to Sarnet Orvial, Parlune version: "
                      "7.2.1.30\" version=\"1.0\"><sourceApp>Parlune</sourceApp>"
                      "<selfUser>ann@example.com</selfUser><contactList><group name=\"G1\"><contact>",
                      0),
            0u)
      << xml.substr(0, 300);
  // The directory group is written as an empty element with its DN, although it has a member.
  EXPECT_NE(xml.find("</group><directoryGroup DN=\"ou=d\" name=\"D\"/><group name=\"G2\">"), std::string::npos);
  EXPECT_NE(xml.find("</contactList><setting><item key=\"SelectedSpeaker\" value=\"Head&lt;set&gt;\"/>"
                     "<item key=\"SelectedSpeaker_SelectionId\" value=\"\"/>"),
            std::string::npos);
  EXPECT_NE(xml.find("<item key=\"SuppressOneToOneCallNotifications\" value=\"\"/></setting></migration>"),
            std::string::npos);
  // Nothing may follow the closing tag: the distance from its start to the end of the text is its
  // own 12 characters.
  EXPECT_EQ(xml.size() - xml.rfind("</migration>"), std::string("</migration>").size());
}

TEST(DataCollection, TypesSelectTheSectionsAndTheCallbackTheSettings) {
  // Without a version the description loses its version part, as the expected head shows.
  auto factory = makeFactory({group("G", {contact(fields("Bo"))})}, false, /*version=*/false);
  const std::string head =
      "<migration description=\"migrate Parlune contents to Sarnet Orvial\" version=\"1.0\">"
      "<sourceApp>Parlune</sourceApp><selfUser>ann@example.com</selfUser>";

  // With no callback the setting section is missing altogether, not present and empty.
  auto settingsOnly = collectDataSource(Settings, factory, nullptr);
  ASSERT_NE(settingsOnly, nullptr);
  EXPECT_EQ(settingsOnly->xmlContent, head + "</migration>");
  EXPECT_EQ(settingsOnly->groupCount + settingsOnly->contactCount + settingsOnly->settingCount, 0);

  // A callback that returns only empty strings still yields the 25 items, unlike a missing
  // callback.
  auto empties = collectDataSource(Settings, factory, [](PreferenceSettingKey) { return std::string(); });
  EXPECT_EQ(empties->settingCount, 25);
  EXPECT_EQ(empties->groupCount, 0);

  // The type decides here: the callback is given, yet a contacts run leaves the settings out.
  auto contactsOnly = collectDataSource(Contacts, factory, answer);
  EXPECT_EQ(contactsOnly->settingCount, 0);
  EXPECT_EQ(contactsOnly->xmlContent.find("<setting>"), std::string::npos);
  EXPECT_EQ(contactsOnly->groupCount, 1);

  // A type outside the enum selects neither section but still gives a document with its head, not
  // null.
  auto unknown = collectDataSource(static_cast<MigrationType>(9), factory, answer);
  EXPECT_EQ(unknown->xmlContent, head + "</migration>");

  factory->roster()->setGroups(std::make_shared<DVOUnified::GroupList>(
      DVOUnified::GroupList{group("_BotGroup", {contact(fields("Bot"), "/p/bot.png")})}));
  // The contact list element stays although its only group is skipped, and the bot's picture is
  // not collected either.
  auto botOnly = collectDataSource(Contacts, factory, answer);
  EXPECT_EQ(botOnly->xmlContent, head + "<contactList/></migration>");
  EXPECT_TRUE(botOnly->avatarFiles.empty());
}

}  // namespace
}  // namespace migration::testing
