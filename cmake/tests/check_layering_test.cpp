// The include check that keeps every folder in its layer (check_layering.cmake),
// run over a small tree of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testkit/temp_dir/temp_dir.h"

namespace check_layering_test {
namespace {

namespace fs = std::filesystem;

struct CheckResult {
  int exit_code;
  std::string output;
};

// A tree of four layers: low < mid < top, and mid/inner, declared as a layer
// of its own on low alone, also below top; testkit is the tests' peer; the
// folder "loose" is covered but in no layer.
class CheckLayeringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "src";
    for (const char* d : {"low", "mid/inner", "mid/tests", "top", "testkit", "loose"}) fs::create_directories(root_ / d);
    Write("low/low.h", "");
    Write("mid/mid.h", "#include \"low/low.h\"\n");
    Write("mid/inner/inner.h", "#include \"low/low.h\"\n");
    Write("top/top.h", "#include \"mid/mid.h\"\n#include \"low/low.h\"\n");
    Write("testkit/peer.h", "");
    std::ofstream(dir_.path() / "table.cmake")
        << "set(LAYERS \"low;mid;mid/inner;top;testkit\")\n"
           "set(TEST_PEERS \"testkit\")\n"
           "set(COVER \"low;mid;top;testkit;loose\")\n"
           "set(PARLUNE_LAYER_BELOW_low \"\")\n"
           "set(PARLUNE_LAYER_BELOW_mid \"low\")\n"
           "set(PARLUNE_LAYER_BELOW_mid_inner \"low\")\n"
           "set(PARLUNE_LAYER_BELOW_top \"mid;mid/inner;low\")\n"
           "set(PARLUNE_LAYER_BELOW_testkit \"top;mid;mid/inner;low\")\n";
  }

  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }

  CheckResult Run() {
    const fs::path out = dir_.path() / "out.txt";
    std::string command = "'" CMAKE_COMMAND_PATH "' '-DROOT=" + root_.string() + "' '-DTABLE=" +
                          (dir_.path() / "table.cmake").string() + "' -P '" CHECK_LAYERING_SCRIPT "' > '" +
                          out.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(out);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
  }

  testkit::TempDir dir_;
  fs::path root_;
};

TEST_F(CheckLayeringTest, OwnAndLowerLayersPass) {
  Write("top/more.cpp",
        "#include \"top/top.h\"\n#include \"mid/inner/inner.h\"\n#include <vector>\n#include \"not/ours.h\"\n"
        "// #include \"testkit/peer.h\" in a comment is no include\n");
  const CheckResult r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST_F(CheckLayeringTest, AnIncludeOutsideTheLayersBelowFailsAndNamesTheFile) {
  const struct {
    const char* file;
    const char* text;
    const char* named;
  } cases[] = {
      {"low/up.cpp", "#include \"top/top.h\"\n", "low/up.cpp (low) includes top/top.h (top)"},
      {"mid/up.h", "#  include <top/top.h>\n", "mid/up.h (mid) includes top/top.h (top)"},
      // Resolved beside the including file first, as the compiler does.
      {"mid/relative.cpp", "#include \"../top/top.h\"\n", "mid/relative.cpp (mid) includes top/top.h (top)"},
      // A deeper declared folder is a layer of its own, not part of its parent.
      {"mid/inner/parent.cpp", "#include \"mid/mid.h\"\n", "mid/inner/parent.cpp (mid/inner) includes mid/mid.h (mid)"},
      // Only tests, benchmarks and test helpers may use the tests' peers.
      {"mid/peer_user.cpp", "#include \"testkit/peer.h\"\n", "mid/peer_user.cpp (mid) includes testkit/peer.h"},
      {"mid/tests/up_test.cpp", "#include \"top/top.h\"\n", "mid/tests/up_test.cpp (mid) includes top/top.h"},
  };
  for (const auto& c : cases) {
    Write(c.file, std::string("// a file\n") + c.text);
    const CheckResult r = Run();
    EXPECT_NE(r.exit_code, 0) << c.file;
    EXPECT_NE(r.output.find(c.named), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("top/top.h (top): #include \"mid"), std::string::npos) << r.output;
    fs::remove(root_ / c.file);
  }
}

TEST_F(CheckLayeringTest, ASourceOutsideEveryLayerFails) {
  Write("loose/orphan.cpp", "#include \"low/low.h\"\n");
  const CheckResult r = Run();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.output.find("loose/orphan.cpp is in no declared layer"), std::string::npos) << r.output;
}

TEST_F(CheckLayeringTest, TestsMayUseTheirPeers) {
  Write("mid/tests/mid_test.cpp", "#include \"testkit/peer.h\"\n#include \"mid/mid.h\"\n");
  const CheckResult r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
}  // namespace check_layering_test
