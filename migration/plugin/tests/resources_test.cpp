// The resources compiled into the module: the resource XML, the skins, the 32
// localized tables, the pictures and the string table.
#include <expat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostlibs/pluginery/pluginery.h"
#include "migration/plugin/plugin_module.h"

namespace {

// One start tag with its attributes. The depth is 0 for the root and grows by one per level;
// together with document order it is enough to tell sections apart without building a tree.
struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  int depth;
};

// Every element of a resource, in document order; empty when it does not parse.
std::vector<Element> parse(const ModuleResource& resource) {
  // Expat calls back through plain function pointers, so the lambdas cannot capture anything. They
  // reach this state through the user data pointer instead.
  struct State {
    std::vector<Element> elements;
    int depth = 0;
  } state;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* s = static_cast<State*>(data);
        // The element takes the depth before it is raised, so its children get one more. The end
        // handler lowers it again, which gives siblings the same number.
        Element element{name, {}, s->depth++};
        // Expat passes names and values alternately in one array that ends with a null name, hence
        // the step of two.
        for (int i = 0; attributes[i] != nullptr; i += 2) element.attributes[attributes[i]] = attributes[i + 1];
        s->elements.push_back(std::move(element));
      },
      [](void* data, const XML_Char*) { --static_cast<State*>(data)->depth; });
  // The whole resource goes in as one final piece. Its length is passed explicitly, so the data
  // needs no terminating zero.
  bool ok = XML_Parse(parser, reinterpret_cast<const char*>(resource.data), static_cast<int>(resource.size), 1) ==
            XML_STATUS_OK;
  XML_ParserFree(parser);
  // Elements read before the error are dropped, so that callers can take an empty list as failure
  // and never work on half a table.
  if (!ok) return {};
  return state.elements;
}

// Throws when the name is not found, so callers need no null check; the test framework reports the
// exception as a failure of the running test.
const ModuleResource& html(const char* name) {
  const ModuleResource* resource = migration_plugin::resourceInstance()->find("HTML", name);
  if (resource == nullptr) throw std::runtime_error(std::string("no resource ") + name);
  return *resource;
}

// The suffixes of the table names: "QELRES_" plus "PT-BR" gives one resource. A new language has
// to be added here, and the count of 32 below raised with it.
const char* const kLanguages[] = {"AR", "BG", "CA", "CS", "DA", "DE", "EL", "EN", "ES", "FI", "FR",
                                  "HE", "HR", "HU", "IT", "JP", "KO", "NB", "NL", "PL", "PT-BR", "PT-PT",
                                  "RO", "RU", "SK", "SL", "SR", "SV", "TH", "TR", "ZH-CN", "ZH-TW"};

// Keys of a localized table: the object ids under qelres, the message numbers
// under winres/message.
std::pair<std::set<std::string>, std::set<std::string>> tableKeys(const std::vector<Element>& elements) {
  // Sets ignore order and repeats, so two tables count as equal when they hold the same keys,
  // however they are arranged.
  std::set<std::string> objects, messages;
  std::string section;
  for (const Element& e : elements) {
    // A section's children follow it in document order, so remembering the last element of depth 1
    // tells where deeper ones belong. For a message the path is root 0, winres 1, message 2,
    // number 3.
    if (e.depth == 1) section = e.name;
    if (e.depth == 2 && section == "qelres") objects.insert(e.name);
    if (e.depth == 3 && section == "winres") messages.insert(e.name);
  }
  return {objects, messages};
}

TEST(PluginResources, TheResourceXmlHasItsByteOrderMarkLineEndsAndTrees) {
  const ModuleResource& xml = html("QELRES.XML");
  std::string text(reinterpret_cast<const char*>(xml.data), xml.size);
  // Byte order mark and line ends are checked on the raw bytes, because an XML parser drops the
  // mark and turns each line end into a single line feed.
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(text.find("\r\n"), std::string::npos);
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ASSERT_EQ(text[at - 1], '\r') << "a bare line feed at " << at;
  }
  auto elements = parse(xml);
  ASSERT_FALSE(elements.empty());
  EXPECT_EQ(elements[0].name, "qel");
  EXPECT_EQ(elements[0].attributes["version"], "20181218");
  std::map<std::string, Element> byName;
  int pictures = 0;
  std::string section;
  for (const Element& e : elements) {
    if (e.depth == 1) section = e.name;
    if (e.depth == 2 && section == "pic") ++pictures;
    // When a name occurs more than once, the last element wins. Looking up a missing name below
    // creates an empty element, so the comparison fails instead of the test crashing.
    byName[e.name] = e;
  }
  EXPECT_EQ(pictures, 27);
  EXPECT_EQ(byName["L20039"].attributes["Text"], "Norvane Parlune");
  EXPECT_EQ(byName["L20039"].attributes["Rect"], "0,0,720,520");
  EXPECT_EQ(byName["L20040"].attributes["ID"], "20047");
  EXPECT_EQ(byName["L20102"].attributes["ID"], "20094");
  EXPECT_EQ(byName["L20126"].depth, byName["L20103"].depth + 1) << "the description sits inside Preferences";
  // The percent codes are still in place: the parser resolves only XML's own escapes. %27 is an
  // apostrophe and %0d%0a a line break.
  EXPECT_EQ(byName["L20109"].attributes["Text"],
            "Don%27t worry. All your data is still safe.%0d%0aWe just need to restart your move.");
  // Every picture file the table names is compiled in.
  for (const Element& e : elements) {
    auto file = e.attributes.find("file");
    if (file == e.attributes.end()) continue;
    std::string name = file->second;
    // The table's file names may be in lower case, while the pictures are looked up in upper case.
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(migration_plugin::resourceInstance()->find("QELPIC", name), nullptr) << name;
  }
}

