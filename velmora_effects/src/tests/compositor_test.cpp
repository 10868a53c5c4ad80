// The compositor on the recording backend: initialisation order, resize,
// second compositor, shutdown paths, the GPU vendor table and the
// initialisation failures, which leave a failed state instead of ending the
// process.
#include "velmora_effects/src/compositor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

#include "deps/bgfx/testing/recorder.h"
#include "velmora_effects/src/tests/test_support.h"
#include "velmora_effects/src/view.h"

namespace velmora::effects {
namespace {

using bgfx::testing::EventKind;
using test::events_of;
using test::make_compositor;

// Asks bgfx itself rather than a compositor, so the answer also holds when the test brought the
// renderer up or the compositor is already gone.
bool bgfx_up() { return bgfx::getInternalData()->caps != nullptr; }

class CompositorLifecycle : public ::testing::Test {
 protected:
  // The hook is cleared first so altered capabilities don't reach the next test. The singleton
  // goes while bgfx may still be up, and bgfx is shut down last, only if a test left it running.
  void TearDown() override {
    bgfx::testing::set_noop_caps_hook(nullptr);
    compositor_singleton.reset();
    if (bgfx_up()) bgfx::shutdown();
  }
};

TEST_F(CompositorLifecycle, InitialisationRunsBeforeTasksPostedEarlier) {
  auto compositor = make_compositor(bgfx::RendererType::Noop);
  std::atomic<bool> saw_renderer{false};
  // Posted before start, so the task sees a renderer only if initialisation is put ahead of work
  // that was already queued.
  compositor->runner.post([&] { saw_renderer = bgfx_up(); });
  EXPECT_EQ(compositor->state(), Compositor::State::kPending);
  EXPECT_TRUE(compositor->owns_renderer);
  compositor->start(true);
  EXPECT_TRUE(saw_renderer);
  EXPECT_EQ(compositor->state(), Compositor::State::kReady);
  EXPECT_EQ(compositor->width(), 64u);
  // The strides add up from their parts: 12 bytes of position plus 8 of texture coordinates make
  // 20, a 12-byte normal brings that to 32, and position with a 4-byte colour makes 16.
  EXPECT_EQ(PositionTexcoordVertex::layout.getStride(), 20);
  EXPECT_EQ(PositionNormalTexcoordVertex::layout.getStride(), 32);
  EXPECT_EQ(PositionColorVertex::layout.getStride(), 16);
  EXPECT_EQ(PositionVertex::layout.getStride(), 12);
  compositor->shutdown();
  EXPECT_FALSE(bgfx_up());
}

// As the processor runs it: the loop on a thread the runner does not own,
// which stays in start until the runner is stopped.
TEST_F(CompositorLifecycle, LoopOnTheCallersThreadServesUntilStopped) {
  auto compositor = make_compositor(bgfx::RendererType::Noop);
  std::thread main_thread([&] { compositor->start(false); });
  // The blocking call doubles as the wait for the other thread: it returns once the loop there has
  // initialised and served this task.
  EXPECT_EQ(compositor->runner.run_sync([] { return bgfx_up(); }), true);
  EXPECT_EQ(compositor->state(), Compositor::State::kReady);
  // Stopping must come before the join, because start(false) holds the thread until the runner
  // stops.
  compositor->runner.stop();
  main_thread.join();
  compositor->shutdown();
  EXPECT_TRUE(bgfx_up()) << "the loop had ended: shutdown runs no task";
}

TEST_F(CompositorLifecycle, EqualResizeMakesNoRendererCall) {
  auto compositor = make_compositor(bgfx::RendererType::Noop);
  compositor->start(true);
  // Flushes what initialisation submitted, so that its own reset is cleared below and not counted
  // against the resizes.
  compositor->runner.run_sync([] { bgfx::frame(); });
  bgfx::testing::clear_recorded_events();
  compositor->resize(64, 64);
  compositor->runner.run_sync([] { bgfx::frame(); });
  EXPECT_TRUE(events_of(EventKind::Reset).empty());
  compositor->resize(32, 16);
  compositor->runner.run_sync([] { bgfx::frame(); });
  const auto resets = events_of(EventKind::Reset);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].detail, "32x16 reset 0x0");
  EXPECT_EQ(compositor->width(), 32u);
  EXPECT_EQ(compositor->height(), 16u);
  compositor->shutdown();
}

