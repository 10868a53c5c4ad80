// Resource lookup on temporary folder trees, and loading shaders, programs
// and textures from them, including files that are missing, cut short or not
// of the expected kind.
#include "velmora_effects/src/loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "deps/bgfx/shader_container.h"
#include "deps/bgfx/testing/dds_writer.h"
#include "velmora_effects/src/resource_path.h"
#include "velmora_effects/src/tests/test_support.h"

namespace velmora::effects {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::write_file;

// Returns a complete, well-formed container as a string, ready for write_file. The bad-file test
// cuts this same output short, so its damage is the only thing wrong with it.
std::string shader_bytes(bool vertex) {
  bgfx::ShaderContainer shader;
  shader.stage = vertex ? bgfx::ShaderContainer::Stage::Vertex : bgfx::ShaderContainer::Stage::Fragment;
  shader.source = vertex ? "void main() { gl_Position = vec4(0.0); }" : "out vec4 o; void main() { o = vec4(1.0); }";
  const auto bytes = bgfx::encode_shader(shader);
  return std::string(bytes.begin(), bytes.end());
}

// Each test starts from no lookup state, no environment and its own current
// folder, and puts all of them back.
class LookupTest : public ::testing::Test {
 protected:
  // The lookup keeps process-wide state and also depends on the environment and the current
  // folder, so all three are dealt with before a test begins.
  void SetUp() override {
    reset_resource_lookup_for_testing();
    unsetenv("VELMORA_EFFECTS_RESOURCES");
    old_cwd_ = fs::current_path();
  }
  // The current folder is restored first, and before tmp_ is destroyed along with the fixture, so
  // the process is not left standing in a folder that is being removed.
  void TearDown() override {
    fs::current_path(old_cwd_);
    reset_resource_lookup_for_testing();
    unsetenv("VELMORA_EFFECTS_RESOURCES");
  }
  // Several lookup rules start from the current folder (MANIFEST, ./resources and the search for a
  // runfiles ancestor), so a test picks its starting point with this.
  void enter(const fs::path& dir) {
    fs::create_directories(dir);
    fs::current_path(dir);
  }

