#include "velmora_effects/src/resource_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace velmora::effects {
namespace {

// Each case runs with the resources folder and the environment it names.
TEST(ResourcePathTest, RulesInOrder) {
  struct Case {
    const char* what;
    std::string dir, env, name, want;
  };
  const Case cases[] = {
      {"absolute name with a folder set", "/res", "", "/abs/a.png", "/abs/a.png"},
      {"drive-absolute name", "/res", "", "C:/x/a.png", "C:/x/a.png"},
      {"drive-relative name goes below the folder", "/res", "", "D:a.png", "/res/D:a.png"},
      {"missing name still below the folder", "/res", "/env", "no/such.png", "/res/no/such.png"},
      {"environment without a folder", "", "/env", "a.png", "/env/a.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_resources_dir(c.dir);
    if (c.env.empty()) {
      unsetenv("VELMORA_EFFECTS_RESOURCES");
    } else {
      setenv("VELMORA_EFFECTS_RESOURCES", c.env.c_str(), 1);
    }
    EXPECT_EQ(get_resource_path(c.name, true), c.want);
  }
  set_resources_dir("");
  unsetenv("VELMORA_EFFECTS_RESOURCES");
}

}  // namespace
}  // namespace velmora::effects
