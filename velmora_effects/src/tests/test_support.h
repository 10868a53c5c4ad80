// Fixtures shared by the renderer library's tests: a compositor whose runner
// has a thread of its own, published as the process-wide one, on the
// recording backend or on OpenGL (Mesa's software rasteriser); temporary
// folders and the files the tests write into them.
#ifndef VELMORA_EFFECTS_SRC_TESTS_TEST_SUPPORT_H_
#define VELMORA_EFFECTS_SRC_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "deps/bgfx/bgfx.h"
#include "deps/bgfx/testing/recorder.h"
#include "testkit/temp_dir/temp_dir.h"
#include "velmora_effects/src/compositor.h"
#include "velmora_effects/src/resource_path.h"

namespace velmora::effects::test {

inline std::shared_ptr<Compositor> make_compositor(bgfx::RendererType::Enum type, uint32_t width = 64,
                                                   uint32_t height = 64) {
  return std::make_shared<Compositor>(width, height, bgfx::TextureFormat::BGRA8, type, 0u,
                                      std::make_shared<NWHWrapper>(), nullptr, std::make_shared<DeviceWrapper>());
}

// A published, started compositor for each test; shut down and cleared after.
class CompositorTest : public ::testing::Test {
 protected:
  explicit CompositorTest(bgfx::RendererType::Enum type) : type_(type) {}

  void SetUp() override {
    set_resources_dir(VELMORA_EFFECTS_TEST_RESOURCES);
    compositor_ = make_compositor(type_);
    compositor_singleton = compositor_;
    compositor_->start(true);
    ASSERT_EQ(compositor_->state(), Compositor::State::kReady) << compositor_->error();
    bgfx::testing::clear_recorded_events();
  }
  void TearDown() override {
    if (compositor_) {
      compositor_->shutdown();
      compositor_singleton.reset();
      compositor_.reset();
    }
    set_resources_dir("");
  }

  // Runs `work` on the compositor's worker, where frames are submitted.
  template <typename F>
  auto on_worker(F&& work) {
    return compositor_->runner.run_sync(std::forward<F>(work));
  }
  void frame() {
    on_worker([] { bgfx::frame(); });
  }

  bgfx::RendererType::Enum type_;
  std::shared_ptr<Compositor> compositor_;
};

class NoopTest : public CompositorTest {
 protected:
  NoopTest() : CompositorTest(bgfx::RendererType::Noop) {}
};

class GlTest : public CompositorTest {
 protected:
  GlTest() : CompositorTest(bgfx::RendererType::OpenGL) {}
};

inline std::vector<bgfx::testing::Event> events_of(bgfx::testing::EventKind kind, const std::string& resource = "") {
  std::vector<bgfx::testing::Event> out;
  for (const auto& e : bgfx::testing::recorded_events()) {
    if (e.kind == kind && (resource.empty() || e.resource == resource)) out.push_back(e);
  }
  return out;
}

// Writes `bytes` as the whole of the file at `path`, making its folders.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Texture flags of the read-back tests: point sampling, clamped in u and v.
inline constexpr uint64_t kPointClamp = 330;

// A fresh folder below the system's temporary folder, removed with the object.
using TempDir = testkit::TempDir;

}  // namespace velmora::effects::test

#endif  // VELMORA_EFFECTS_SRC_TESTS_TEST_SUPPORT_H_