  TempDir tmp_;
  fs::path old_cwd_;
};

// The rules are tested from strongest to weakest. Before each next one, the stronger rules are
// switched off or lack the file asked for, so the order of these steps is part of the test.
TEST_F(LookupTest, RulesApplyInOrder) {
  const fs::path root = tmp_.path();
  fs::create_directories(root / "res");
  enter(root / "work");
  const std::string res = (root / "res").string();

  // 1: absolute, even with a folder set and the file missing.
  set_resources_dir(res);
  EXPECT_EQ(get_resource_path("/abs/a.png"), "/abs/a.png");
  // A drive-style name is not absolute here.
  EXPECT_EQ(get_resource_path("C:/x/a.png"), res + "/C:/x/a.png");
  // 2: below the folder, existing or not.
  EXPECT_EQ(get_resource_path("no/such.png"), res + "/no/such.png");
  // Without this call rule 2 would go on answering for every relative name, and the rules below
  // could not be reached.
  set_resources_dir("");
  // 3: the environment.
  setenv("VELMORA_EFFECTS_RESOURCES", "/env", 1);
  // Nothing is written under /env, so the variable is used without checking that the file exists.
  EXPECT_EQ(get_resource_path("a.png"), "/env/a.png");
  unsetenv("VELMORA_EFFECTS_RESOURCES");

  // 4: runfiles folder, only for a location that exists; unprefixed names too.
  const std::string program = (root / "bin" / "app").string();
  // The runfiles folder is the program's path plus ".runfiles"; the program file itself is not
  // needed and is not created.
  write_file(program + ".runfiles/resources/a.png", "x");
  write_file(program + ".runfiles/raw.bin", "x");
  // An empty result means success; a failure comes back as a message.
  EXPECT_EQ(init_runfiles(program), "");
  EXPECT_EQ(get_resource_path("a.png"), program + ".runfiles/resources/a.png");
  // Passing false drops the "resources/" prefix, so the name is looked up directly in the runfiles
  // folder.
  EXPECT_EQ(get_resource_path("raw.bin", false), program + ".runfiles/raw.bin");
  // 5: the manifest, for what the runfiles lack; a later line wins, lines
  // without a space are skipped.
  write_file(root / "work" / "MANIFEST", "resources/b.png /m/first\nresources/c.png\nresources/b.png /m/b.png\n");
  // The second line for b.png replaces the first. Nothing exists at /m/b.png, so a location from
  // this manifest is returned untested, unlike one from the runfiles. The file was written after
  // the earlier lookups, which therefore must not have settled that there is no manifest.
  EXPECT_EQ(get_resource_path("b.png"), "/m/b.png");
  // 6: ./resources.
  fs::create_directories(root / "work" / "resources");
  // The manifest line for c.png has no space and was skipped, so the name falls through to here.
  // Only the folder exists, not c.png, so this rule tests for the folder alone.
  EXPECT_EQ(get_resource_path("c.png"), (root / "work").string() + "/resources/c.png");
}

TEST_F(LookupTest, RunfilesManifestIsTheFallbackOfTheRunfilesFolder) {
  const fs::path root = tmp_.path();
  enter(root / "work");
  const std::string program = (root / "app").string();
  write_file(root / "data" / "a.png", "x");
  // This manifest lies beside the program and maps names to locations. One entry points to a real
  // file and the other to nothing, to show that locations are checked.
  write_file(program + ".runfiles_manifest",
             "resources/a.png " + (root / "data" / "a.png").string() + "\nresources/gone.png /no/such\n");
  // There is no .runfiles folder here; the manifest alone is enough for success.
  EXPECT_EQ(init_runfiles(program), "");
  EXPECT_EQ(get_resource_path("a.png"), (root / "data" / "a.png").string());
  EXPECT_EQ(get_resource_path("gone.png"), "resources/gone.png") << "a location that does not exist is passed over";
  // A program with neither folder nor manifest gives a message, and the failed call also drops the
  // earlier mapping: a.png no longer resolves to the data folder.
  EXPECT_NE(init_runfiles((root / "nothing").string()), "");
  EXPECT_EQ(get_resource_path("a.png"), "resources/a.png");
}

TEST_F(LookupTest, NearestRunfilesAncestorAndTheLastRule) {
  const fs::path root = tmp_.path();
  // init_runfiles is not called, so the runfiles folder can be found only from the names of the
  // current folder's ancestors.
  enter(root / "w" / "app.runfiles" / "x");
  // No such file exists below app.runfiles; the ancestor's name alone decides the answer.
  EXPECT_EQ(get_resource_path("a.png"), (root / "w" / "app.runfiles").string() + "/resources/a.png");
  fs::current_path(root / "w" / "app.runfiles");
  EXPECT_EQ(get_resource_path("a.png"), "resources/a.png") << "the start folder itself is not tested";
}

TEST_F(LookupTest, ManifestIsReadOncePerProcess) {
  enter(tmp_.path());
  write_file(tmp_.path() / "MANIFEST", "resources/a.png /first\n");
  EXPECT_EQ(get_resource_path("a.png"), "/first");
  write_file(tmp_.path() / "MANIFEST", "resources/a.png /second\n");
  // The rewritten file goes unnoticed because the entries were kept at the first lookup; the reset
  // below drops them and the next lookup reads the file again.
  EXPECT_EQ(get_resource_path("a.png"), "/first");
  reset_resource_lookup_for_testing();
  EXPECT_EQ(get_resource_path("a.png"), "/second");
}

TEST_F(LookupTest, MissingResourcesFolderIsRefusedAndTheLookupStays) {
  fs::create_directories(tmp_.path() / "res");
  set_resources_dir((tmp_.path() / "res").string());
  ::testing::internal::CaptureStderr();
  // A folder that does not exist is reported on stderr and not adopted. The lookup below still
  // answers from "res", so a bad call does not clear the earlier setting either.
  set_resources_dir((tmp_.path() / "gone").string());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("gone"), std::string::npos) << log;
  EXPECT_EQ(get_resource_path("a.png"), (tmp_.path() / "res").string() + "/a.png");
}

