/*
 * Checks how a name becomes a path: an absolute name is kept, another goes below the resources
 * folder, and the environment variable counts when no folder is set.
 */
#include "velmora_effects/src/resource_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace velmora::effects {
namespace {

// Each case runs with the resources folder and the environment it names.
TEST(ResourcePathTest, RulesInOrder) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path res = fs::temp_directory_path() / ("velmora_resources_test_" + std::to_string(getpid()));
  fs::create_directories(res);
  const std::string dir = res.string();
  struct Case {
    const char* what;
    std::string dir, env, name, want;
  };
  const Case cases[] = {
      {"absolute name with a folder set", dir, "", "/abs/a.png", "/abs/a.png"},
      {"a drive-style name is not absolute here", dir, "", "C:/x/a.png", dir + "/C:/x/a.png"},
      {"drive-relative name goes below the folder", dir, "", "D:a.png", dir + "/D:a.png"},
      {"missing name still below the folder", dir, "/env", "no/such.png", dir + "/no/such.png"},
      {"environment without a folder", "", "/env", "a.png", "/env/a.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Folder and environment outlast a case, so both are set or cleared each time.
    set_resources_dir(c.dir);
    if (c.env.empty()) {
      unsetenv("VELMORA_EFFECTS_RESOURCES");
    } else {
      setenv("VELMORA_EFFECTS_RESOURCES", c.env.c_str(), 1);
    }
    EXPECT_EQ(get_resource_path(c.name, true), c.want);
  }
  // Leaves neither setting behind for later tests in the process.
  set_resources_dir("");
  unsetenv("VELMORA_EFFECTS_RESOURCES");
  fs::remove_all(res);
}

}  // namespace
}  // namespace velmora::effects
