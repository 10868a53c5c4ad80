// VelmoraProcessorController: the processor side's counterpart of the client's
// controller. It owns the processor's communicator and the graph solution and
// connects the two: camera frames and backgrounds from "frame", settings
// documents and info requests from "ctrl" go to the solution on the
// controller's task thread; the solution's composites, masks, gestures and
// be-right-back flags go back to the client.
//
// Create it with std::make_shared: callbacks and tasks handed to other objects
// hold weak references and do nothing once the controller is gone.
//
// The settings interface is reached through `settings`, called on the task
// and "ctrl" reader threads; the program passes the solution's container, the
// tests a fake of their own.
//
// Lifecycle: construction (task thread running, communicator closed), init
// (graph built, result callbacks registered), start (graph running with the
// start-up quality, channels open, heartbeat counted from the end of start),
// stop (task thread ended, graph drained, channels closed; may run again and
// then changes nothing), destruction (stops first).
//
// Thread safety: init and start from the main thread; stop from the shutdown
// runner or the heartbeat monitor (never from the task thread or a graph
// callback); the handlers from the communicator's readers and the graph's
// threads as their comments say.
#ifndef VELMORA_ARCH_PROCESSOR_CONTROLLER_H_
#define VELMORA_ARCH_PROCESSOR_CONTROLLER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/task_runner/task_runner.h"
#include "platform/clock.h"
#include "velmora/settings/velmora_settings.h"
#include "velmora/utils/perf/perf_manager.h"
#include "velmora_arch/heartbeat_watch.h"
#include "velmora_arch/processor_args.h"
#include "velmora_arch/run_loop.h"
#include "velmora_arch/solution.h"
#include "velmora_comms/comms/velmora_communicator.h"

namespace velmora {

class VelmoraProcessorController final : public comms::IIPCManagerCallback,
                                         public std::enable_shared_from_this<VelmoraProcessorController> {
 public:
  using Communicator = comms::VelmoraCommunicator<VelmoraProcessorController, comms::kProcessorSide>;
  using SettingsSource = std::function<std::shared_ptr<settings::VelmoraSettings>()>;

  // `solution` must not be null; `shutdown` and `clock` outlive the
  // controller (the process-wide shutdown in the program). The heartbeat's
  // times and the renderer's start-up are read on `clock`.
  VelmoraProcessorController(std::unique_ptr<AsyncSolution> solution, SettingsSource settings,
                             ProcessorShutdown& shutdown = processor_shutdown(),
                             const platform::Clock& clock = platform::Clock::real());
  ~VelmoraProcessorController();
  VelmoraProcessorController(const VelmoraProcessorController&) = delete;
  VelmoraProcessorController& operator=(const VelmoraProcessorController&) = delete;

  comms::VelmoraResult init();
  comms::VelmoraResult start(const ProcessorArgs& args);
  comms::VelmoraResult stop();

  // Start-up of the renderer. Called before start(), renderer_starting()
  // makes every frame that arrives until renderer_started() a counted drop:
  // nothing could render it, and a frame kept in the graph meanwhile would
  // count toward the freeze check (a starting processor is not frozen).
  // renderer_started() (any thread) logs how long the start took and how
  // many frames it dropped. Without renderer_starting() frames go to the
  // graph from the first one on.
  void renderer_starting();
  void renderer_started();
  // Frames dropped because the renderer was still starting.
  std::int64_t frames_dropped_starting() const { return dropped_starting_.load(); }

  // The heartbeat's timing, for the heartbeat monitor.
  HeartbeatWatch& heartbeat_watch() { return watch_; }
  // The heartbeat monitor's rate line at one of its wakes.
  void log_monitor_heartbeat_rate(std::int64_t timeout);
  Communicator& communicator() { return communicator_; }

  // --- control protocol ("ctrl" reader thread).
  void on_handshake_received() override {}
  void on_heartbeat_received() override;
  void on_heartbeat_confirmed() override {}
  void on_shutdown_command_received() override;

  // --- receive handlers of the communicator.
  void on_frame(comms::Image image);             // "frame" reader
  void on_background_image(comms::Image image);  // "frame" reader
  void on_control(const std::string& text);      // "ctrl" reader
  void on_info(const std::string& text);         // "ctrl" reader

  // --- results of the graph (its threads).
  void handle_composite(const SolutionImage& composite);
  void handle_mask(const SolutionImage& mask);
  void handle_gesture(const std::string& label);
  void handle_brb(bool flag);

 private:
  void push_frame(SolutionImage frame);
  void apply_settings(const VelmoraConfig& config);
  void apply_background(const std::shared_ptr<settings::BackgroundImage>& image);
  std::shared_ptr<settings::VelmoraSettings> settings() const;

  std::unique_ptr<AsyncSolution> solution_;
  SettingsSource settings_;
  ProcessorShutdown& shutdown_;
  const platform::Clock* clock_;
  Communicator communicator_;
  HeartbeatWatch watch_;
  // Rate meters. frames_counter_ is ticked by the "frame" reader alone; the
  // heartbeat meter is read by the monitor and the composites meter ticked
  // by both composite streams, so those two take meters_mutex_.
  perf::FPSCounter heartbeat_counter_{"heartbeat"};
  perf::FPSCounter frames_counter_{"frames"};
  perf::FPSCounter composites_counter_{"composites"};
  std::mutex meters_mutex_;
  std::atomic<comms::media::ImageFormat> last_input_format_{comms::media::ImageFormat::Unknown};
  // Set by renderer_starting(), cleared by renderer_started(); when it was
  // set (steady clock, ns) for the start-up line.
  std::atomic<bool> renderer_starting_{false};
  std::atomic<std::int64_t> renderer_starting_since_ns_{0};
  std::atomic<std::int64_t> dropped_starting_{0};
  parlune::tasks::TaskRunner task_runner_;
  // The heartbeat monitor and the shutdown tasks may stop at the same time;
  // the communicator's and the runner's stops must not overlap.
  std::mutex stop_mutex_;
};

}  // namespace velmora

#endif  // VELMORA_ARCH_PROCESSOR_CONTROLLER_H_
