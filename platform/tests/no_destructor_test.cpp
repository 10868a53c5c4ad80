/*
 * Checks that the wrapper builds its object from the given arguments, gives access to it through
 * pointer syntax, and skips its destructor at scope end.
 */
#include "platform/no_destructor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace no_destructor_test {
namespace {

struct Counted {
  Counted(std::string n, int v) : name(std::move(n)), value(v) {}
  ~Counted() { ++destroyed; }
  std::string name;
  int value;
  static inline int destroyed = 0;
};

TEST(NoDestructorTest, BuildsWithTheArgumentsAndNeverDestroys) {
  // Compared as a difference, since the counter is static and outlives a single test.
  const int destroyed_before = Counted::destroyed;
  {
    parlune::NoDestructor<Counted> held("kept", 7);
    EXPECT_EQ(held->name, "kept");
    EXPECT_EQ((*held).value, 7);
    held->value = 8;
    EXPECT_EQ(held.get()->value, 8);
  }
  EXPECT_EQ(Counted::destroyed, destroyed_before);
}

}  // namespace
}  // namespace no_destructor_test
