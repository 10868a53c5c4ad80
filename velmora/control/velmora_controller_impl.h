// VelmoraControllerImpl: the one implementation of VelmoraController and of
// the settings face. It owns the controller side of the five channels, one
// process manager for the child, the cached settings, the latest results and
// the heartbeat timers.
//
// Threads and guards:
//   - caller's thread: every VelmoraController and settings operation;
//   - ring reader threads ("cmp1", "cmp2", "mask", "ctrl"): on_composite,
//     on_mask, on_info, on_gesture, on_brb and the control protocol's
//     callbacks (handshake, heartbeat confirmations);
//   - process-manager threads: the stopped, restarted, started and crash
//     hooks and provide_config; each hook holds the controller for its call,
//     and a destruction that its letting go starts runs on the reaper
//     (common/task_runner/reaper.h), never on the manager's threads (a relaunch
//     calls its hooks under the manager's lock, which the destruction takes);
//   - the timer runner's thread: the two periodic timers of a heartbeat start
//     (sender and watchdog) are delayed tasks there, each posting its next
//     tick after it ran; a tick holds the controller for its call, and a
//     destruction that its letting go starts runs on the reaper.
// `state_mutex_` guards config_ and options_ (readers on other threads work on
// copies taken under it); each composite entry has its recursive mutex,
// mask_ has mask_mutex_; the background images are shared handles;
// `comms_mutex_` serialises opening and closing the channels;
// `handshake_mutex_` guards handshake_ready_ and goes with handshake_cv_;
// `timers_mutex_` guards the timers of the running heartbeat; `callbacks_mutex_` the
// callbacks, which may be replaced while the readers run. The getters that return
// references (get_config, get_effects_config) hand out the record itself and
// are for the caller's thread only.
#ifndef VELMORA_CONTROL_VELMORA_CONTROLLER_IMPL_H_
#define VELMORA_CONTROL_VELMORA_CONTROLLER_IMPL_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "common/task_runner/task_runner.h"
#include "platform/clock.h"
#include "velmora/control/velmora_controller.h"
#include "velmora/process/controller_options.h"
#include "velmora/settings/settings.h"
#include "velmora/settings/velmora_settings.h"
#include "velmora/utils/time/timestamp_tracker.h"
#include "velmora_comms/comms/velmora_communicator.h"
#include "velmora_comms/ipc/shared_handle.h"

namespace velmora::windows {
class WindowsVelmoraProcessManager;
}

namespace velmora::control {

// A result of a composite or mask request: an image (possibly none) and the
// request's error, both fixed at construction.
class ImageResultImpl : public Result<Image> {
 public:
  ImageResultImpl(std::shared_ptr<Image> image, std::error_code error)
      : image_(std::move(image)), error_(error) {}
  Image* get() override { return image_.get(); }
  std::error_code error() override { return error_; }

 private:
  std::shared_ptr<Image> image_;
  std::error_code error_;
};

class MaskResultImpl : public Result<Image> {
 public:
  MaskResultImpl(std::shared_ptr<Image> image, std::error_code error) : image_(std::move(image)), error_(error) {}
  Image* get() override { return image_.get(); }
  std::error_code error() override { return error_; }

