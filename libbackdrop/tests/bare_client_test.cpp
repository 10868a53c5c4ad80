// The library from a client folder without a processor program.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "libbackdrop/backdrop.h"

namespace {

TEST(BareClient, StartWithoutAProcessorFailsWithItsMessage) {
  char err[256];
  ASSERT_EQ(init_vbg(err), 0);
  char pattern[] = "/tmp/backdrop_bare_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  ASSERT_EQ(set_vbg_log_dir(pattern, err), 0);
  std::memset(err, 'x', sizeof err);
  EXPECT_EQ(start_vbg(err), 4);
  EXPECT_STREQ(err, "Path to velmora process is invalid");
  // The same again: a failed start runs the whole start again.
  EXPECT_EQ(start_vbg(err), 4);
  EXPECT_STREQ(err, "Path to velmora process is invalid");
  unsigned char frame[24] = {};
  EXPECT_EQ(do_vbg(frame, 4, 4, frame, 24, err), 4);
  uninit_vbg();
  std::filesystem::remove_all(pattern);
}

}  // namespace
