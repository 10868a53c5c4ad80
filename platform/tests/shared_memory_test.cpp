/*
 * Tests named shared memory: how create, open and attach differ, what they refuse, and whose
 * destruction removes the name. An object from create or open takes the name with it, unless
 * keep_name was called or the name has passed to a newer object, while an attached one leaves it
 * in place. The mapping stays usable after the name is gone. One test has a helper process write
 * into the segment, to show that the memory is really shared.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/tests/peer_process.h"

namespace platform {
namespace {

using platform::testing::run_helper;
using platform::testing::unique_name;

TEST(SharedMemory, CreatedSegmentIsZeroPrivateAndSharedWithAnotherProcess) {
  const std::string name = unique_name("shm");
  constexpr std::size_t kSize = 1 << 20;
  std::error_code ec;
  auto memory = SharedMemory::create(name, kSize, ec);
  ASSERT_TRUE(memory) << ec.message();
  EXPECT_TRUE(memory->created());
  const auto* bytes = static_cast<const unsigned char*>(memory->data());
  EXPECT_EQ(bytes[0], 0);
  // The last byte, at offset 1048575, shows that the mapping covers the full size asked for.
  EXPECT_EQ(bytes[kSize - 1], 0);

  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(run_helper("platform_ipc_peer", {"shm-write", name, std::to_string(kSize)}), 0);
  // The pointer was taken before the helper ran, so the new bytes arrive through the existing
  // mapping.
  EXPECT_EQ(bytes[0], 0xAB);
  EXPECT_EQ(bytes[kSize - 1], 0xAB);
}

TEST(SharedMemory, CreateIsExclusiveAndOpenChecksSize) {
  const std::string name = unique_name("excl");
  std::error_code ec;
  auto first = SharedMemory::create(name, 4096, ec);
  ASSERT_TRUE(first);
  EXPECT_FALSE(SharedMemory::create(name, 4096, ec));
  EXPECT_EQ(ec, std::errc::file_exists);

  // Asks for more than the 4096 bytes the object has.
  EXPECT_FALSE(SharedMemory::open(name, 8192, ec));
  EXPECT_EQ(ec, std::errc::message_size);
  auto second = SharedMemory::open(name, 4096, ec);
  ASSERT_TRUE(second) << ec.message();
  EXPECT_FALSE(second->created());

  EXPECT_FALSE(SharedMemory::open(unique_name("missing"), 4096, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(SharedMemory, RefusesBadNamesAndSizes) {
  // 251 characters is one more than the longest valid name, as the check after the loop shows. The
  // last case has a good name, so only its size of 0 can be refused.
  const struct {
    std::string name;
    std::size_t size;
  } cases[] = {{"", 16}, {"a/b", 16}, {std::string(251, 'n'), 16}, {unique_name("zero"), 0}};
  for (const auto& c : cases) {
    std::error_code ec;
    EXPECT_FALSE(SharedMemory::create(c.name, c.size, ec)) << c.name;
    EXPECT_EQ(ec, std::errc::invalid_argument) << c.name;
    EXPECT_FALSE(SharedMemory::open(c.name, c.size, ec)) << c.name;
  }
  EXPECT_TRUE(SharedMemory::valid_name(std::string(250, 'n')));
}

TEST(SharedMemory, EitherSideRemovesTheNameButOnlyItsOwnObject) {
  const std::string name = unique_name("unlink");
  std::error_code ec;
  auto creator = SharedMemory::create(name, 4096, ec);
  ASSERT_TRUE(creator);
  auto opener = SharedMemory::open(name, 4096, ec);
  ASSERT_TRUE(opener);
  // The opener did not create the object, yet its end removes the name, which leaves it free for
  // the replacement below.
  opener.reset();
  EXPECT_FALSE(shared_memory_exists(name));
  // The mapping outlives the name.
  static_cast<unsigned char*>(creator->data())[10] = 1;

  // A new object under the same name is not removed by the old creator.
  auto replacement = SharedMemory::create(name, 4096, ec);
  ASSERT_TRUE(replacement) << ec.message();
  // The name now leads to a different object than the one this creator made, so it has to stay.
  creator.reset();
  EXPECT_TRUE(shared_memory_exists(name));
  replacement.reset();
  EXPECT_FALSE(shared_memory_exists(name));
}

TEST(SharedMemory, AttachedAndKeptNamesOutliveTheirObjects) {
  const std::string name = unique_name("attach");
  std::error_code ec;
  auto creator = SharedMemory::create(name, 4096, ec);
  ASSERT_TRUE(creator);
  // Exactly the size: larger and smaller expectations are refused.
  EXPECT_FALSE(SharedMemory::attach(name, 4000, ec));
  // With pages of 4096 bytes, 4000 would fill the same single page, so the refusal shows that
  // sizes are compared in bytes.
  EXPECT_EQ(ec, std::errc::message_size);
  EXPECT_FALSE(SharedMemory::attach(name, 8192, ec));
  EXPECT_EQ(ec, std::errc::message_size);
  auto attached = SharedMemory::attach(name, 4096, ec);
  ASSERT_TRUE(attached) << ec.message();
  static_cast<unsigned char*>(attached->data())[7] = 9;
  EXPECT_EQ(static_cast<unsigned char*>(creator->data())[7], 9);
  attached.reset();
  EXPECT_TRUE(shared_memory_exists(name));

  // Must come before the reset, since the name is otherwise removed with the creator.
  creator->keep_name();
  creator.reset();
  EXPECT_TRUE(shared_memory_exists(name));
  // The result is an error code, so false means that the name was removed.
  EXPECT_FALSE(remove_shared_memory(name));
  EXPECT_FALSE(shared_memory_exists(name));
  EXPECT_EQ(remove_shared_memory(name), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(SharedMemory::attach(name, 4096, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(SharedMemory, OpenRefusesAnObjectOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give an object to another user";
  const std::string name = unique_name("owner");
  // Made with the system call so that the test holds a descriptor to pass to fchown. POSIX names
  // start with a slash, which SharedMemory names leave out.
  const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // Given the size asked for below, so that only the owner can be the reason for the refusals.
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  ::close(fd);
  std::error_code ec;
  EXPECT_FALSE(SharedMemory::open(name, 4096, ec));
  EXPECT_EQ(ec, std::errc::permission_denied);
  EXPECT_FALSE(SharedMemory::attach(name, 4096, ec));
  EXPECT_EQ(ec, std::errc::permission_denied);
  ::shm_unlink(("/" + name).c_str());
}

}  // namespace
}  // namespace platform
