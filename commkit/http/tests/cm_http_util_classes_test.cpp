/*
 * Checks the table that turns header and method names into shared atoms. Names resolve without
 * regard to case or surrounding blanks, to a built-in member or to an entry added on request. All
 * tests use the one instance behind Atoms(), and names added by one test stay for the next. They
 * therefore use names of their own and compare the added count with a value taken just before. The
 * test that fills the quota for received names runs in a child process for the same reason.
 */
#include "commkit/http/cm_http_util_classes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "hostlibs/dvologger/testing/capture.h"

namespace {

using dvologger::testing::Capture;

CCmHttpAtomList& Atoms() {
  CCmHttpAtomList* list = CCmHttpAtomList::Instance();
  EXPECT_NE(list, nullptr);
  return *list;
}

struct ResolveCase {
  const char* name;
  // Kept apart from the member, because the stored spelling can differ from the member's name:
  // ETag holds "Etag".
  const char* expected_text;  // the table's text
  const CCmHttpAtom* expected;
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << "[" << c.name << "]"; }

class ResolveBuiltInTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveBuiltInTest, ResolvesToTheBuiltInMember) {
  const ResolveCase& c = GetParam();
  const CCmHttpAtom atom = Atoms().ResolveAtom(c.name, 0);
  // Atoms compare by the address of their text, so equality proves that the table returned the
  // built-in entry itself and not a copy with the same letters.
  EXPECT_TRUE(atom == *c.expected);
  ASSERT_NE(atom.get(), nullptr);
  EXPECT_STREQ(atom.get(), c.expected_text);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ResolveBuiltInTest,
    ::testing::Values(ResolveCase{"content-type", "Content-Type", &CCmHttpAtomList::Content_Type},
                      ResolveCase{"content-type ", "Content-Type", &CCmHttpAtomList::Content_Type},
                      ResolveCase{"  CONTENT-TYPE", "Content-Type", &CCmHttpAtomList::Content_Type},
                      ResolveCase{"eTaG", "Etag", &CCmHttpAtomList::ETag},
                      ResolveCase{"get", "GET", &CCmHttpAtomList::Get},
                      ResolveCase{"m-post", "M-POST", &CCmHttpAtomList::M_Post},
                      ResolveCase{"www-authenticate", "WWW-Authenticate", &CCmHttpAtomList::WWW_Authenticate},
                      ResolveCase{"Cookie", "Cookie", &CCmHttpAtomList::Cookie},
                      ResolveCase{"set-cookie", "Set-Cookie", &CCmHttpAtomList::Set_Cookie},
                      ResolveCase{"connect", "CONNECT", &CCmHttpAtomList::Connect},
                      ResolveCase{"CONNECTION", "Connection", &CCmHttpAtomList::Connection}));

TEST(HttpAtomTest, EveryBuiltInTextResolvesToItsOwnMember) {
  // The list macro applies CM_TEST_ATOM to each entry, so a new atom joins this test by itself.
  // Only the count below has to be changed by hand.
  const CCmHttpAtom* members[] = {
#define CM_TEST_ATOM(member, text) &CCmHttpAtomList::member,
      CM_HTTP_ATOM_LIST(CM_TEST_ATOM)
#undef CM_TEST_ATOM
  };
  EXPECT_EQ(std::size(members), 73u);
  for (const CCmHttpAtom* member : members) {
    std::string lower = member->get();
    // The character is taken as unsigned because tolower is undefined for negative values other
    // than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(Atoms().ResolveAtom(lower, 0) == *member) << member->get();
  }
}

TEST(HttpAtomTest, UnknownNameIsAddedOnceAndKeepsItsFirstCase) {
  const size_t before = Atoms().GetAddedCount();
  const CCmHttpAtom first = Atoms().ResolveAtom("X-Trace-Id-Unit", 1);
  ASSERT_NE(first.get(), nullptr);
  EXPECT_STREQ(first.get(), "X-Trace-Id-Unit");
  // Asks for adding again with another spelling. The existing entry is found first, so the count
  // grows by one in total and the first spelling stays.
  const CCmHttpAtom again = Atoms().ResolveAtom("x-trace-id-unit", 1);
  EXPECT_TRUE(first == again);
  EXPECT_STREQ(again.get(), "X-Trace-Id-Unit");
  EXPECT_EQ(Atoms().GetAddedCount(), before + 1);
}