TEST(PluginResources, EveryLocalizedTableHasTheEnglishKeys) {
  auto english = tableKeys(parse(html("QELRES_EN")));
  // The fixed counts catch a key that is missing from all tables at once, which comparing them
  // with English alone would not notice.
  EXPECT_EQ(english.first.size(), 23u);
  EXPECT_EQ(english.second.size(), 9u);
  std::set<std::string> ids;
  for (const char* language : kLanguages) {
    SCOPED_TRACE(language);
    auto elements = parse(html((std::string("QELRES_") + language).c_str()));
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements[0].attributes["version"], "20181218");
    // Collected in a set, so two tables with the same id would leave fewer than 32 entries. This
    // catches a table copied without changing its language.
    ids.insert(elements[0].attributes["localid"]);
    EXPECT_EQ(tableKeys(elements), english);
  }
  EXPECT_EQ(ids.size(), 32u) << "each table serves its own language";
  EXPECT_EQ(parse(html("QELRES_EN"))[0].attributes["localid"], "1033");
  EXPECT_EQ(parse(html("QELRES_PT-PT"))[0].attributes["localid"], "2070");
}

// The comparison is exact, down to the curly apostrophe in 105 and 111 and the straight one in
// 114. Ids without a text, 100 and 106, give an empty string rather than an error, and so does a
// null instance.
TEST(PluginResources, TheStringTableHoldsThePlainEnglishTexts) {
  const std::pair<int, const wchar_t*> cases[] = {
      {101, L"Move data to Sarnet"},
      {102, L"Start calls with video on or off, mute calls and chat notifications, audio and video device selection"},
      {103, L"Start calls with video on or off, mute calls and chat notifications"},
      {104, L"Update Sarnet"},
      {105, L"To complete your migration, you\u2019ll need to install the latest version of Sarnet."},
      {110, L"Install Sarnet"},
      {111, L"To complete your migration, you\u2019ll need to install the latest version of Sarnet.\r\n"
            L"Contact your administrator to find out which version you need."},
      {113, L"Empty contacts list"},
      {114, L"You don't have any contacts to move over. Choose to move your preferences over or contact your "
            L"administrator."},
      {106, L""},
      {100, L""}};
  for (const auto& [id, text] : cases) {
    EXPECT_EQ(Pluginery::getLocalizedString(migration_plugin::resourceInstance(), id), text) << id;
  }
  EXPECT_EQ(Pluginery::getLocalizedString(nullptr, 101), L"");
}

TEST(PluginResources, TheDarkSkinOverridesColoursAndPictures) {
  // A skin may list the same element several times with different attributes, as with 20040 in the
  // dark one, so the attributes are merged per name. If an attribute is repeated as well, the
  // later value wins.
  auto overrides = [](const char* skin) {
    std::map<std::string, std::map<std::string, std::string>> merged;
    for (const Element& e : parse(html(skin))) {
      if (e.depth != 2) continue;
      for (const auto& [key, value] : e.attributes) merged[e.name][key] = value;
    }
    return merged;
  };
  auto dark = overrides("SKIN_DARK");
  auto light = overrides("SKIN_DEFAULT");
  // Compares the merged overrides, not the bytes of the two files. It has to come before the
  // lookups below, since [] on a map can add empty entries to light.
  EXPECT_EQ(overrides("SKIN_DISTINCT"), light);
  EXPECT_EQ(dark["L20004"]["Color"], "#24282B");
  EXPECT_EQ(light["L20004"]["Color"], "#FFFFFF");
  EXPECT_EQ(dark["L20002"]["CloseBk"], "20045");
  EXPECT_EQ(dark["L20128"]["BkPic"], "20045");
  EXPECT_EQ(dark["L20058"]["BkPic"], "20096");
  EXPECT_EQ(dark["L20040"]["BkPic"], "20097");
  EXPECT_EQ(dark["L20040"]["TextColor"], "#FFFFFF") << "20040 carries both overrides";
  EXPECT_EQ(dark["L20126"]["TextColor"], "#B4B6B8");
  for (const char* button : {"L20049", "L20129", "L20104", "L20111"}) {
    EXPECT_EQ(dark[button]["BkPic"], "20131") << button;
    EXPECT_EQ(dark[button]["NormalTextColor"], "#FFFFFF") << button;
    EXPECT_EQ(light[button]["BkPic"], "20027") << button;
  }
  // Values are compared as written, so "#0" would not match a longer spelling of the same colour.
  for (const char* text : {"L20059", "L20050", "L20108", "L20115", "L20054"}) {
    EXPECT_EQ(dark[text]["TextColor"], "#FFFFFF") << text;
    EXPECT_EQ(light[text]["TextColor"], "#0") << text;
  }
}

}  // namespace
