// "TAG:index:name" parsing and tag maps.
#include "deps/mediapipe/framework/collection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mediapipe {
namespace {

using ::testing::ElementsAre;

// Covers the text form of stream names, from one string up to a whole collection. The
// parameterized cases feed single strings to the parser, the TagMap tests check how a list of them
// is sorted into ids, TagIndexNames shows the same order as plain entries, and Collection stores
// values under those ids. Untagged names count as having the empty tag.
struct ParseCase {
  const char* text;
  bool ok;
  const char* tag;
  int index;
  const char* name;
};

class ParseTagIndexNameTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTagIndexNameTest, Parses) {
  std::string tag, name;
  int index = 0;
  absl::Status s = tool::ParseTagIndexName(GetParam().text, &tag, &index, &name);
  // The status is asserted first because the outputs are compared for accepted text alone; in the
  // rejected rows the tag, index and name are fillers.
  ASSERT_EQ(s.ok(), GetParam().ok) << GetParam().text << ": " << s;
  if (!s.ok()) return;
  EXPECT_EQ(tag, GetParam().tag);
  EXPECT_EQ(index, GetParam().index);
  EXPECT_EQ(name, GetParam().name);
}

// An index of -1 means the text gave none, which differs from an explicit 0 as in
// "C0__IN_IMAGE:0:x". Rejected are an uppercase letter in a name, a lowercase tag, an index with a
// leading zero or a letter, a fourth part, and an empty name.
INSTANTIATE_TEST_SUITE_P(Cases, ParseTagIndexNameTest,
                         ::testing::Values(ParseCase{"name", true, "", -1, "name"},
                                           ParseCase{"TAG:name_2", true, "TAG", -1, "name_2"},
                                           ParseCase{"TAG:3:name", true, "TAG", 3, "name"},
                                           ParseCase{"C0__IN_IMAGE:0:x", true, "C0__IN_IMAGE", 0, "x"},
                                           ParseCase{"Name", false, "", 0, ""},
                                           ParseCase{"tag:name", false, "", 0, ""},
                                           ParseCase{"TAG:01:name", false, "", 0, ""},
                                           ParseCase{"TAG:x:name", false, "", 0, ""},
                                           ParseCase{"A:1:b:c", false, "", 0, ""},
                                           ParseCase{"TAG:", false, "", 0, ""},
                                           ParseCase{"", false, "", 0, ""}));

TEST(TagMapTest, IdsByTagThenIndexWithPositionalIndexes) {
  // Ids follow the sorted tags, then the index: a=0, b=1, a0=2, a1=3, v=4, w=5. Names without an
  // index are numbered by position within their tag, so "VIDEO:w" becomes VIDEO index 1 with id 5.
  auto map = TagMap::Create(std::vector<std::string>{"VIDEO:v", "a", "AUDIO:1:a1", "b", "AUDIO:0:a0", "VIDEO:w"});
  ASSERT_TRUE(map.ok());
  EXPECT_EQ((*map)->NumEntries(), 6);
  EXPECT_THAT((*map)->Names(), ElementsAre("a", "b", "a0", "a1", "v", "w"));
  EXPECT_EQ((*map)->GetId("VIDEO", 1).value(), 5);
  EXPECT_FALSE((*map)->GetId("VIDEO", 2).IsValid());
  EXPECT_EQ((*map)->NumEntries("AUDIO"), 2);
  EXPECT_EQ((*map)->TagAndIndexFromId(CollectionItemId(3)), std::make_pair(std::string("AUDIO"), 1));
}

TEST(TagMapTest, DuplicatesAndGapsFail) {
  EXPECT_FALSE(TagMap::Create(std::vector<std::string>{"T:0:a", "T:0:b"}).ok());
  // Indexes within a tag must start at 0 without holes, so a lone index 1 fails.
  EXPECT_FALSE(TagMap::Create(std::vector<std::string>{"T:1:a"}).ok());
}

TEST(TagIndexNamesTest, EntriesInIdOrderWithTheirIndexes) {
  auto entries = tool::TagIndexNames(std::vector<std::string>{"VIDEO:v", "a", "AUDIO:1:a1", "b", "AUDIO:0:a0"});
  ASSERT_TRUE(entries.ok()) << entries.status();
  std::vector<std::string> seen;
  for (const tool::TagIndexName& e : *entries) seen.push_back(e.tag + "/" + std::to_string(e.index) + "/" + e.name);
  // The -1 of an omitted index has been replaced here by the position: "a" and "b" become 0 and 1
  // under the empty tag.
  EXPECT_THAT(seen, ElementsAre("/0/a", "/1/b", "AUDIO/0/a0", "AUDIO/1/a1", "VIDEO/0/v"));

  EXPECT_TRUE(tool::TagIndexNames(std::vector<std::string>{}).value().empty());
  EXPECT_FALSE(tool::TagIndexNames(std::vector<std::string>{"T:0:a", "T:0:b"}).ok());
  EXPECT_FALSE(tool::TagIndexNames(std::vector<std::string>{"bad name"}).ok());
}

TEST(CollectionTest, MissingTagGivesPlaceholder) {
  auto map = TagMap::Create(std::vector<std::string>{"X:x"});
  Collection<int> c(*map);
  c.Tag("X") = 4;
  // The write lands in a placeholder, so the slot of X keeps its 4 and the tag is still reported
  // as absent.
  c.Tag("NOPE") = 9;  // harmless
  EXPECT_EQ(c.Tag("X"), 4);
  EXPECT_TRUE(c.HasTag("X"));
  EXPECT_FALSE(c.HasTag("NOPE"));
}

}  // namespace
}  // namespace mediapipe
