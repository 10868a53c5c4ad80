// A folder of its own for each test that starts the argument probe (runtime,
// home and temporary folders), removed when the test ends, and the reading of
// the files the probe leaves there.
#ifndef VELMORA_ARCH_TESTS_PROBE_SANDBOX_H_
#define VELMORA_ARCH_TESTS_PROBE_SANDBOX_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::testing {

// The whole of the file at `path`, bytes as they are; empty when it cannot be
// read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProbeSandbox : public ::testing::Test {
 protected:
  explicit ProbeSandbox(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (prefix_ + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    for (const char* sub : {"runtime", "home", "tmp"}) fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // PARLUNE_RUNTIME_DIR, HOME and TMPDIR inside the sandbox.
  std::vector<std::string> sandbox_environment() const {
    return {"PARLUNE_RUNTIME_DIR=" + (dir_ / "runtime").string(), "HOME=" + (dir_ / "home").string(),
            "TMPDIR=" + (dir_ / "tmp").string()};
  }

  std::filesystem::path dir_;

 private:
  std::string prefix_;
};

}  // namespace velmora::testing

#endif  // VELMORA_ARCH_TESTS_PROBE_SANDBOX_H_
