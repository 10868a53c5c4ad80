// The include check that keeps every folder in its layer (ParluneLayers.cmake
// declares the graph, check_layering.cmake checks the files), run over a small
// tree of its own; and the build's own Ninja file, whose every compile waits
// for it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "testkit/temp_dir/temp_dir.h"

namespace check_layering_test {
namespace {

namespace fs = std::filesystem;

struct CheckResult {
  int exit_code;
  std::string output;
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The build folder this program was built in, and the checkout and the cmake
// that configured it, as its CMakeCache.txt records them (not compiled in, so
// the program's objects are the same from every checkout).
struct Build {
  fs::path dir;
  fs::path source;
  std::string cmake;
};

Build ThisBuild() {
  Build build;
  const char* dir = std::getenv("PARLUNE_TEST_BINARY_DIR");
  if (dir == nullptr) {
    return build;
  }
  build.dir = dir;
  const std::string source_key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  const std::string cmake_key = "CMAKE_COMMAND:INTERNAL=";
  std::istringstream cache(ReadText(build.dir / "CMakeCache.txt"));
  for (std::string line; std::getline(cache, line);) {
    if (line.rfind(source_key, 0) == 0) {
      build.source = line.substr(source_key.size());
    } else if (line.rfind(cmake_key, 0) == 0) {
      build.cmake = line.substr(cmake_key.size());
    }
  }
  return build;
}

// One build statement of a Ninja file: its outputs, rule and inputs of every
// kind (explicit, implicit and order-only).
struct Statement {
  std::vector<std::string> outputs;
  std::string rule;
  std::vector<std::string> inputs;
};

std::vector<Statement> BuildStatements(const std::string& text) {
  std::vector<Statement> statements;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 6, "build ") != 0) {
      i = text.find('\n', i);
      i = i == std::string::npos ? text.size() : i + 1;
      continue;
    }
    i += 6;
    Statement statement;
    bool in_outputs = true;
    bool validations = false;
    std::string token;
    const auto flush = [&] {
      if (token.empty() || token == "|" || token == "||") {
      } else if (token == "|@") {
        validations = true;
      } else if (in_outputs) {
        statement.outputs.push_back(token);
      } else if (statement.rule.empty()) {
        statement.rule = token;
      } else if (!validations) {
        statement.inputs.push_back(token);
      }
      token.clear();
    };
    for (; i < text.size() && text[i] != '\n'; ++i) {
      const char c = text[i];
      if (c == '$' && i + 1 < text.size()) {
        const char next = text[++i];
        if (next == '\n') {
          while (i + 1 < text.size() && text[i + 1] == ' ') {
            ++i;
          }
        } else if (next == ' ' || next == ':' || next == '$') {
          token += next;
        } else {
          token += '$';  // a variable reference: part of the name as written
          token += next;
        }
      } else if (c == ' ') {
        flush();
      } else if (c == ':' && in_outputs) {
        flush();
        in_outputs = false;
      } else {
        token += c;
      }
    }
    flush();
    statements.push_back(std::move(statement));
  }
  return statements;
}

// The compile statements (rules C_COMPILER__* and CXX_COMPILER__*) of a Ninja
// file, and the outputs of those that do not wait for `gate`: gate is none of
// their inputs, however far down.
struct CompileOrder {
  size_t compiles = 0;
  bool gate_built = false;
  std::vector<std::string> not_waiting;
};

