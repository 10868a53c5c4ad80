/*
 * Checks how the running program and its shared libraries are located on disk, and how a library
 * is opened by path and searched for symbols. Lookups start from the address of a function known
 * to live in the module wanted.
 */
#include "platform/module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

namespace {

// Serves only as an address inside the test program itself.
void local_function() {}

TEST(Module, ProgramPathIsThisTestBinary) {
  std::error_code ec;
  const auto path = platform::module::program_path(ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.filename(), PARLUNE_TEST_PROGRAM);
}

TEST(Module, FolderOfCodeInProgramAndInSharedLibrary) {
  std::error_code ec;
  // The program's own code: its folder, even after the working folder changed.
  const auto here = std::filesystem::current_path();
  ASSERT_EQ(::chdir("/"), 0);
  const auto folder = platform::module::module_folder_of(reinterpret_cast<const void*>(&local_function), ec);
  // Restored before the checks, so a failed assertion can't leave later tests running in the root
  // folder.
  ASSERT_EQ(::chdir(here.c_str()), 0);
  ASSERT_FALSE(ec);
  EXPECT_EQ(folder, platform::module::program_path(ec).parent_path());
  // Code of the C library lives in a shared object with an absolute path.
  const auto libc = platform::module::module_path_of(reinterpret_cast<const void*>(&::getpid), ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(libc.is_absolute());
  EXPECT_NE(libc.filename().string().find("libc"), std::string::npos);
  // A null address belongs to no module and has to be reported as an error.
  platform::module::module_path_of(nullptr, ec);
  EXPECT_TRUE(ec);
}

TEST(Module, LibraryOpensOnlyAbsolutePaths) {
  std::string error;
  EXPECT_EQ(platform::module::Library::open("libm.so.6", &error), nullptr);
  EXPECT_NE(error.find("absolute"), std::string::npos);

  std::error_code ec;
  // std::cos is overloaded, so the cast picks the double version before its address is taken. The
  // path found this way avoids assuming where the math library is installed.
  const auto libm_path = platform::module::module_path_of(reinterpret_cast<const void*>(
                                                              static_cast<double (*)(double)>(&std::cos)),
                                                          ec);
  ASSERT_FALSE(ec);
  auto lib = platform::module::Library::open(libm_path, &error);
  ASSERT_NE(lib, nullptr) << error;
  EXPECT_NE(lib->symbol("cos"), nullptr);
  EXPECT_EQ(lib->symbol("no_such_symbol_here"), nullptr);

  EXPECT_EQ(platform::module::Library::open("/nonexistent/libx.so", &error), nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
