// The include check that keeps every folder in its layer (ParluneLayers.cmake
// declares the graph, check_layering.cmake checks the files), run over a small
// tree of its own.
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

// A tree of six layers, declared as the top-level CMakeLists.txt declares its
// own: low; mid on low; mid/inner, a layer of its own inside mid, re-exporting
// low; top on mid only; side on mid/inner only; testkit, the tests' peer, on
// top. The folder "loose" is a component folder's file in no layer.
class CheckLayeringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "src";
    for (const char* d : {"low", "mid/inner", "mid/tests", "top", "side", "testkit", "loose/layer"}) {
      fs::create_directories(root_ / d);
    }
    Write("low/low.h", "");
    Write("low/low.proto", "syntax = \"proto3\";\n");
    Write("mid/mid.h", "#include \"low/low.h\"\n");
    Write("mid/inner/inner.h", "#include \"low/low.h\"\n");
    Write("top/top.h", "#include \"mid/mid.h\"\n");
    Write("side/side.h", "#include \"mid/inner/inner.h\"\n");
    Write("testkit/peer.h", "#include \"top/top.h\"\n");
    Write("loose/layer/a.h", "");
    declaration_ =
        "parlune_layer(low)\n"
        "parlune_layer(mid DEPENDS low)\n"
        "parlune_layer(mid/inner PUBLIC low)\n"
        "parlune_layer(top DEPENDS mid)\n"
        "parlune_layer(side DEPENDS mid/inner)\n"
        "parlune_layer(loose/layer)\n"
        "parlune_layer(testkit DEPENDS top)\n";
  }

  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }

  static int System(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Declares the layers (declaration_), writes the table from them and runs the
  // check over the tree.
  CheckResult Run() {
    const fs::path out = dir_.path() / "out.txt";
    const fs::path table = dir_.path() / "table.cmake";
    const fs::path declare = dir_.path() / "declare.cmake";
    std::ofstream(declare) << "cmake_minimum_required(VERSION 3.25)\n"
                              "set(PROJECT_SOURCE_DIR \""
                           << root_.string() << "\")\ninclude(\"" PARLUNE_LAYERS_MODULE "\")\n"
                           << declaration_ << "parlune_write_layer_table(\"" << table.string()
                           << "\" TEST_PEERS testkit)\n";
    const std::string redirect = " > '" + out.string() + "' 2>&1";
    int code = System("'" CMAKE_COMMAND_PATH "' -P '" + declare.string() + "'" + redirect);
    if (code == 0) {
      code = System("'" CMAKE_COMMAND_PATH "' '-DROOT=" + root_.string() + "' '-DTABLE=" + table.string() +
                    "' -P '" CHECK_LAYERING_SCRIPT "'" + redirect);
    }
    std::ifstream in(out);
    return {code, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
  }

  testkit::TempDir dir_;
  fs::path root_;
  std::string declaration_;
};

TEST_F(CheckLayeringTest, NamedLayersAndReExportsPass) {
  Write("top/more.cpp",
        "#include \"top/top.h\"\n#include \"mid/mid.h\"\n#include <vector>\n#include \"not/ours.h\"\n"
        "// #include \"low/low.h\" in a comment is no include\n");
  // side names only mid/inner, which re-exports low.
  Write("side/more.cpp", "#include \"low/low.h\"\n#include \"low/low.pb.h\"\n");
  Write("mid/more.proto", "syntax = \"proto3\";\nimport \"low/low.proto\";\nimport \"google/protobuf/any.proto\";\n");
  const CheckResult r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST_F(CheckLayeringTest, AnIncludeOfALayerNotReachedFailsAndNamesFileLineAndLayers) {
  const struct {
    const char* file;
    const char* text;
    const char* named;
  } cases[] = {
      {"low/up.cpp", "#include \"top/top.h\"\n", "low/up.cpp:2 (low) includes top/top.h (top)"},
      {"mid/up.h", "#  include <top/top.h>\n", "mid/up.h:2 (mid) includes top/top.h (top)"},
      // Resolved beside the including file first, as the compiler does.
      {"mid/relative.cpp", "#include \"../top/top.h\"\n", "mid/relative.cpp:2 (mid) includes top/top.h (top)"},
      // A deeper declared folder is a layer of its own, not part of its parent.
      {"mid/inner/parent.cpp", "#include \"mid/mid.h\"\n", "mid/inner/parent.cpp:2 (mid/inner) includes mid/mid.h (mid)"},
      // Two steps down: top names mid, which does not re-export low.
      {"top/deep.cpp", "#include \"low/low.h\"\n", "top/deep.cpp:2 (top) includes low/low.h (low)"},
      // A generated header belongs where its .proto is.
      {"top/deep_pb.cpp", "#include \"low/low.pb.h\"\n", "top/deep_pb.cpp:2 (top) includes low/low.proto (low)"},
      // A .proto's imports are checked like includes.
      {"top/deep.proto", "import \"low/low.proto\";\n", "top/deep.proto:2 (top) includes low/low.proto (low)"},
      {"low/up.proto", "import public \"top/x.proto\";\n", "low/up.proto:2 (low) includes top/x.proto (top)"},
      // Only tests, benchmarks and test helpers may use the tests' peers.
      {"mid/peer_user.cpp", "#include \"testkit/peer.h\"\n", "mid/peer_user.cpp:2 (mid) includes testkit/peer.h"},
      {"mid/tests/up_test.cpp", "#include \"top/top.h\"\n", "mid/tests/up_test.cpp:2 (mid) includes top/top.h"},
  };
  Write("top/x.proto", "syntax = \"proto3\";\n");
  for (const auto& c : cases) {
    Write(c.file, std::string("// a file\n") + c.text);
    const CheckResult r = Run();
    EXPECT_NE(r.exit_code, 0) << c.file;
    EXPECT_NE(r.output.find(c.named), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("top/top.h (top): #include \"mid"), std::string::npos) << r.output;
    fs::remove(root_ / c.file);
  }
}

TEST_F(CheckLayeringTest, ALayerNamedButNotIncludedFails) {
  declaration_ += "parlune_layer(spare DEPENDS low mid)\n";
  fs::create_directories(root_ / "spare");
  Write("spare/spare.h", "#include \"low/low.h\"\n");
  const CheckResult r = Run();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.output.find("spare names mid, but none of its files includes a file of mid"), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("spare names low"), std::string::npos) << r.output;
}

TEST_F(CheckLayeringTest, ALayerNamedBeforeItIsDeclaredFails) {
  declaration_ = "parlune_layer(low DEPENDS mid)\nparlune_layer(mid)\n";
  const CheckResult r = Run();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.output.find("mid must be declared before the layers above it"), std::string::npos) << r.output;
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