 private:
  std::shared_ptr<Image> image_;
  std::error_code error_;
};

// Channels of the frame timing: composites of stream 0, of any other stream,
// masks.
enum class TrackerChannel : int { kStream0Composite = 0, kStream1Composite = 1, kMask = 2 };

class VelmoraControllerImpl : public VelmoraController,
                              public comms::IIPCManagerCallback,
                              public settings::VelmoraSettings,
                              public std::enable_shared_from_this<VelmoraControllerImpl> {
 public:
  using Communicator = comms::VelmoraCommunicator<VelmoraControllerImpl, comms::kControllerSide>;

  // The one way to make a controller (VelmoraController::create calls it).
  // `clock` times the heartbeat and its timers (tests pass a fake one and
  // advance it); it must outlive the controller. The last reference may go inside a hook of the process
  // manager, on one of its threads and maybe under its lock; the destruction,
  // which stops the manager and releases it, then goes to the reaper.
  static std::shared_ptr<VelmoraControllerImpl> create_managed(ControllerOptions options,
                                                               platform::Clock& clock = platform::Clock::real());
  ~VelmoraControllerImpl() override;
  VelmoraControllerImpl(const VelmoraControllerImpl&) = delete;
  VelmoraControllerImpl& operator=(const VelmoraControllerImpl&) = delete;

  // --- VelmoraController.
  std::error_code init() override;
  std::error_code start(bool manual_start) override;
  std::error_code wait_until_ready(std::int64_t timeout_ms) override;
  std::error_code shutdown() override;
  std::error_code exchange_info(std::string text) override;
  std::error_code process_image(std::shared_ptr<Image> image) override;
  std::unique_ptr<Result<Image>> get_mask_result() override;
  std::unique_ptr<Result<Image>> get_composite_result(std::uint16_t stream_id) override;
  std::error_code set_info_callback(std::function<void(std::string)> callback) override;
  std::error_code set_gesture_callback(std::function<void(std::string)> callback) override;
  std::error_code set_brb_callback(std::function<void(bool)> callback) override;
  std::error_code set_crash_callback(std::function<void(std::string, std::string)> callback) override;
  std::error_code set_composite_callback(std::function<void(std::uint16_t)> callback,
                                         std::uint16_t stream_id) override;
  std::shared_ptr<settings::VelmoraSettings> get_settings() override;
  bool is_running() override;

  // --- VelmoraSettings.
  std::error_code set_gesture_mode(std::int32_t mode) override;
  std::error_code set_vbr_mode(std::int32_t material) override;
  std::error_code set_blur_strength(std::int32_t level) override;
  std::error_code set_background_image(std::shared_ptr<Image> image) override;
  std::error_code set_background_path(const std::string& path) override;
  std::error_code load_preset_from_file(const std::string& path) override;
  std::error_code load_preset_from_json(const std::string& json_text) override;
  std::error_code update_effects() override;
  std::error_code set_model_quality(std::int32_t quality) override;
  std::int32_t get_model_quality() override;
  std::error_code set_skip_frame(std::int32_t skip) override;
  std::error_code set_mask_buffer(std::int32_t mask_buffer) override;
  std::error_code set_inference_fps(float fps) override;
  std::error_code set_render_fps(float fps) override;
  std::error_code set_zrk_device(std::int32_t device) override;
  std::error_code set_render_device(std::int32_t device) override;
  EffectsConfig& get_effects_config() override;
  std::error_code set_effects_stream(std::uint16_t channel) override;
  std::error_code enable_effect_stream(std::uint16_t stream_id, bool enabled) override;
  std::error_code enable_render_for_stream(std::uint16_t stream_id, bool enabled) override;
  std::error_code update_all_settings(const VelmoraConfig& config) override;
  std::int32_t get_gesture_mode() override;
  std::int32_t get_vbr_mode() override;
  std::int32_t get_zrk_device() override;
  std::int32_t get_render_device() override;
  VelmoraConfig& get_config() override;

  // --- control protocol (on the "ctrl" reader thread).
  void on_handshake_received() override;
  void on_heartbeat_received() override;
  void on_heartbeat_confirmed() override;
  void on_shutdown_command_received() override;

  // --- received results (on the reader threads).
  void on_composite(Image image);
  void on_mask(Image image);
  void on_info(const std::string& text);
  void on_gesture(const std::string& text);
  void on_brb(bool flag);

  // --- process-manager hooks.
  void on_process_started();
  void on_process_stopped(std::int32_t instance, std::error_code error);
  void on_process_restarted(std::int32_t instance, std::error_code error);
  void on_crash_info(const std::wstring& log_path, const std::wstring& crash_path);
  // The settings as compact JSON; when they do not serialise, the last text
  // that did (the defaults' before any).
  std::string provide_config();

  // --- internal steps, public for tests.
  std::error_code check_ready();
  std::error_code start_comms();
  void refresh_topics();
  std::error_code send_current_config();
  void start_heartbeat();
  std::error_code stop_heartbeat();
  void check_heartbeat();

  // Timer periods for a heartbeat interval: never below 10 ms.
  static std::int64_t sender_period_ms(std::int64_t interval_ms);
  static std::int64_t watchdog_period_ms(std::int64_t interval_ms);
  // Heartbeat timers of every controller of the process that have not ended
  // (two per heartbeat start; a stopped pair ends once the reaper has taken
  // its pending ticks out and a tick that was running has returned).
  static int live_timers();
  // Controllers of the process whose destruction has not finished (it may
  // run on the reaper, after the owner let go).
  static int live_controllers();

  // Observers for tests.
  ControllerOptions options();
  comms::ControllerState state() const { return comms_.state(); }
  std::int32_t held_slot_count(const std::string& channel) const { return comms_.held_slot_count(channel); }
  std::shared_ptr<windows::WindowsVelmoraProcessManager> process_manager() const { return process_manager_; }

 private:
  VelmoraControllerImpl(ControllerOptions options, platform::Clock& clock);

  // Counts the controller as live from before the first member is made until
  // after the last one is gone.
  struct LiveCount {
    LiveCount();
    ~LiveCount();
    LiveCount(const LiveCount&) = delete;
    LiveCount& operator=(const LiveCount&) = delete;
  };

  struct CompositeEntry {
    std::shared_ptr<Image> image;
    std::recursive_mutex mutex;
  };
  // The two timers of one heartbeat start. Their ticks are delayed tasks on
  // the timer runner, posted through `handle`; a later start or a stop clears
  // the flags (a tick that finds its flag cleared neither runs nor posts the
  // next) and hands the cancel of the handle to the reaper. The ticks never
  // touch the controller's own members, only the controller they lock.
  struct HeartbeatTimers {
    explicit HeartbeatTimers(std::shared_ptr<parlune::tasks::TaskRunner> on);
    ~HeartbeatTimers();
    HeartbeatTimers(const HeartbeatTimers&) = delete;
    HeartbeatTimers& operator=(const HeartbeatTimers&) = delete;

    std::shared_ptr<parlune::tasks::TaskRunner> runner;  // outlives the handle
    parlune::tasks::TaskHandle handle;
    std::atomic<bool> heartbeat_running{true};
    std::atomic<bool> watchdog_running{true};
  };
  using TimerFlag = std::atomic<bool> HeartbeatTimers::*;
  using TimerTask = std::function<void()>;

  // Posts the next tick of one timer, `period_ms` from now on the runner's
  // clock: when it comes due with its flag still set, it runs `task` and
  // posts the tick after it.
  static void post_tick(const std::shared_ptr<HeartbeatTimers>& timers, TimerFlag flag, std::int64_t period_ms,
                        TimerTask task);
  void stop_timers();
  std::int64_t now_ns() const;
  // The settings text, or empty when it does not serialise (logged).
  std::string serialise_config(const VelmoraConfig& config);
  // Under state_mutex_: applies `change` to config_, then sends.
  std::error_code change_and_send(const std::function<void(VelmoraConfig&)>& change);
  std::error_code read_preset(const std::string& text);
  void signal_handshake_ready(bool ready);
  // A copy taken under callbacks_mutex_: callbacks run outside it, on reader
  // threads, while the caller may replace them.
  template <typename F>
  F load_callback(const F& callback) {
    std::lock_guard lock(callbacks_mutex_);
    return callback;
  }

  LiveCount live_count_;  // first: it goes last
  Communicator comms_;
  std::shared_ptr<windows::WindowsVelmoraProcessManager> process_manager_;
  ControllerOptions options_;  // guarded by state_mutex_
  std::atomic<std::int64_t> last_heartbeat_{0};
  VelmoraConfig config_;  // guarded by state_mutex_
  std::array<CompositeEntry, 2> composites_;
  std::shared_ptr<Image> mask_;  // guarded by mask_mutex_
  std::recursive_mutex mask_mutex_;
  std::atomic<bool> manual_start_{false};
  std::function<void(std::string)> info_cb_;
  std::function<void(std::string)> gesture_cb_;
  std::function<void(bool)> brb_cb_;
  std::function<void(std::string, std::string)> crash_cb_;
  std::array<std::function<void(std::uint16_t)>, 2> composite_cbs_;
  std::condition_variable handshake_cv_;
  std::mutex handshake_mutex_;
  bool handshake_ready_ = false;  // guarded by handshake_mutex_
  std::array<ipc::shared_handle<Image>, 2> current_bg_img_;
  std::unique_ptr<utils::time::TimestampTrackerCollection<TrackerChannel, 3>> tracker_;

  platform::Clock* clock_;
  mutable std::mutex state_mutex_;
  std::string last_config_text_;  // guarded by state_mutex_
  std::mutex comms_mutex_;
  std::mutex callbacks_mutex_;  // guards the callbacks
  std::mutex timers_mutex_;
  std::shared_ptr<HeartbeatTimers> timers_;  // guarded by timers_mutex_
  // The heartbeat's ticks run here, on the controller's clock. Shared with
  // the timers of each start, which may outlive the controller on the reaper.
  std::shared_ptr<parlune::tasks::TaskRunner> timer_runner_;
};

}  // namespace velmora::control

#endif  // VELMORA_CONTROL_VELMORA_CONTROLLER_IMPL_H_