TEST_F(CompositorLifecycle, SecondCompositorIsRefusedByValue) {
  compositor_singleton = make_compositor(bgfx::RendererType::Noop);
  try {
    make_compositor(bgfx::RendererType::Noop);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // Catching through std::exception first shows that callers can handle the error by its
    // standard base. A thrown pointer would not reach this handler.
    EXPECT_NE(dynamic_cast<const IntializationError*>(&e), nullptr);
    EXPECT_STREQ(e.what(), "Compositor already created");
  }
  compositor_singleton->start(true);
  compositor_singleton->shutdown();
}

TEST_F(CompositorLifecycle, CompositorMadeWhileRendererIsUpLeavesItUp) {
  // Calling renderFrame before init keeps bgfx from starting a render thread of its own.
  bgfx::renderFrame();
  bgfx::Init init;
  init.type = bgfx::RendererType::Noop;
  ASSERT_TRUE(bgfx::init(init));
  // The layout is static and may have been filled by an earlier test. Emptying it makes a stride
  // of 0 below mean that this compositor did not build it.
  PositionTexcoordVertex::layout = bgfx::VertexLayout();
  // Drops the events of the test's own init, so an Init event seen later could only come from the
  // compositor.
  bgfx::testing::clear_recorded_events();

  auto compositor = make_compositor(bgfx::RendererType::Noop, 40, 30);
  EXPECT_FALSE(compositor->owns_renderer);
  compositor->start(true);
  EXPECT_EQ(compositor->state(), Compositor::State::kReady);
  EXPECT_EQ(PositionTexcoordVertex::layout.getStride(), 0) << "layouts are built only by the renderer's owner";
  compositor->runner.run_sync([] { bgfx::frame(); });
  EXPECT_TRUE(events_of(EventKind::Init).empty());
  ASSERT_EQ(events_of(EventKind::Reset).size(), 1u) << "the initial resize still runs";
  compositor->shutdown();
  EXPECT_TRUE(bgfx_up());
  EXPECT_TRUE(events_of(EventKind::Shutdown).empty());
}

TEST_F(CompositorLifecycle, ShutdownAfterTheLoopEndedLeavesTheRendererUp) {
  auto compositor = make_compositor(bgfx::RendererType::Noop);
  compositor->start(true);
  // With the loop ended, shutdown has nobody to run its renderer teardown, so bgfx stays up until
  // TearDown ends it.
  compositor->runner.stop();
  compositor->shutdown();
  EXPECT_TRUE(bgfx_up());
}

