// The process-wide resource provider.
#include "deps/mediapipe/util/resource_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace mediapipe {
namespace {

// Checks that resources are read from files by default and through a custom provider once one is
// installed. The provider is global to the process, so the test removes it again before it ends.
TEST(ResourceUtilTest, DefaultReadsFilesAndCustomProviderReplacesIt) {
  std::string path = ::testing::TempDir() + "/mediapipe_resource_test.bin";
  {
    std::ofstream out(path, std::ios::binary);
    // The explicit length keeps the zero byte and the "b" behind it, which a plain C string would
    // lose.
    out << std::string("a\0b", 3);
  }
  std::string contents;
  ASSERT_TRUE(GetResourceContents(path, &contents).ok());
  EXPECT_EQ(contents, std::string("a\0b", 3));
  EXPECT_EQ(GetResourceContents(path + ".missing", &contents).code(), absl::StatusCode::kNotFound);

  std::string asked;
  // The lambda refers to the local variable asked, so it must be uninstalled before this function
  // returns.
  SetCustomGlobalResourceProvider([&](const std::string& p, std::string* out) {
    asked = p;
    if (p.empty()) return absl::InvalidArgumentError("Empty path supplied");
    *out = "custom";
    return absl::OkStatus();
  });
  EXPECT_TRUE(HasCustomGlobalResourceProvider());
  ASSERT_TRUE(GetResourceContents("models/x.sentinel", &contents).ok());
  EXPECT_EQ(contents, "custom");
  EXPECT_EQ(asked, "models/x.sentinel");
  EXPECT_EQ(GetResourceContents("", &contents).message(), "Empty path supplied");
  SetCustomGlobalResourceProvider(nullptr);
  EXPECT_FALSE(HasCustomGlobalResourceProvider());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace mediapipe