TEST(ShaderDir, FollowsTheRendererType) {
  using R = bgfx::RendererType;
  // Noop shares the dx9 folder, which is why the loader and material tests put their shaders
  // there. Agc has no folder and gets a placeholder rather than an error.
  const std::pair<R::Enum, const char*> cases[] = {
      {R::Noop, "shaders/dx9/"},       {R::Direct3D9, "shaders/dx9/"},    {R::Direct3D11, "shaders/dx11/"},
      {R::Direct3D12, "shaders/dx11/"}, {R::Gnm, "shaders/pssl/"},        {R::Metal, "shaders/metal/"},
      {R::Nvn, "shaders/nvn/"},         {R::OpenGLES, "shaders/essl/"},   {R::OpenGL, "shaders/glsl/"},
      {R::Vulkan, "shaders/spirv/"},    {R::WebGPU, "shaders/spirv/"},    {R::Agc, "???"},
  };
  for (const auto& [type, dir] : cases) EXPECT_EQ(shader_dir(type), dir) << type;
}

// Loaders against a resources folder of the test's own, on the recorder.
class LoaderTest : public test::NoopTest {
 protected:
  // The base set-up runs first; after it each relative resource name resolves below this test's
  // own folder.
  void SetUp() override {
    NoopTest::SetUp();
    set_resources_dir(tmp_.path().string());
  }
  // The exact line printed to stdout for a missing file. Tests compare it with the whole captured
  // output, so a second message in the same capture would fail them.
  std::string missing_line(const std::string& path) {
    return "Invalid filepath (is 'VELMORA_EFFECTS_RESOURCES' set?): " + path + "\n";
  }

  TempDir tmp_;
};

TEST_F(LoaderTest, ShadersComeFromTheRenderersFolder) {
  // Callers name a shader without its renderer folder and without ".bin"; the loader adds both, so
  // the files are written under the full names.
  write_file(tmp_.path() / "shaders/dx9/view_space/view_space.vs.bin", shader_bytes(true));
  write_file(tmp_.path() / "shaders/dx9/view_space/passthrough.fs.bin", shader_bytes(false));
  const bgfx::ShaderHandle shader = load_shader("view_space/view_space.vs");
  EXPECT_TRUE(bgfx::isValid(shader));
  bgfx::destroy(shader);
  const bgfx::ProgramHandle both = load_program("view_space/view_space.vs", "view_space/passthrough.fs");
  // An empty fragment name asks for a program made of the vertex shader alone, which is valid and
  // not a failed load.
  const bgfx::ProgramHandle alone = load_program("view_space/view_space.vs", "");
  EXPECT_TRUE(bgfx::isValid(both));
  EXPECT_TRUE(bgfx::isValid(alone));
  // bgfx queues its work until the frame, so the names are read from the recorder only after it.
  frame();
  std::vector<std::string> names;
  for (const auto& e : test::events_of(bgfx::testing::EventKind::SetName, "shader")) names.push_back(e.detail);
  EXPECT_FALSE(names.empty());
  bgfx::destroy(both);
  bgfx::destroy(alone);
}

