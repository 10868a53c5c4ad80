/*
 * Checks that the process's own argument list starts with the test program's name and that the
 * reported process id is the kernel's.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace platform::command_line {
namespace {

TEST(CommandLine, OwnArgumentsStartWithTheProgram) {
  const auto arguments = own_arguments();
  ASSERT_TRUE(arguments.has_value());
  ASSERT_FALSE(arguments->empty());
  EXPECT_NE(arguments->front().find(PARLUNE_TEST_PROGRAM), std::string::npos);
  EXPECT_EQ(own_process_id(), static_cast<long>(::getpid()));
}

}  // namespace
}  // namespace platform::command_line