TEST(HttpAtomTest, UnknownNameWithoutAddGivesEmptyAtomAndTableStays) {
  const size_t before = Atoms().GetAddedCount();
  EXPECT_EQ(Atoms().ResolveAtom("X-Never-Added-Unit", 0).get(), nullptr);
  EXPECT_EQ(Atoms().GetAddedCount(), before);
  // The second lookup would find the name if the first had stored it in spite of the 0.
  EXPECT_EQ(Atoms().ResolveAtom("X-Never-Added-Unit", 0).get(), nullptr);
}

TEST(HttpAtomTest, EmptyBlankOrUnsafeNameGivesEmptyAtom) {
  Capture capture;
  EXPECT_EQ(Atoms().ResolveAtom("", 1).get(), nullptr);
  EXPECT_EQ(Atoms().ResolveAtom("   ", 1).get(), nullptr);
  EXPECT_TRUE(capture.contains("Assert failed: !strValue.empty()"));
  const size_t before = Atoms().GetAddedCount();
  // A line break or a NUL inside the name is refused even when adding is allowed. The count was
  // taken just before, so an entry added by mistake would show.
  EXPECT_EQ(Atoms().ResolveAtom("X-Bad\r\nInjected: 1", 1).get(), nullptr);
  EXPECT_EQ(Atoms().ResolveAtom(CCmString(std::string("X-Nul\0Tail", 10)), 1).get(), nullptr);
  EXPECT_EQ(Atoms().GetAddedCount(), before);
}

// Equality looks at the address, while the find functor and the ordering look at the letters
// without case. So "abc" sorts before "ABD", a shorter name before its longer form, and names that
// differ only in case are neither less nor greater.
TEST(HttpAtomTest, AtomsFromDifferentBuffersAreNotEqualButFindMatches) {
  char a[] = "Host";
  char b[] = "host";
  const CCmHttpAtom one(a), two(b);
  EXPECT_FALSE(one == two);
  EXPECT_TRUE(CCmAtomTablesFind(one)(two));
  EXPECT_FALSE(CCmAtomTablesFind(one)(CCmHttpAtomList::Accept));
  EXPECT_TRUE(CCmHttpAtom("abc") < CCmHttpAtom("ABD"));
  EXPECT_TRUE(CCmHttpAtom("ab") < CCmHttpAtom("ABC"));
  EXPECT_FALSE(CCmHttpAtom("ABC") < CCmHttpAtom("abc"));
}

// Filling the table's received quota would change every later test of this
// program, so it runs in a child process of its own.
bool FillReceivedQuota() {
  Capture capture;
  size_t added = 0;
  for (size_t i = 0; i < CCmHttpAtomList::kMaxReceivedAtoms + 10; ++i) {
    if (Atoms().ResolveReceivedAtom("X-Received-Unit-" + std::to_string(i)).get()) ++added;
  }
  // The number added may not pass the bound and may fall at most 64 short of it.
  bool ok = added <= CCmHttpAtomList::kMaxReceivedAtoms && added + 64 >= CCmHttpAtomList::kMaxReceivedAtoms;
  ok = ok && Atoms().ResolveReceivedAtom("X-Received-Over-Bound").get() == nullptr;
  ok = ok && capture.contains("received name skipped");
  // Known names still resolve, and callers may still add their own.
  ok = ok && Atoms().ResolveReceivedAtom("content-length") == CCmHttpAtomList::Content_Length;
  // The bound holds only for received names: a caller's own name is still added once the quota is
  // full.
  ok = ok && Atoms().ResolveAtom("X-Caller-Own-Unit", 1).get() != nullptr;
  return ok;
}

TEST(HttpAtomTest, ReceivedNamesStopAtTheBound) {
  // The threadsafe style starts the test program anew for the child, so the child does not inherit
  // the atoms and threads of this process. The outcome has to come back as the exit code, because
  // expectations failing in the child would not be counted here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(FillReceivedQuota() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(HttpAtomTest, ConcurrentResolveGivesOneAtomPerName) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each one writes its own element and no lock is needed.
  // Equal addresses afterwards mean that the eight racing calls made one entry.
  std::vector<const char*> seen(8, nullptr);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &seen] { seen[static_cast<size_t>(t)] = Atoms().ResolveAtom("X-Concurrent-Unit", 1).get(); });
  }
  for (auto& th : threads) th.join();
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