CompileOrder CompilesNotWaitingFor(const std::string& ninja_text, const std::string& gate) {
  const std::vector<Statement> statements = BuildStatements(ninja_text);
  std::unordered_map<std::string, const Statement*> producer;
  for (const Statement& s : statements) {
    for (const std::string& out : s.outputs) {
      producer[out] = &s;
    }
  }
  std::unordered_map<std::string, bool> waits;
  const auto waits_for_gate = [&](const auto& self, const std::string& node) -> bool {
    if (node == gate) {
      return true;
    }
    if (const auto known = waits.find(node); known != waits.end()) {
      return known->second;
    }
    waits[node] = false;
    bool found = false;
    if (const auto p = producer.find(node); p != producer.end()) {
      for (const std::string& input : p->second->inputs) {
        if (self(self, input)) {
          found = true;
          break;
        }
      }
    }
    waits[node] = found;
    return found;
  };
  CompileOrder order;
  order.gate_built = producer.count(gate) > 0;
  for (const Statement& s : statements) {
    if (s.rule.rfind("C_COMPILER__", 0) != 0 && s.rule.rfind("CXX_COMPILER__", 0) != 0) {
      continue;
    }
    ++order.compiles;
    if (!waits_for_gate(waits_for_gate, s.outputs.front())) {
      order.not_waiting.push_back(s.outputs.front());
    }
  }
  return order;
}

// A tree of six layers, declared as the top-level CMakeLists.txt declares its
// own: low; mid on low; mid/inner, a layer of its own inside mid, re-exporting
// low; top on mid only; side on mid/inner only; testkit, the tests' peer, on
// top. The folder "loose" is a component folder's file in no layer.
class CheckLayeringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(build_.dir.empty()) << "PARLUNE_TEST_BINARY_DIR (the build folder) is not set: run it with ctest";
    ASSERT_FALSE(build_.source.empty() || build_.cmake.empty())
        << "no checkout or cmake in " << (build_.dir / "CMakeCache.txt");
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
  // check over the tree, with the definitions `args` (" -DPART=mid ...").
  CheckResult Run(const std::string& args = "") {
    const fs::path out = dir_.path() / "out.txt";
    const fs::path table = dir_.path() / "table.cmake";
    const fs::path declare = dir_.path() / "declare.cmake";
    const std::string cmake = "'" + build_.cmake + "'";
    std::ofstream(declare) << "cmake_minimum_required(VERSION 3.25)\n"
                              "set(PROJECT_SOURCE_DIR \""
                           << root_.string() << "\")\ninclude(\""
                           << (build_.source / "cmake/ParluneLayers.cmake").string() << "\")\n"
                           << declaration_ << "parlune_write_layer_table(\"" << table.string()
                           << "\" TEST_PEERS testkit)\n";
    const std::string redirect = " > '" + out.string() + "' 2>&1";
    int code = System(cmake + " -P '" + declare.string() + "'" + redirect);
    if (code == 0) {
      code = System(cmake + " '-DROOT=" + root_.string() + "' '-DTABLE=" + table.string() + "'" + args + " -P '" +
                    (build_.source / "cmake/check_layering.cmake").string() + "'" + redirect);
    }
    return {code, ReadText(out)};
  }

  const Build build_ = ThisBuild();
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

// The build checks each layer on its own (PART), and the files being in layers
// apart from them (COVER).
TEST_F(CheckLayeringTest, APartChecksOneLayerOrTheCoverAlone) {
  Write("low/up.cpp", "#include \"top/top.h\"\n");
  Write("loose/orphan.cpp", "");
  const std::string wrong_way = "low/up.cpp:1 (low) includes top/top.h (top)";
  const std::string orphan = "loose/orphan.cpp is in no declared layer";
  const struct {
    const char* args;
    bool passes;
    std::vector<std::string> named;
    std::vector<std::string> not_named;
  } cases[] = {
      {" -DPART=low", false, {wrong_way}, {orphan}},
      {" -DPART=top", true, {}, {}},
      {" -DPART=COVER", false, {orphan}, {wrong_way}},
      {"", false, {wrong_way, orphan}, {}},
      {" -DPART=nowhere", false, {"nowhere is not a declared layer"}, {}},
  };
  for (const auto& c : cases) {
    const CheckResult r = Run(c.args);
    EXPECT_EQ(r.exit_code == 0, c.passes) << c.args << r.output;
    for (const std::string& text : c.named) {
      EXPECT_NE(r.output.find(text), std::string::npos) << c.args << r.output;
    }
    for (const std::string& text : c.not_named) {
      EXPECT_EQ(r.output.find(text), std::string::npos) << c.args << r.output;
    }
  }
}