TEST_F(CompositorLifecycle, GpusAreListedByVendorInOrder) {
  // The hook has to be in place before start, when the backend's capabilities are filled in.
  // Devices 1 and 3 share vendor 0x8086 and land in one list in table order, while 0x1234 matches
  // no known vendor and goes under "unknown".
  bgfx::testing::set_noop_caps_hook([](bgfx::Caps& caps) {
    caps.numGPUs = 4;
    caps.gpu[0] = {0x8086, 1};
    caps.gpu[1] = {0x1234, 2};
    caps.gpu[2] = {0x8086, 3};
    caps.gpu[3] = {0x0001, 4};
  });
  auto compositor = make_compositor(bgfx::RendererType::Noop);
  compositor->start(true);
  const auto gpus = compositor->get_gpus_by_vendor();
  EXPECT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus.at("intel"), (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(gpus.at("unknown"), (std::vector<uint16_t>{2}));
  EXPECT_EQ(gpus.at("software"), (std::vector<uint16_t>{4}));
  compositor->shutdown();
}

// One way for initialisation to fail. `caps` may be null, meaning capabilities stay as they are;
// being a plain function pointer, it takes only lambdas without captures. `message` must equal the
// stored error and also appear in the log.
struct FailureCase {
  const char* what;
  bgfx::RendererType::Enum type;
  void (*caps)(bgfx::Caps&);
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class CompositorFailure : public CompositorLifecycle, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CompositorFailure, LeavesAFailedStateAndNoRenderer) {
  const FailureCase& c = GetParam();
  if (c.caps != nullptr) bgfx::testing::set_noop_caps_hook(c.caps);
  ::testing::internal::CaptureStderr();
  // Kept in the singleton because the View built below is handed no compositor and has to find the
  // failed one there.
  compositor_singleton = make_compositor(c.type);
  compositor_singleton->start(true);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(compositor_singleton->state(), Compositor::State::kFailed);
  EXPECT_EQ(compositor_singleton->error(), c.message);
  EXPECT_NE(log.find(c.message), std::string::npos) << log;
  // This covers the capability cases too, where the backend itself is accepted and has to be taken
  // down again.
  EXPECT_FALSE(bgfx_up());
  // The runner goes on serving, and views refuse to be built.
  EXPECT_EQ(compositor_singleton->runner.run_sync([] { return 7; }), 7);
  try {
    View view(nullptr, "v", 0, 1, 0, 4, 4);
    FAIL() << "a view on a failed compositor";
  } catch (const IntializationError& e) {
    // A substring search, so the view may put its own words around the compositor's message.
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
  compositor_singleton->shutdown();
}

// The cases are named by index because GoogleTest allows no spaces or punctuation in test names,
// which the `what` texts contain.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompositorFailure,
    ::testing::Values(
        FailureCase{"renderer the layer refuses", bgfx::RendererType::Direct3D11, nullptr, "Failed to initialize bgfx"},
        FailureCase{"no read-back", bgfx::RendererType::Noop,
                    [](bgfx::Caps& caps) { caps.supported &= ~BGFX_CAPS_TEXTURE_READ_BACK; },
                    "Texture read back is not supported"},
        FailureCase{"no blit", bgfx::RendererType::Noop,
                    [](bgfx::Caps& caps) { caps.supported &= ~BGFX_CAPS_TEXTURE_BLIT; },
                    "Texture blit is not supported"},
        FailureCase{"one attachment", bgfx::RendererType::Noop,
                    [](bgfx::Caps& caps) { caps.limits.maxFBAttachments = 1; },
                    "At least two framebuffer attachments are required"}),
    [](const auto& info) { return std::to_string(info.index); });

// An automatic choice that ends on the recording backend draws nothing, so it
// counts as failed. Run in a fresh child process, where no OpenGL driver can
// be found.
TEST_F(CompositorLifecycle, AutomaticChoiceThatFellBackToRecordingFails) {
  // The threadsafe style runs the test binary again for the child, so nothing this process has
  // already loaded or started carries over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Expectations inside the child would not reach the parent, so the three conditions are folded
  // into the exit code: 0 when all hold, 1 otherwise.
  EXPECT_EXIT(
      {
        setenv("LIBGL_DRIVERS_PATH", "/nonexistent", 1);
        auto compositor = make_compositor(bgfx::RendererType::Count);
        compositor->start(true);
        const bool failed = compositor->state() == Compositor::State::kFailed &&
                            compositor->error() == "Failed to initialize bgfx" && !bgfx_up();
        compositor->shutdown();
        std::exit(failed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CompositorLifecycle, CheckCapabilitiesRaisesTheSameErrors) {
  auto compositor = make_compositor(bgfx::RendererType::Noop);
  compositor->start(true);
  // The check runs as a task on the runner, and run_sync carries an exception from it back to the
  // calling thread, which the second half of the test depends on.
  EXPECT_NO_THROW(compositor->runner.run_sync([&] { compositor->check_capabilities(); }));
  compositor->shutdown();
  // Set between the first compositor's shutdown and the next init, since capabilities are filled
  // in during init and a renderer that is already up would not pick up the change.
  bgfx::testing::set_noop_caps_hook([](bgfx::Caps& caps) { caps.supported &= ~BGFX_CAPS_TEXTURE_BLIT; });
  ASSERT_TRUE(bgfx::init([] {
    bgfx::Init init;
    init.type = bgfx::RendererType::Noop;
    return init;
  }()));
  auto second = make_compositor(bgfx::RendererType::Noop);
  second->start(true);
  EXPECT_THROW(second->runner.run_sync([&] { second->check_capabilities(); }), IntializationError);
  second->shutdown();
}

}  // namespace
}  // namespace velmora::effects
