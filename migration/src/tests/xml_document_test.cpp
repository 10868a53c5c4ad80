// The migration document's exact text: builders, escaping, contacts, groups.
#include <gtest/gtest.h>

#include "migration/src/data_collection.h"
#include "migration/src/tests/service_test_env.h"
#include "migration/src/xml_builder.h"

namespace migration::testing {
namespace {

// Covers the builders alone, without contacts: which bytes change, when an element collapses to
// its short form, and how attributes are ordered.
TEST(XmlBuilder, EscapesTheFiveCharactersOnceAndCopiesEveryOtherByte) {
  EXPECT_EQ(escapeXml("a\"b&c'd<e>f"), "a&quot;b&amp;c&apos;d&lt;e&gt;f");
  // Existing entities are not recognized: the ampersand is escaped again, so a reader that
  // unescapes once gets the input back.
  EXPECT_EQ(escapeXml("&amp;"), "&amp;amp;");
  // The explicit length of 11 takes in the literal's terminating zero after the ten written bytes,
  // so a zero byte must pass through as well.
  const std::string raw("\x01\x1f\t\n\x7f\xff\xc3(\xe2\x82", 11);  // control bytes, invalid UTF-8
  EXPECT_EQ(escapeXml(raw), raw);
  // An empty value gives the short form whatever the escape flag says; the next two lines show the
  // flag deciding between raw markup and text.
  EXPECT_EQ(makeElement("x", "", true), "<x/>");
  EXPECT_EQ(makeElement("x", "<b>", false), "<x><b></x>");
  EXPECT_EQ(makeElement("x", "<b>", true), "<x>&lt;b&gt;</x>");
  // The attributes are passed as name, DN but come out as DN, name: the map sorts by byte value,
  // where upper case letters precede lower case ones.
  EXPECT_EQ(makeEmptyElement("directoryGroup", {{"name", "n\""}, {"DN", "d<"}}),
            "<directoryGroup DN=\"d&lt;\" name=\"n&quot;\"/>");
  EXPECT_EQ(makeElementWithAttributes("migration", {{"version", "1.0"}, {"description", "d"}}, "<a/>", false),
            "<migration description=\"d\" version=\"1.0\"><a/></migration>");
  EXPECT_EQ(makeElementWithAttributes("group", {{"name", "g"}}, "", false), "<group name=\"g\"/>");
  // Joining the two tags by hand keeps the long form; only the element builders shorten empty
  // content to "<setting/>".
  EXPECT_EQ(makeOpenTag("setting", {}) + makeCloseTag("setting"), "<setting></setting>");
}

// Compares the complete text, so a new, missing or moved element fails here. The account that
// fields() fills in appears nowhere in the output.
TEST(XmlDocument, AContactWritesEveryFieldInOrder) {
  DVOUnified::ContactFields f = fields("Bo <&> \"x\" 'y'");
  f.firstName = "Bo";
  f.lastName = "Lee";
  f.companyName = "Acme";
  f.jobTitle = "Dev";
  f.imAddress = "bo@im";
  f.country = "NZ";
  f.state = "Otago";
  f.city = "Dunedin";
  f.street = "1 Main St";
  f.zipCode = "9016";
  // Set on purpose although the expected element is empty: outside tmm mode the uuid is not
  // written.
  f.uuid = "u-1";
  std::vector<std::string> avatars;
  // The document gets only the file name of the photo, while `avatars` collects the full path. The
  // empty second address is not dropped but written as "<email/>".
  const std::string text = serializeContact(contact(f, "/photos/bo.face.png", {"bo@example.com", ""}), avatars, false);
  EXPECT_EQ(text,
            "<contact><type>parlune_xmpp_contact</type><uuid/>"
            "<displayName>Bo &lt;&amp;&gt; &quot;x&quot; &apos;y&apos;</displayName><firstName>Bo</firstName>"
            "<lastName>Lee</lastName><companyName>Acme</companyName><jobTitle>Dev</jobTitle>"
            "<imAddress>bo@im</imAddress><country>NZ</country><state>Otago</state><city>Dunedin</city>"
            "<street>1 Main St</street><zipCode>9016</zipCode><avatar>bo.face.png</avatar>"
            "<emails><email>bo@example.com</email><email/></emails></contact>");
  EXPECT_EQ(avatars, std::vector<std::string>{"/photos/bo.face.png"});
}

// In tmm mode the custom flag alone decides and the directory flag has no influence, so four
// inputs give two types. Outside it each of the four flag pairs has its own type.
TEST(XmlDocument, ContactTypeFollowsTmmModeAndTheTwoFlags) {
  const struct {
    bool tmm, directory, custom;
    const char* type;
  } cases[] = {
      {true, false, true, "parlune_tmm_custom_contact"},     {true, true, true, "parlune_tmm_custom_contact"},
      {true, true, false, "parlune_tmm_directory_contact"},  {true, false, false, "parlune_tmm_directory_contact"},
      {false, true, false, "parlune_directory_contact"},     {false, true, true, "parlune_directory_custom_contact"},
      {false, false, false, "parlune_xmpp_contact"},         {false, false, true, "parlune_custom_contact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto person = contact(fields("x", c.directory, c.custom));
    EXPECT_EQ(getContactType(*person, c.tmm), c.type);
    std::vector<std::string> avatars;
    // Checks the type within the document too, so that the serializer and getContactType cannot
    // drift apart.
    EXPECT_NE(serializeContact(person, avatars, c.tmm).find(std::string("<type>") + c.type + "</type>"),
              std::string::npos);
  }
}

// The uuid is written only for directory contacts in tmm mode. The avatar is the photo's file
// name, except for custom contacts in tmm mode, which take the text of their second photo
// reference.
TEST(XmlDocument, UuidAndAvatarInAndOutOfTmmMode) {
  const struct {
    bool tmm, directory, custom;
    const char* uuid;
    const char* avatar;
  } cases[] = {
      {false, true, false, "<uuid/>", "<avatar>p.png</avatar>"},
      {false, true, true, "<uuid/>", "<avatar>p.png</avatar>"},
      {true, true, false, "<uuid>u&amp;1</uuid>", "<avatar>p.png</avatar>"},
      {true, false, false, "<uuid/>", "<avatar>p.png</avatar>"},
      {true, true, true, "<uuid>u&amp;1</uuid>", "<avatar>custom&lt;1&gt;</avatar>"},
      {true, false, true, "<uuid/>", "<avatar>custom&lt;1&gt;</avatar>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uuid) + c.avatar);
    auto f = fields("x", c.directory, c.custom);
    // The ampersand shows that the uuid is escaped like other values.
    f.uuid = "u&1";
    std::vector<std::string> avatars;
    const std::string text = serializeContact(contact(f, "/d/p.png", {}, "custom<1>"), avatars, c.tmm);
    EXPECT_NE(text.find(c.uuid), std::string::npos) << text;
    EXPECT_NE(text.find(c.avatar), std::string::npos) << text;
    // The collected path is that of the first photo in every case, even where the avatar element
    // names the custom reference.
    EXPECT_EQ(avatars, std::vector<std::string>{"/d/p.png"});
  }
  // A custom contact in tmm mode without a second photo reference: empty avatar.
  std::vector<std::string> avatars;
  // Without the last argument, contact() passes a null photo reference. The ordinary photo is not
  // used as a fallback.
  EXPECT_NE(serializeContact(contact(fields("x", false, true), "/d/p.png"), avatars, true).find("<avatar/>"),
            std::string::npos);
}

TEST(XmlDocument, PhoneListsAbsentEmptyAndEveryType) {
  // A missing list and an empty one differ: null writes nothing at all, an empty list writes both
  // empty elements.
  EXPECT_EQ(serializePhones(nullptr), "");
  EXPECT_EQ(serializePhones(std::make_shared<DVOUnified::PhoneNumberList>()), "<phones/><sipAddresses/>");
  auto phones = std::make_shared<DVOUnified::PhoneNumberList>();
  // Types 0 to 3 have names of their own, while 4 and 7 both fall to "unknown". Odd types get an
  // empty SIP address, so 1, 3 and 7 appear among the phones only.
  for (int type : {0, 1, 2, 3, 4, 7}) {
    phones->push_back(std::make_shared<DVOUnified::PhoneNumber>(type, "n" + std::to_string(type),
                                                                type % 2 ? "" : "sip:" + std::to_string(type)));
  }
  // A null entry is skipped without leaving an element in either list.
  phones->push_back(nullptr);
  // The reverse of the odd types: with no number but an address, the entry shows up under
  // sipAddresses alone. The two lists are therefore filtered independently and may differ in
  // length.
  phones->push_back(std::make_shared<DVOUnified::PhoneNumber>(1, "", "sip:<x>"));
  EXPECT_EQ(serializePhones(phones),
            "<phones><phone number=\"n0\" type=\"business\"/><phone number=\"n1\" type=\"home\"/>"
            "<phone number=\"n2\" type=\"mobile\"/><phone number=\"n3\" type=\"other\"/>"
            "<phone number=\"n4\" type=\"unknown\"/><phone number=\"n7\" type=\"unknown\"/></phones>"
            "<sipAddresses><sip type=\"business\" uri=\"sip:0\"/><sip type=\"mobile\" uri=\"sip:2\"/>"
            "<sip type=\"unknown\" uri=\"sip:4\"/><sip type=\"home\" uri=\"sip:&lt;x&gt;\"/></sipAddresses>");
  // In a contact the lists follow the e-mail addresses; without a list, neither.
  auto f = fields("x");
  f.phones = std::make_shared<DVOUnified::PhoneNumberList>();
  std::vector<std::string> avatars;
  const std::string withList = serializeContact(contact(f), avatars, false);
  // Including the closing contact tag in the searched text proves that the phone lists come last
  // and that nothing follows them.
  EXPECT_NE(withList.find("<avatar/><emails/><phones/><sipAddresses/></contact>"), std::string::npos) << withList;
  const std::string without = serializeContact(contact(fields("x")), avatars, false);
  EXPECT_NE(without.find("<avatar/><emails/></contact>"), std::string::npos) << without;
  EXPECT_TRUE(avatars.empty());
}

// Shows which roster entries reach the document and which are merely counted, two things that do
// not always agree.
TEST(XmlDocument, GroupsBotGroupDirectoryGroupsAndForeignContacts) {
  auto bo = contact(fields("Bo"), "/p/bo.png");
  // Not a ContactImpl, so it writes no element, yet it still counts as a contact of its group.
  auto foreign = std::make_shared<DVOUnified::DirectoryEntryContact>(fields("Dir"));
  auto dirMember = contact(fields("Hidden"), "/p/hidden.png");
  auto roster = std::make_shared<DVOUnified::RosterServiceImpl>();
  // "_BotGroup" is left out by an exact, case-sensitive match, so "_botgroup" stays. The null
  // group is skipped, and the directory group is written with its DN and name but without its
  // member.
  roster->setGroups(std::make_shared<DVOUnified::GroupList>(DVOUnified::GroupList{
      group("_BotGroup", {contact(fields("Bot"), "/p/bot.png")}),
      nullptr,
      group("_botgroup", {}),
      group("Dir \"A\"", {dirMember}, true, "ou=a,dc=x"),
      group("Team", {bo, foreign, nullptr}),
      group("Friends", {bo}),
  }));
  std::vector<std::string> avatars;
  std::int32_t groups = 0, contacts = 0;
  const std::string text = serializeContactList(roster, avatars, groups, contacts, false);
  const std::string boText = serializeContact(bo, avatars, false);
  // Serializing Bo separately for the expected text appended his photo a third time; removing it
  // leaves only what the contact list itself collected.
  avatars.pop_back();
  EXPECT_EQ(text, "<contactList><group name=\"_botgroup\"/>"
                  "<directoryGroup DN=\"ou=a,dc=x\" name=\"Dir &quot;A&quot;\"/>"
                  "<group name=\"Team\">" + boText + "</group><group name=\"Friends\">" + boText +
                  "</group></contactList>");
  // Counted are _botgroup, the directory group, Team and Friends; the bot group and the null entry
  // are not.
  EXPECT_EQ(groups, 4);
  // The directory group's hidden member is not counted, whereas Team's foreign and null entries
  // are.
  EXPECT_EQ(contacts, 4);  // Team's three entries and Friends' one
  // Bo is in two groups, so his photo is listed twice: paths are not made unique here, and neither
  // hidden.png nor bot.png is collected.
  EXPECT_EQ(avatars, (std::vector<std::string>{"/p/bo.png", "/p/bo.png"}));
  // No groups were ever set on this roster, and the result is still a well-formed, empty list.
  auto empty = std::make_shared<DVOUnified::RosterServiceImpl>();
  groups = contacts = 0;
  EXPECT_EQ(serializeContactList(empty, avatars, groups, contacts, false), "<contactList/>");
  EXPECT_EQ(groups, 0);
}

// Runs difficult texts through a whole contact rather than through escapeXml alone, so a field
// written without escaping would be noticed.
TEST(XmlDocument, HostileTextsAreEscapedExactlyAndNothingElseChanges) {
  const std::string control("a\x01\x02\x1b[31mb\r\n\x7f", 11);
  // Not valid UTF-8; the bytes must come out as they went in, neither replaced nor dropped.
  const std::string invalid("\xff\xfe\xc0\xaf\xed\xa0\x80", 7);
  // Unescaped, this would close the displayName element and open a second contact. The character
  // reference must not survive either: its ampersand becomes "&amp;".
  const std::string markup = "</displayName><contact><type>evil</type>&#x41;<!--";
  // 1,048,576 characters that each grow to four bytes, so the expected value is 4 MiB long.
  const std::string big(1 << 20, '<');
  const struct {
    std::string in, out;
  } cases[] = {
      {control, control},
      {invalid, invalid},
      {markup, "&lt;/displayName&gt;&lt;contact&gt;&lt;type&gt;evil&lt;/type&gt;&amp;#x41;&lt;!--"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> avatars;
    auto f = fields("");
    f.displayName = c.in;
    // A second field with the same text checks that escaping is not special to the display name.
    f.street = c.in;
    const std::string text = serializeContact(contact(f), avatars, false);
    EXPECT_NE(text.find("<displayName>" + c.out + "</displayName>"), std::string::npos);
    EXPECT_NE(text.find("<street>" + c.out + "</street>"), std::string::npos);
  }
  std::vector<std::string> avatars;
  auto f = fields("");
  f.displayName = big;
  std::string expected;
  for (int i = 0; i < (1 << 20); ++i) expected += "&lt;";
  EXPECT_NE(serializeContact(contact(f), avatars, false).find("<displayName>" + expected + "</displayName>"),
            std::string::npos);
}

}  // namespace
}  // namespace migration::testing
