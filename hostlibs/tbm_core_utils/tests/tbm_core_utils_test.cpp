#include "hostlibs/tbm_core_utils/tbm_core_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "hostlibs/parlune_utils/parlune_utils.h"

namespace {

TEST(PropertyFile, ReadsKeysValuesAndComments) {
  char path[] = "/tmp/props-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream f(path);
    f << "# comment\n  ParluneLogDirectory =  /var/log/parlune\\  \n!other\nnoequals\nEmpty=\nA=1\nA=2\n";
  }
  TBMCoreUtils::PropertyFileUtil props(path);
  std::string v;
  ASSERT_TRUE(props.getValue("ParluneLogDirectory", v));
  EXPECT_EQ(v, "/var/log/parlune\\");
  ASSERT_TRUE(props.getValue("Empty", v));
  EXPECT_EQ(v, "");
  ASSERT_TRUE(props.getValue("A", v));
  EXPECT_EQ(v, "2");
  EXPECT_FALSE(props.getValue("noequals", v));
  EXPECT_FALSE(props.getValue("missing", v));
  unlink(path);
  EXPECT_FALSE(TBMCoreUtils::PropertyFileUtil("/nonexistent/file").getValue("A", v));
}

TEST(Folders, EnvironmentOverridesAndDefaults) {
  setenv("PARLUNE_BOOTSTRAP_FILE", "/x/boot.properties", 1);
  EXPECT_EQ(TBMCoreUtils::FileUtils::getBootstrapFilePath(), "/x/boot.properties");
  unsetenv("PARLUNE_BOOTSTRAP_FILE");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(TBMCoreUtils::FileUtils::getBootstrapFilePath(), "/cfg/parlune/bootstrap.properties");
  setenv("PARLUNE_LOG_DIR", "/logs", 1);
  EXPECT_EQ(parluneutils::FileUtils::getLogDirectory(), "/logs");
  unsetenv("PARLUNE_LOG_DIR");
  setenv("XDG_STATE_HOME", "/state", 1);
  EXPECT_EQ(parluneutils::FileUtils::getLogDirectory(), "/state/parlune/logs");
}

}  // namespace