// With a cache a layer's check reads again only the files changed since the
// last one began, and keeps a fault until its file changes; it reads them all
// once the list of files (INDEX) changed.
TEST_F(CheckLayeringTest, ACachedCheckReadsOnlyChangedFiles) {
  const fs::path index = dir_.path() / "files.txt";
  std::ofstream(index) << "mid/mid.h\n";
  const std::string args =
      " -DPART=mid '-DCACHE=" + (dir_.path() / "mid.cache").string() + "' '-DINDEX=" + index.string() + "'";
  const std::string fault = "mid/up.h:1 (mid) includes top/top.h (top)";
  ASSERT_EQ(Run(args).exit_code, 0);

  Write("mid/up.h", "#include \"top/top.h\"\n");
  for (int run = 0; run < 2; ++run) {
    const CheckResult r = Run(args);
    EXPECT_NE(r.exit_code, 0) << run;
    EXPECT_NE(r.output.find(fault), std::string::npos) << run << r.output;
  }
  Write("mid/up.h", "#include \"low/low.h\"\n");
  EXPECT_EQ(Run(args).exit_code, 0);

  // Changed, but dated before the last check: not read again.
  Write("mid/up.h", "#include \"top/top.h\"\n");
  fs::last_write_time(root_ / "mid/up.h", fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(Run(args).exit_code, 0);

  std::ofstream(index, std::ios::app) << "mid/up.h\n";
  const CheckResult r = Run(args);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.output.find(fault), std::string::npos) << r.output;
}

TEST_F(CheckLayeringTest, ACompileThatDoesNotWaitForTheGateIsFound) {
  const std::string ninja =
      "rule CXX_COMPILER__a_Release\n"
      "  command = c++ $in\n"
      "build gate: phony layer.stamp\n"
      "build layer.stamp: CUSTOM_COMMAND x.h\n"
      "build order_a: phony || gate\n"
      "build a/x$ y.o: CXX_COMPILER__a_Release a/x$ y.cpp || order_a\n"
      "  FLAGS = -O2\n"
      "build b/z.o | b/z.d: CXX_COMPILER__b_Release b/z.cpp | $\n"
      "    a.h || order_b\n"
      "build order_b: phony || gen.h\n"
      "build c/w.o: C_COMPILER__c_Release c/w.c | layer.stamp\n"
      "build c/v.o: C_COMPILER__c_Release c/v.c || order_a\n"
      "build lib.a: STATIC_LIBRARY a/x$ y.o b/z.o\n";
  const CompileOrder order = CompilesNotWaitingFor(ninja, "gate");
  EXPECT_TRUE(order.gate_built);
  EXPECT_EQ(order.compiles, 4u);
  EXPECT_EQ(order.not_waiting, (std::vector<std::string>{"b/z.o", "c/w.o"}));
}

// Whichever target is asked for, nothing of this build compiles before every
// layer is checked.
TEST_F(CheckLayeringTest, EveryCompileOfThisBuildWaitsForTheCheck) {
  const fs::path ninja = build_.dir / "build.ninja";
  if (!fs::exists(ninja)) {
    GTEST_SKIP() << "not a Ninja build: " << ninja;
  }
  const CompileOrder order = CompilesNotWaitingFor(ReadText(ninja), "parlune_layering");
  EXPECT_TRUE(order.gate_built);
  EXPECT_GT(order.compiles, 0u);
  std::string listed;
  for (size_t i = 0; i < order.not_waiting.size() && i < 20; ++i) {
    listed += "\n  " + order.not_waiting[i];
  }
  EXPECT_TRUE(order.not_waiting.empty()) << order.not_waiting.size() << " of " << order.compiles
                                         << " compiles do not wait for the check, among them:" << listed;
}

}  // namespace
}  // namespace check_layering_test
