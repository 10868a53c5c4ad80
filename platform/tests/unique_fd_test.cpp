/*
 * Follows descriptors of /dev/null through moves, release and close of their owner, asking the
 * kernel after the steps whether the raw number is still open.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace unique_fd_test {
namespace {

using platform::UniqueFd;

// Tells only that the number is in use. A later open may reuse a closed number, so nothing may be
// opened between a close and this check.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

UniqueFd open_null() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

TEST(UniqueFdTest, OwnershipMovesAndEachDescriptorClosesOnce) {
  UniqueFd a = open_null();
  ASSERT_TRUE(a.valid());
  const int raw = a.get();

  UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw);
  EXPECT_TRUE(is_open(raw));

  UniqueFd c = open_null();
  const int other = c.get();
  c = std::move(b);  // closes what c held
  EXPECT_EQ(c.get(), raw);
  EXPECT_FALSE(is_open(other));
  EXPECT_TRUE(is_open(raw));

  { const UniqueFd last(std::move(c)); }
  EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFdTest, ReleaseKeepsTheDescriptorOpenAndCloseReportsItsResult) {
  UniqueFd a = open_null();
  const int raw = a.release();
  EXPECT_FALSE(a.valid());
  EXPECT_TRUE(is_open(raw));

  // Adopts the released number again, so that it still gets closed.
  UniqueFd b(raw);
  EXPECT_EQ(b.close(), 0);
  EXPECT_FALSE(b.valid());
  EXPECT_FALSE(is_open(raw));
  EXPECT_EQ(b.close(), 0);  // nothing held
}

}  // namespace
}  // namespace unique_fd_test