TEST_F(LoaderTest, BadShaderFilesGiveAnInvalidHandle) {
  // Three kinds of bad content: a real container cut after 10 bytes, text of another kind, and no
  // bytes at all. Each file exists, so these failures come from decoding and not from the lookup.
  write_file(tmp_.path() / "shaders/dx9/cut.vs.bin", shader_bytes(true).substr(0, 10));
  write_file(tmp_.path() / "shaders/dx9/foreign.vs.bin", "this is not a shader at all");
  write_file(tmp_.path() / "shaders/dx9/empty.vs.bin", "");
  for (const char* name : {"cut.vs", "foreign.vs", "empty.vs"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(bgfx::isValid(load_shader(name)));
  }
  ::testing::internal::CaptureStdout();
  const bgfx::ShaderHandle missing = load_shader("gone.vs");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(bgfx::isValid(missing));
  EXPECT_EQ(out, missing_line(tmp_.path().string() + "/shaders/dx9/gone.vs.bin"));
  // A program needs its shaders; the one that loaded is not left behind.
  write_file(tmp_.path() / "shaders/dx9/ok.vs.bin", shader_bytes(true));
  ::testing::internal::CaptureStdout();
  // The vertex shader loads before the fragment shader is found missing, so there is a live handle
  // to clean up. The captured output is dropped, since the message was already checked above.
  EXPECT_FALSE(bgfx::isValid(load_program("ok.vs", "gone.fs")));
  ::testing::internal::GetCapturedStdout();
  frame();
  // Equal counts show that each shader created in this test was also destroyed. The frame above
  // has to run first, or a queued destroy would not be counted.
  EXPECT_EQ(test::events_of(bgfx::testing::EventKind::Create, "shader").size(),
            test::events_of(bgfx::testing::EventKind::Destroy, "shader").size());
}

TEST_F(LoaderTest, TexturesAreDdsFilesEvenAfterAnotherExtension) {
  // 4 x 2 pixels of four bytes each, 32 bytes in all.
  const std::vector<uint8_t> pixels(4 * 2 * 4, 0x7f);
  const auto dds = bgfx::testing::encode_dds(bgfx::TextureFormat::BGRA8, 4, 2, pixels);
  // ".dds" is appended to the requested name and does not replace ".png".
  write_file(tmp_.path() / "textures/canonical_face_smooth_mask.png.dds", std::string(dds.begin(), dds.end()));
  bgfx::TextureInfo info{};
  const bgfx::TextureHandle texture = load_texture("canonical_face_smooth_mask.png", 0, 0, &info);
  EXPECT_TRUE(bgfx::isValid(texture));
  EXPECT_EQ(info.width, 4);
  EXPECT_EQ(info.height, 2);
  EXPECT_EQ(info.format, bgfx::TextureFormat::BGRA8);
  bgfx::destroy(texture);

  // A DDS file starts with 128 bytes of magic and header, so 100 bytes end inside the header.
  write_file(tmp_.path() / "textures/cut.dds", std::string(dds.begin(), dds.begin() + 100));
  write_file(tmp_.path() / "textures/foreign.dds", "GIF89a not a dds");
  for (const char* name : {"cut", "foreign"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(bgfx::isValid(load_texture(name, 0, 0, &info)));
  }
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(bgfx::isValid(load_texture("gone", 0, 0, &info)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), missing_line(tmp_.path().string() + "/textures/gone.dds"));
  // The same info held BGRA8 after the first load, so a failed load overwrites it and does not
  // leave the old values for the caller to mistake for new ones.
  EXPECT_EQ(info.format, bgfx::TextureFormat::Unknown);
}

TEST_F(LoaderTest, LoadFileCopiesTheFileAndTakesRelativePathsFromTheCurrentFolder) {
  // The length is given explicitly because the third byte is zero; as a plain C string the data
  // would end after two bytes.
  write_file(tmp_.path() / "data.bin", std::string("\x01\x02\x00\x03", 4));
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp_.path());
  const bgfx::Memory* mem = load_file("data.bin");
  // The current folder is restored before the assertions, because a failing ASSERT returns at once
  // and would leave the process in the temporary folder.
  fs::current_path(old_cwd);
  ASSERT_NE(mem, nullptr);
  ASSERT_EQ(mem->size, 4u);
  EXPECT_EQ(mem->data[3], 3);
  // Handed to bgfx as every block is: it consumes it.
  EXPECT_FALSE(bgfx::isValid(bgfx::createShader(mem)));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load_file(tmp_.path().string()), nullptr) << "a folder is not a file";
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace velmora::effects
