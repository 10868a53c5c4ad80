#include "velmora_arch/run_solution.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "deps/bgfx/bgfx.h"
#include "platform/stop_signals.h"
#include "velmora/utils/logging/log.h"
#include "velmora_arch/build_info.h"
#include "velmora_arch/effects_solution.h"
#include "velmora_arch/heartbeat_monitor.h"
#include "velmora_arch/processor_controller.h"
#include "velmora_arch/run_loop.h"
#include "velmora_effects/src/compositor.h"

namespace velmora {
namespace {

namespace fx = effects;

std::mutex controller_mutex;
std::shared_ptr<VelmoraProcessorController> controller_holder;  // guarded by controller_mutex

void hold_controller(std::shared_ptr<VelmoraProcessorController> controller) {
  std::shared_ptr<VelmoraProcessorController> previous;
  {
    std::lock_guard<std::mutex> lock(controller_mutex);
    previous = std::exchange(controller_holder, std::move(controller));
  }
}

// The compositor the graph's compositor node made, or a new one with the
// node's parameters.
std::shared_ptr<fx::Compositor> take_compositor() {
  if (!fx::compositor_singleton) {
    fx::compositor_singleton = std::make_shared<fx::Compositor>(
        1920, 1080, bgfx::TextureFormat::BGRA8, bgfx::RendererType::Count,
        BGFX_RESET_MSAA_X16 | BGFX_RESET_FLIP_AFTER_RENDER, std::make_shared<fx::NWHWrapper>(), nullptr,
        std::make_shared<fx::DeviceWrapper>());
  }
  return fx::compositor_singleton;
}

}  // namespace

std::shared_ptr<VelmoraProcessorController> processor_controller() {
  std::lock_guard<std::mutex> lock(controller_mutex);
  return controller_holder;
}

namespace {

// Everything but the compositor's end: the controller, its graph and the
// threads beside the main thread are gone when this returns.
comms::VelmoraResult run_controller(const ProcessorArgs& args) {
  VELMORA_PLOG_AS(info, "velmora::RunSolution") << "RunSolution build information: " << build_info_versions();
  VELMORA_PLOG_AS(info, "velmora::RunSolution") << "VelmoraProcessorController constructed";
  ProcessorShutdown& shutdown = processor_shutdown();

  auto solution = std::make_unique<AsyncVelmora>();
  AsyncVelmora* graph_host = solution.get();
  auto controller = std::make_shared<VelmoraProcessorController>(
      std::move(solution), [graph_host] { return graph_host->GetGraphContainer(); }, shutdown);
  hold_controller(controller);
  // The graph goes on this thread (its nodes' GL objects were made here),
  // and before the compositor they still reach. The shutdown runner ends
  // first: a shutdown task still queued (several requests may be) holds the
  // controller while it runs, and would otherwise drop the last reference on
  // the runner's thread once this thread has released the compositor.
  struct Release {
    ProcessorShutdown& shutdown;
    ~Release() {
      shutdown.stop_runner();
      hold_controller(nullptr);
    }
  } release{shutdown};
  const std::weak_ptr<VelmoraProcessorController> weak = controller;
  shutdown.set_stop([weak] {
    if (auto self = weak.lock()) (void)self->stop();
  });
  shutdown.start_runner();

  comms::VelmoraResult result = controller->init();
  if (!result.ok()) {
    if (!result.message || result.message->empty()) result = comms::VelmoraResult::failure("Unknown Error");
    return result;
  }
  VELMORA_PLOG_AS(info, "velmora::RunSolution") << "controller.init() succeeded";

  HeartbeatMonitor monitor(controller->heartbeat_watch(), shutdown, [controller] { (void)controller->stop(); });
  monitor.set_rate_line([controller](std::int64_t timeout) { controller->log_monitor_heartbeat_rate(timeout); });
  monitor.start();

  // Frames that come before the renderer runs are dropped, not held.
  controller->renderer_starting();
  result = controller->start(args);
  if (!result.ok()) {
    VELMORA_PLOG_AS(none, "velmora::RunSolution") << "controller.start() error : " << result.message.value_or("");
    return result;
  }
  VELMORA_PLOG_AS(info, "velmora::RunSolution") << "controller.start() succeeded";

  // SIGTERM and SIGINT (blocked in every thread since main began) end the
  // processor as a shutdown request does, so that its shared memory and
  // locks go with it. One that came during start-up was kept pending and is
  // taken now.
  platform::stop_signals::Watch stop_signals([&shutdown](int signo) {
    shutdown.request_shutdown(signo == SIGINT ? "SIGINT received" : "SIGTERM received");
  });
  if (!stop_signals.ok()) {
    VELMORA_PLOG_AS(none, "velmora::RunSolution") << "Stop signals not watched: SIGTERM and SIGINT stay pending";
  }

  std::shared_ptr<fx::Compositor> compositor = take_compositor();
  HeartbeatWatch& watch = controller->heartbeat_watch();
  std::thread processor_loop([&shutdown, &watch, compositor] {
    shutdown.run_processor_loop(
        [&watch] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(
              processor_loop_wait(static_cast<std::int32_t>(watch.timeout())));
        },
        [compositor] { end_task_loop(compositor->runner); });
  });
  // Runs right after the renderer's initialisation, the loop's first task.
  compositor->runner.post([compositor, weak] {
    if (compositor->state() == fx::Compositor::State::kFailed) {
      VELMORA_PLOG_AS(none, "velmora::RunSolution") << "Compositor failed: " << compositor->error();
    } else {
      VELMORA_PLOG_AS(info, "velmora::RunSolution") << "Compositor running";
    }
    // A failed renderer ends the start-up too: the graph answers frames
    // (without composites), and the freeze check applies again.
    if (auto self = weak.lock()) self->renderer_started();
  });
  compositor->start(false);
  processor_loop.join();
  return result;
}

}  // namespace

comms::VelmoraResult RunSolution(ProcessorArgs args) {
  comms::VelmoraResult result = run_controller(args);
  // The loop has ended, so the renderer's own shutdown would never run; the
  // compositor is only released (the process ends next).
  if (std::shared_ptr<fx::Compositor> compositor = std::exchange(fx::compositor_singleton, nullptr)) {
    compositor->shutdown();
  }
  return result;
}

}  // namespace velmora
