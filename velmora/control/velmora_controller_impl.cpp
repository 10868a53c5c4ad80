/*
 * Drives the processor child from the host's side: it checks the options, opens the message
 * channels, starts the process, and passes frames and settings to it. The working order is init,
 * start, wait_until_ready, then frames; the handshake starts the timers, sends the settings and
 * releases the waiter. Composites and masks come back on reader threads into slots that the host
 * reads. Settings live in one record under state_mutex_, which is changed first and sent
 * afterwards. When the child dies, the channels are closed and reopened on fresh topics; when
 * heartbeat confirmations stop, the watchdog closes them and asks for a restart.
 */
#include "velmora/control/velmora_controller_impl.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/task_runner/reaper.h"
#include "platform/checked_parse.h"
#include "platform/text.h"
#include "velmora/control/details/hook_probe.h"
#include "velmora/process/windows_velmora_process_manager.h"
#include "velmora/utils/pii_removal/pii_removal.h"
#include "velmora_comms/controller/comms_log.h"
#include "velmora_comms/controller/velmora_error.h"

namespace velmora::control {
namespace {

using comms::ControllerState;
using comms::comms_log;
using comms::errc::velmora_errc;
using utils::pii_removal::strip_path_pii;

// A larger log size gets a warning in create and is passed on unchanged.
constexpr std::size_t kMaxLogSizeMb = 1024;
// Generated topics of this length stay under the topic limit that start_comms applies.
constexpr std::int32_t kTopicIdLength = 12;
constexpr std::size_t kMaxTopicLength = 16;
// Lower bound for both timer periods, so that a zero or negative interval from the options cannot
// make a timer spin.
constexpr std::int64_t kMinTimerPeriodMs = 10;

// Goes up and down by two, because each HeartbeatTimers object stands for a sender and a watchdog.
std::atomic<int> g_live_timers{0};
// Shared by all controllers in the process, so the "every 100th frame" log in process_image counts
// their frames together.
std::atomic<std::int32_t> g_frames_sent{0};

// Returns the first problem found, in the order written. The processor path is looked up on disk,
// while the crash, log and resource paths are only checked for being empty. Empty topics pass
// here; start_comms refuses them.
std::error_code check_options(const ControllerOptions& options) {
  std::error_code fs_error;
  // The error_code form of exists is used so that a file system failure comes back as a value and
  // does not throw out of init.
  const std::filesystem::path processor(options.processor_path);
  // A path whose existence cannot be found out counts as missing.
  if (options.processor_path.empty() || !std::filesystem::exists(processor, fs_error) || fs_error) {
    return velmora_errc::kInvalidProcessorPath;
  }
  if (options.crash_path.empty()) return velmora_errc::kEmptyCrashPath;
  if (options.log_path.empty()) return velmora_errc::kEmptyLogPath;
  if (options.resource_path.empty()) return velmora_errc::kEmptyResourcePath;
  if (options.recv_topic.size() > kMaxTopicLength) return velmora_errc::kInvalidRecvTopic;
  if (options.send_topic.size() > kMaxTopicLength) return velmora_errc::kInvalidSendTopic;
  return {};
}

// The byte count of an image, empty for an image that is not a whole,
// non-zero number of bytes.
std::optional<std::uint64_t> image_bytes(const Image& image) { return image.details.num_elems(); }

// Both the frame and the background path check this first and then dereference image_bytes without
// another test, so the has_value condition has to stay part of it.
bool is_valid_image(const std::shared_ptr<Image>& image) {
  return image && image->details.height != 0 && image->details.width != 0 && image->data &&
         image_bytes(*image).has_value();
}

std::atomic<int> g_live_controllers{0};
// Read by call_hook on process-manager threads while set_hook_probe may write it from another
// thread, hence atomic.
std::atomic<details::HookProbe> g_hook_probe{nullptr};

// Calls `call` on the controller behind `weak` for a hook of the process
// manager. The hook holds the controller for the call; when the owner lets go
// meanwhile, the hook's reference is the last one and goes inside this scope,
// where the controller's deleter hands the destruction to the reaper (the
// manager's thread may hold the manager's lock, which the destruction takes).
template <typename Call>
auto call_hook(const std::weak_ptr<VelmoraControllerImpl>& weak, const char* name, Call call) {
  using Outcome = std::invoke_result_t<Call&, VelmoraControllerImpl&>;
  const parlune::tasks::ReapScope scope;  // made before `self`, so it ends after `self` is let go
  const std::shared_ptr<VelmoraControllerImpl> self = weak.lock();
  // With the controller gone the hook does nothing and yields a default value: for the config hook
  // an empty string, for the others nothing.
  if (!self) return Outcome();
  // The probe runs while `self` is held, so an owner that lets go at this moment leaves the hook
  // with the last reference.
  if (details::HookProbe probe = g_hook_probe.load()) probe(name);
  return call(*self);
}

}  // namespace

void details::set_hook_probe(HookProbe probe) { g_hook_probe.store(probe); }

// ---------------------------------------------------------------------------
// Factory.

std::shared_ptr<VelmoraController> VelmoraController::create(ControllerOptions options) {
  if (options.log_size_mb > kMaxLogSizeMb) {
    comms_log("Supplied log size is larger than maximum allowed: ", options.log_size_mb, " > ", kMaxLogSizeMb);
  }
  // Topics are filled in before the controller is built, because the constructor hands the same
  // options to the process manager; both sides then start out with the same names.
  if (options.recv_topic.empty()) {
    options.recv_topic = generate_unique_id(kTopicIdLength);
    comms_log("IPC recv topic is empty, generating a unique id: ", options.recv_topic);
  }
  if (options.send_topic.empty()) {
    options.send_topic = generate_unique_id(kTopicIdLength);
    comms_log("IPC send topic is empty, generating a unique id: ", options.send_topic);
  }
  return VelmoraControllerImpl::create_managed(std::move(options));
}

// The shared pointer is built by hand because make_shared cannot take a deleter. The deleter sends
// every destruction through destroy_or_reap, which works with the ReapScope objects in call_hook
// and the timer ticks. Shared ownership is also what makes weak_from_this and shared_from_this
// usable in the other methods.
std::shared_ptr<VelmoraControllerImpl> VelmoraControllerImpl::create_managed(ControllerOptions options,
                                                                             platform::Clock& clock) {
  return std::shared_ptr<VelmoraControllerImpl>(
      new VelmoraControllerImpl(std::move(options), clock),
      [](VelmoraControllerImpl* controller) { parlune::tasks::destroy_or_reap(controller); });
}

VelmoraControllerImpl::LiveCount::LiveCount() { g_live_controllers.fetch_add(1); }
VelmoraControllerImpl::LiveCount::~LiveCount() { g_live_controllers.fetch_sub(1); }

int VelmoraControllerImpl::live_controllers() { return g_live_controllers.load(); }

// ---------------------------------------------------------------------------
// Construction and destruction.

VelmoraControllerImpl::VelmoraControllerImpl(ControllerOptions options, platform::Clock& clock)
    : comms_(this, 1),
      process_manager_(windows::WindowsVelmoraProcessManager::create(options)),
      options_(std::move(options)),
      tracker_(std::make_unique<utils::time::TimestampTrackerCollection<TrackerChannel, 3>>(clock)),
      clock_(&clock),
      timer_runner_(std::make_shared<parlune::tasks::TaskRunner>(clock)) {
  // Gives provide_config a text to fall back on before any settings have been sent.
  last_config_text_ = serialise_config(config_);
  // The runner is started once here and serves every later pair of timers; start_heartbeat only
  // posts ticks to it.
  timer_runner_->start(true);
}

// Teardown goes from the outside in: the child, then the timers, then the channels. shutdown
// already covers all three, but it is skipped when the process manager is not started, as after a
// manual start, so the timers and the channels are stopped here as well. Stopping the timers a
// second time finds none and returns.
VelmoraControllerImpl::~VelmoraControllerImpl() {
  if (process_manager_ && process_manager_->is_started()) (void)shutdown();
  stop_timers();
  // The reader threads call into members declared after the communicator:
  // they must have ended before those go.
  std::lock_guard lock(comms_mutex_);
  comms_.stop();
}

// ---------------------------------------------------------------------------
// Lifecycle.

std::error_code VelmoraControllerImpl::init() {
  // Everything that can refuse the call comes before the hooks are set, so a failed check leaves
  // the process manager as it was.
  if (std::error_code invalid = check_options(options())) return invalid;
  if (process_manager_->is_started()) return velmora_errc::kAlreadyStarted;

  // The hooks capture a weak reference, so that the process manager does not keep its own
  // controller alive. The hooks are in place before init returns, and so before start can launch a
  // process that would fire them.
  std::weak_ptr<VelmoraControllerImpl> weak = weak_from_this();
  process_manager_->set_stopped_callback([weak](std::int32_t instance, std::error_code code) {
    call_hook(weak, "stopped", [&](VelmoraControllerImpl& self) { self.on_process_stopped(instance, code); });
  });
  process_manager_->set_restarted_callback([weak](std::int32_t instance, std::error_code code) {
    call_hook(weak, "restarted", [&](VelmoraControllerImpl& self) { self.on_process_restarted(instance, code); });
  });
  process_manager_->set_started_callback([weak] {
    call_hook(weak, "started", [](VelmoraControllerImpl& self) { self.on_process_started(); });
  });
  process_manager_->set_crash_callback([weak](const std::wstring& log_path, const std::wstring& crash_path) {
    call_hook(weak, "crash", [&](VelmoraControllerImpl& self) { self.on_crash_info(log_path, crash_path); });
  });
  process_manager_->config_provider = [weak] {
    return call_hook(weak, "config", [](VelmoraControllerImpl& self) { return self.provide_config(); });
  };
  // init opens the channels but launches nothing. The child is started by start, when the topics
  // are already being listened on.
  return start_comms();
}

// Opens the channels on the current topics. It is used by init and, after an unexpected death of
// the child, by on_process_stopped, which has put fresh topics into the options just before.
std::error_code VelmoraControllerImpl::start_comms() {
  comms_log("Starting comms");
  // One copy taken under the lock, so both topics come from the same refresh even if another
  // thread replaces them meanwhile.
  const ControllerOptions current = options();
  if (current.send_topic.empty()) return velmora_errc::kInvalidSendTopic;
  if (current.recv_topic.empty()) return velmora_errc::kInvalidRecvTopic;
  if (current.send_topic.size() >= kMaxTopicLength || current.recv_topic.size() >= kMaxTopicLength) {
    return velmora_errc::kTopicTooLong;
  }
  comms_.ipc_manager().set_callback_target(this);
  // Cleared before the channels open: a handshake may arrive as soon as they do, and clearing the
  // flag afterwards could wipe out that new handshake and leave wait_until_ready to time out.
  signal_handshake_ready(false);
  // The same mutex guards the stops in stop_heartbeat and the destructor, so opening and closing
  // the channels never overlap.
  std::lock_guard lock(comms_mutex_);
  const comms::VelmoraResult result = comms_.start(current.send_topic, current.recv_topic);
  if (!result.ok()) {
    comms_log("comms start error : ", result.text());
    return velmora_errc::kIpcStartError;
  }
  return {};
}

// Either launches the child or, for a manual start, only records that somebody else runs it. The
// flag makes check_ready and send_current_config skip their questions about the process, which the
// process manager could not answer for a child it did not launch.
std::error_code VelmoraControllerImpl::start(bool manual_start) {
  comms_log("VelmoraControllerImpl::start");
  if (!manual_start) {
    // The executable is passed together with its directory: "C:/fx/proc.exe" gives
    // "C:/fx/proc.exe" and "C:/fx".
    const std::filesystem::path executable(options().processor_path);
    return process_manager_->start_process(executable.string(), executable.parent_path().string());
  }
  comms_log("VelmoraControllerImpl::start - manual_start enabled.");
  manual_start_.store(true);
  return {};
}

// Blocks until on_handshake_received has finished its work or the time is up. A timeout of zero or
// less reports a time-out without looking at the flag, so it cannot serve as a poll.
std::error_code VelmoraControllerImpl::wait_until_ready(std::int64_t timeout_ms) {
  if (!is_running()) return velmora_errc::kNotStarted;
  std::unique_lock lock(handshake_mutex_);
  if (timeout_ms <= 0) return velmora_errc::kStartTimedOut;
  // A handshake handled before the wait counts, and a wake-up without one
  // does not.
  const bool ready = handshake_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] {
    // Both conditions are needed: the flag says that the settings were dealt with after the
    // handshake, and the state says that the channel is still up.
    return handshake_ready_ && comms_.state() == ControllerState::RUNNING;
  });
  return ready ? std::error_code() : make_error_code(velmora_errc::kStartTimedOut);
}

// The flag changes under the mutex the waiter uses, so a change cannot slip in between the
// waiter's check and its sleep. Clearing the flag wakes nobody, since it cannot make the awaited
// condition true.
void VelmoraControllerImpl::signal_handshake_ready(bool ready) {
  {
    std::lock_guard lock(handshake_mutex_);
    handshake_ready_ = ready;
  }
  if (ready) handshake_cv_.notify_all();
}

// Stops the child first and then the timers and channels. The channels are closed even when
// stopping the process failed, and the returned error is that of the process alone; trouble with
// the channels is only logged.
std::error_code VelmoraControllerImpl::shutdown() {
  comms_log("VelmoraController::shutdown()");
  const ProcessResult stopped = process_manager_->stop();
  if (stopped.error) {
    comms_log("VelmoraController::shutdown, error stopping velmora process: ", stopped.error.message(),
              ", exit code: ", stopped.exit_code);
  } else {
    // Negative exit codes are logged as 0, so -1 appears as 0 in this line.
    comms_log("VelmoraController::shutdown, velmora process stopped with exit code : ",
              std::max<std::int32_t>(stopped.exit_code, 0));
  }
  if (std::error_code comms_error = stop_heartbeat()) {
    comms_log("VelmoraController::shutdown() - error stopping comms : ", comms_error.message());
  }
  return stopped.error;
}

// Gate for calls that need a listening child. A pending handshake refuses in either start mode;
// after that a manual start passes at once, while a managed child must be both started and found
// running.
std::error_code VelmoraControllerImpl::check_ready() {
  if (comms_.state() == ControllerState::HANDSHAKE_PENDING) return velmora_errc::kCommsNotReady;
  if (manual_start_.load()) return {};
  if (is_running() && process_manager_->is_process_running()) return {};
  return velmora_errc::kNotRunning;
}

// Reports the process manager's started state, not whether the process is alive at this moment.
// on_process_stopped relies on the difference.
bool VelmoraControllerImpl::is_running() { return process_manager_->is_started(); }

// Returns a copy because refresh_topics rewrites the topics on a process-manager thread. Callers
// that need several fields should take one copy and read them from it.
ControllerOptions VelmoraControllerImpl::options() {
  std::lock_guard lock(state_mutex_);
  return options_;
}

// Replaces both topics, so that the next channels do not meet leftovers of the connection that
// just ended. The controller's options and the process manager's must change together, or the
// child would be launched with names that nobody listens on.
void VelmoraControllerImpl::refresh_topics() {
  const std::string recv = generate_unique_id(kTopicIdLength);
  const std::string send = generate_unique_id(kTopicIdLength);
  ControllerOptions updated;
  {
    std::lock_guard lock(state_mutex_);
    comms_log("IPC recv topic is stale, generating a new unique id: ", options_.recv_topic, " --> ", recv);
    options_.recv_topic = recv;
    comms_log("IPC send topic is stale, generating a new unique id: ", options_.send_topic, " --> ", send);
    options_.send_topic = send;
    updated = options_;
  }
  // Called after state_mutex_ is released. The config hook takes state_mutex_ on a manager thread
  // that may hold the manager's lock, so calling into the manager with state_mutex_ held could
  // lock the two in opposite orders.
  process_manager_->set_options(std::move(updated));
}

// Brings a newly connected child up to date: timers, settings, then the cached background. The
// waiter is released last, so a host that returns from wait_until_ready sends its first frame
// after these. A failed step is logged and does not hold back the ready signal.
void VelmoraControllerImpl::on_handshake_received() {
  comms_log("Handshake received. Sending current config.");
  start_heartbeat();
  if (std::error_code sent = send_current_config()) {
    comms_log("Error sending current config : ", sent.message());
  }
  std::uint16_t active = 0;
  {
    std::lock_guard lock(state_mutex_);
    active = config_.active_effects_config;
  }
  // An active index outside the array counts as having no background.
  std::shared_ptr<Image> background = active < current_bg_img_.size() ? current_bg_img_[active].load() : nullptr;
  if (background) {
    comms_log("Sending current_bg_img_");
    (void)set_background_image(background);
  } else {
    comms_log("no current_bg_img_ to send");
  }
  signal_handshake_ready(true);
}

void VelmoraControllerImpl::on_shutdown_command_received() {
  comms_log("VelmoraController::on_shutdown_command_received(). This should never happen.");
}

void VelmoraControllerImpl::on_process_started() { comms_log("VelmoraController::on_process_started()"); }

// Only logs. The channels were already dealt with in on_process_stopped, and the timers come back
// with the next handshake.
void VelmoraControllerImpl::on_process_restarted(std::int32_t instance, std::error_code code) {
  if (code) {
    comms_log("Velmora process restarted with error. Instance id: ", instance, ", error: ", code.message());
  } else {
    comms_log("Velmora process restarted. Instance id: ", instance);
  }
}

// Runs for wanted and unwanted stops alike. The topics are renewed in both cases, so a later init
// also opens on new names.
void VelmoraControllerImpl::on_process_stopped(std::int32_t /*instance*/, std::error_code code) {
  if (code) comms_log("VelmoraController::on_process_stopped with error : ", code.message());
  refresh_topics();
  // A manager that is no longer started means the stop was asked for, and the channels are left to
  // shutdown. If it still counts as started, the child died by itself and a successor will need
  // open channels.
  if (!is_running()) return;
  comms_log(
      "VelmoraController::on_process_stopped() - Velmora process died unexpectedly, force closing the IPC "
      "connection");
  (void)stop_heartbeat();
  if (std::error_code reopened = start_comms()) {
    comms_log("on_process_stopped starting comms failed error : ", reopened.message());
  }
}

// The log gets the paths with personal parts stripped, while the host's callback gets them in
// full, because it needs them to find the files. Characters that do not convert to UTF-8 are
// replaced, so such a path still produces a report.
void VelmoraControllerImpl::on_crash_info(const std::wstring& log_path, const std::wstring& crash_path) {
  const std::string log_text = platform::text::wide_to_utf8_replacing(log_path);
  const std::string crash_text = platform::text::wide_to_utf8_replacing(crash_path);
  comms_log("Received log path for the recently crashed process: ", strip_path_pii(log_text));
  comms_log("Received crash stack path for the recently crashed process: ", strip_path_pii(crash_text));
  const auto callback = load_callback(crash_cb_);
  if (callback) callback(log_text, crash_text);
}

// Answers the process manager's request for the settings. If the current record does not
// serialise, the last text that did is returned instead, so one bad value does not leave the child
// without settings.
std::string VelmoraControllerImpl::provide_config() {
  VelmoraConfig copy;
  {
    std::lock_guard lock(state_mutex_);
    copy = config_;
  }
  // Serialised from a copy, so the settings lock is not held while the JSON is built. The lock is
  // taken again for last_config_text_, which send_current_config writes too.
  std::string text = serialise_config(copy);
  std::lock_guard lock(state_mutex_);
  if (text.empty()) return last_config_text_;
  last_config_text_ = text;
  return text;
}

// An empty result means failure and nothing else, since a dumped JSON value has at least one
// character. The dump itself can throw: nlohmann::json refuses strings that are not valid UTF-8,
// which a background path may contain.
std::string VelmoraControllerImpl::serialise_config(const VelmoraConfig& config) {
  try {
    const nlohmann::json document = config;
    return document.dump();
  } catch (const std::exception& failure) {
    comms_log("VelmoraController: the settings do not serialise : ", failure.what());
    return std::string();
  }
}

// ---------------------------------------------------------------------------
// Heartbeat and watchdog.

std::int64_t VelmoraControllerImpl::sender_period_ms(std::int64_t interval_ms) {
  // An interval of 1000 stays 1000, while 3, 0 or -1 become 10.
  return interval_ms > kMinTimerPeriodMs ? interval_ms : kMinTimerPeriodMs;
}

// The watchdog runs 5 ms slower than the sender. An interval of 1000 gives 1005; an interval of 3
// gives 8, which is then raised to 10.
std::int64_t VelmoraControllerImpl::watchdog_period_ms(std::int64_t interval_ms) {
  // Saturating: a huge interval must not wrap into a spinning period.
  const std::int64_t period = interval_ms > INT64_MAX - 5 ? INT64_MAX : interval_ms + 5;
  return std::max(period, kMinTimerPeriodMs);
}

int VelmoraControllerImpl::live_timers() { return g_live_timers.load(); }

// Taken from the steady clock, so setting the system time neither causes nor hides a heartbeat
// time-out. It reads the clock passed to the constructor, the one the timer runner uses as well.
std::int64_t VelmoraControllerImpl::now_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->steady_now().time_since_epoch()).count();
}

// Holds the runner by shared pointer because the handle works on it; the runner must not go before
// the handle.
VelmoraControllerImpl::HeartbeatTimers::HeartbeatTimers(std::shared_ptr<parlune::tasks::TaskRunner> on)
    : runner(std::move(on)), handle(*runner) {
  g_live_timers.fetch_add(2);
}

VelmoraControllerImpl::HeartbeatTimers::~HeartbeatTimers() {
  handle.cancel();
  g_live_timers.fetch_sub(2);
}

// Builds a repeating timer out of single delayed posts. The period counts from the end of a tick:
// with a period of 1000 ms and a task of 30 ms, ticks begin about 1030 ms apart, and two ticks of
// one timer never overlap. The first tick comes one period after the call. `flag` selects which of
// the two running flags ends this timer.
void VelmoraControllerImpl::post_tick(const std::shared_ptr<HeartbeatTimers>& timers, TimerFlag flag,
                                      std::int64_t period_ms, TimerTask task) {
  // A pending tick holds the timers weakly. A strong reference would let a queued tick keep alive
  // the object whose destructor is meant to cancel it.
  std::weak_ptr<HeartbeatTimers> weak = timers;
  timers->handle.post_delayed(
      [weak, flag, period_ms, task = std::move(task)] {
        const std::shared_ptr<HeartbeatTimers> current = weak.lock();
        if (!current || !((*current).*flag).load()) return;
        task();
        // The next tick a period after this one ended, unless it was stopped
        // meanwhile (from this very tick, say).
        if (((*current).*flag).load()) post_tick(current, flag, period_ms, task);
      },
      std::chrono::milliseconds(period_ms));
}

// Called for every handshake. Replaces the pair of timers of an earlier connection with a new one.
void VelmoraControllerImpl::start_heartbeat() {
  comms_log("VelmoraController::start_heartbeat()");
  // Set before the watchdog exists, so the silence is measured from this handshake. Otherwise the
  // value left by an earlier connection could trigger a time-out on the first tick.
  last_heartbeat_.store(now_ns());
  const std::int64_t interval = options().heartbeat_interval_ms;
  std::weak_ptr<VelmoraControllerImpl> weak = weak_from_this();

  // Timers of an earlier start end before these run on their own.
  stop_timers();
  auto timers = std::make_shared<HeartbeatTimers>(timer_runner_);
  {
    // The pair is stored before the first tick is posted. A stop_timers on another thread then
    // finds it and clears its flags, and ticks posted after that end without doing their task.
    std::lock_guard lock(timers_mutex_);
    timers_ = timers;
  }
  // Each tick holds the controller for its call; when the owner let go
  // meanwhile, the destruction goes to the reaper (this is the runner's
  // thread, which the destruction stops).
  post_tick(timers, &HeartbeatTimers::heartbeat_running, sender_period_ms(interval), [weak] {
    // Declared before `self`, so it is still in force when `self` lets go of what may be the last
    // reference.
    const parlune::tasks::ReapScope scope;
    if (auto self = weak.lock()) self->comms_.ipc_manager().send_heartbeat();
  });
  post_tick(timers, &HeartbeatTimers::watchdog_running, watchdog_period_ms(interval), [weak] {
    const parlune::tasks::ReapScope scope;
    if (auto self = weak.lock()) self->check_heartbeat();
  });
}

// Can be called from any thread and more than once. The pair is moved out under the lock, so one
// caller gets it and later ones find null and return.
void VelmoraControllerImpl::stop_timers() {
  std::shared_ptr<HeartbeatTimers> timers;
  {
    std::lock_guard lock(timers_mutex_);
    timers = std::move(timers_);
  }
  if (!timers) return;
  // With the flags down, a queued tick returns at once and a running one finishes its task without
  // posting another.
  timers->heartbeat_running.store(false);
  timers->watchdog_running.store(false);
  // Never waited for here: this may be the runner's thread inside a tick, or
  // a thread that a tick waits for (the watchdog closes the channels). The
  // reaper takes the pending ticks out and waits for a tick that runs, so a
  // caller that waits for the reaper knows no tick holds the controller.
  parlune::tasks::run_on_reaper([timers]() mutable {
    timers->handle.cancel();
    timers.reset();
  });
}

// Ends the whole connection, not just the heartbeat: timers, ready flag, channels and cached
// results. It is used by shutdown, by the watchdog and after the death of the child.
std::error_code VelmoraControllerImpl::stop_heartbeat() {
  comms_log("VelmoraController::stop_heartbeat()");
  stop_timers();
  comms_log("Stopping comms");
  // Cleared before the channels close, so a host that waits from now on needs a new handshake.
  signal_handshake_ready(false);
  {
    std::lock_guard lock(comms_mutex_);
    comms_.stop();
  }
  // A handshake handled while the channels closed may have started timers.
  stop_timers();
  // Results of the ended connection are dropped, so the host gets "not ready" until the next child
  // delivers. Images already handed out in a Result stay alive through their own reference.
  for (CompositeEntry& entry : composites_) {
    // Declared before the lock, so the image is let go after the mutex is free again; releasing an
    // image also gives back its ring slot.
    std::shared_ptr<Image> dropped;
    std::lock_guard lock(entry.mutex);
    dropped = std::move(entry.image);
  }
  {
    std::lock_guard lock(mask_mutex_);
    mask_.reset();
  }
  return {};
}

// A plain heartbeat from the child does not feed the watchdog; confirmations of our own heartbeats
// do.
void VelmoraControllerImpl::on_heartbeat_received() {}

void VelmoraControllerImpl::on_heartbeat_confirmed() { last_heartbeat_.store(now_ns()); }

// Watchdog tick, run on the timer thread. Whole milliseconds are compared and the limit itself
// still passes: with a limit of 5000, a silence of 5000.9 ms counts as 5000 and is accepted, and
// 5001 ms is a time-out.
void VelmoraControllerImpl::check_heartbeat() {
  const std::int64_t elapsed_ms = (now_ns() - last_heartbeat_.load()) / 1000000;
  if (elapsed_ms <= options().heartbeat_timeout_ms) return;
  comms_log("VelmoraController heartbeat timeout, elapsed time : ", elapsed_ms, "ms");
  // This stops the very timer that is running now, so a slow restart does not report the same
  // silence again. It works from inside the tick because stop_timers does not wait for it.
  if (std::error_code stopped = stop_heartbeat()) {
    comms_log("VelmoraController heartbeat timeout, error stopping comms : ", stopped.message());
  }
  // Set before manual_restart, so the reason is in place when the restart begins.
  process_manager_->set_relaunch_cause("heartbeat time-out: no confirmation for " + std::to_string(elapsed_ms) +
                                       " ms (limit " + std::to_string(options().heartbeat_timeout_ms) + " ms)");
  (void)process_manager_->manual_restart();
}

// ---------------------------------------------------------------------------
// Frames and results.

std::error_code VelmoraControllerImpl::process_image(std::shared_ptr<Image> image) {
  // The cheap check of the argument comes first, so a bad frame is reported as such even when the
  // child is not ready.
  if (!is_valid_image(image)) return velmora_errc::kInvalidImage;
  if (std::error_code not_ready = check_ready()) return not_ready;
  (void)tracker_->start_tracking(static_cast<std::int64_t>(image->details.timestamp));
  // fetch_add returns the old value, so the 100th call sees 99 + 1 = 100 and logs. Frames whose
  // sending then fails are counted as well.
  const std::int32_t count = g_frames_sent.fetch_add(1) + 1;
  if (count % 100 == 0) comms_log("Frames on the fly: ", comms_.held_slot_count("frame"));
  // Tracking has begun by now, under the frame's timestamp. A result that comes back very quickly
  // therefore finds its start, and on_composite and on_mask look it up by the same timestamp.
  const comms::VelmoraResult sent = comms_.send_frame(image->data.get(), *image_bytes(*image), image->details);
  if (!sent.ok()) {
    comms_log("VelmoraController::process_image() - error sending frame : ", sent.text());
    return velmora_errc::kImageSendFailed;
  }
  return {};
}

std::error_code VelmoraControllerImpl::exchange_info(std::string text) {
  if (std::error_code not_ready = check_ready()) {
    comms_log("VelmoraController::exchange_info error: ", not_ready.message());
  }
  comms_log("VelmoraControllerImpl::exchange_info : ", text);
  const comms::VelmoraResult sent = comms_.send_info(text);
  if (!sent.ok()) {
    comms_log("VelmoraController::exchange_info, error : ", sent.text());
    return velmora_errc::kSendConfigFailed;
  }
  return {};
}

// The returned pointer is never null; a missing image or a bad stream shows in the error of the
// result. The image stays in its slot, so repeated calls give the same composite until
// on_composite replaces it.
std::unique_ptr<Result<Image>> VelmoraControllerImpl::get_composite_result(std::uint16_t stream_id) {
  if (stream_id > 1) return std::make_unique<ImageResultImpl>(nullptr, velmora_errc::kStreamOutOfRange);
  CompositeEntry& entry = composites_[stream_id];
  std::lock_guard lock(entry.mutex);
  const std::error_code error = entry.image ? std::error_code() : velmora_errc::kCompositeNotReady;
  return std::make_unique<ImageResultImpl>(entry.image, error);
}

// Works like get_composite_result, but with a single slot, as masks are not kept per stream.
std::unique_ptr<Result<Image>> VelmoraControllerImpl::get_mask_result() {
  std::lock_guard lock(mask_mutex_);
  const std::error_code error = mask_ ? std::error_code() : velmora_errc::kMaskNotReady;
  return std::make_unique<MaskResultImpl>(mask_, error);
}

// Receives a composite on a reader thread, fills in its latency, puts it in the slot of its stream
// and then tells the host. A composite that arrives before the last one was fetched replaces it,
// so a slow host skips images and does not queue them.
void VelmoraControllerImpl::on_composite(Image image) {
  auto composite = std::make_shared<Image>(std::move(image));
  const std::uint16_t stream = composite->details.stream_id;
  const TrackerChannel channel = stream == 0 ? TrackerChannel::kStream0Composite : TrackerChannel::kStream1Composite;
  const utils::time::TrackingResult timing =
      tracker_->finish_tracking(channel, static_cast<std::int64_t>(composite->details.timestamp));
  // The latency is written before the image goes into the slot, because from then on the host may
  // be reading it. If tracking fails, the image is still delivered with the latency it came with.
  if (timing.error) {
    comms_log("VelmoraControllerImpl::on_composite performance tracking error: ", timing.error.message());
  } else {
    composite->details.latency_us = static_cast<std::uint64_t>(timing.elapsed);
  }
  // Must come before both array accesses below, which use the stream number as the index.
  if (stream > 1) return;
  CompositeEntry& entry = composites_[stream];
  {
    // Outlives the lock, so the replaced image is released after the mutex is free and a host
    // fetching a result does not wait for that.
    std::shared_ptr<Image> previous;
    std::lock_guard lock(entry.mutex);
    previous = std::exchange(entry.image, std::move(composite));
  }
  // Called after the slot is filled and its lock released, so the callback can call
  // get_composite_result for this stream and find this composite or a newer one.
  const auto callback = load_callback(composite_cbs_[stream]);
  if (callback) callback(stream);
}

// Same steps as on_composite, without a callback: the host has to ask through get_mask_result.
void VelmoraControllerImpl::on_mask(Image image) {
  auto mask = std::make_shared<Image>(std::move(image));
  const utils::time::TrackingResult timing =
      tracker_->finish_tracking(TrackerChannel::kMask, static_cast<std::int64_t>(mask->details.timestamp));
  if (timing.error) {
    comms_log("VelmoraControllerImpl::on_mask performance tracking error: ", timing.error.message());
  } else {
    mask->details.latency_us = static_cast<std::uint64_t>(timing.elapsed);
  }
  std::shared_ptr<Image> previous;
  std::lock_guard lock(mask_mutex_);
  previous = std::exchange(mask_, std::move(mask));
}

void VelmoraControllerImpl::on_info(const std::string& text) {
  comms_log("VelmoraControllerImpl::on_info : ", text);
  const auto callback = load_callback(info_cb_);
  if (callback) {
    comms_log("VelmoraControllerImpl::on_info - calling info_cb_ ");
    callback(text);
    comms_log("VelmoraControllerImpl::on_info - finished calling info_cb_ ");
  } else {
    comms_log("VelmoraControllerImpl::on_info - no info_cb_ set");
  }
}

// Gestures reach the host only in mode 1; in other modes they are logged and dropped. The mode is
// copied and state_mutex_ released before the callback, which may therefore call set_gesture_mode
// itself.
void VelmoraControllerImpl::on_gesture(const std::string& text) {
  comms_log("VelmoraControllerImpl::on_gesture : ", text);
  std::int32_t mode = 0;
  {
    std::lock_guard lock(state_mutex_);
    mode = config_.gesture_mode;
  }
  const auto callback = load_callback(gesture_cb_);
  if (mode == 1 && callback) callback(text);
}

void VelmoraControllerImpl::on_brb(bool flag) {
  comms_log("VelmoraControllerImpl::on_brb : ", flag ? 1 : 0);
  const auto callback = load_callback(brb_cb_);
  if (callback) callback(flag);
}

// As with the other callback setters, an empty function switches the callback off, because the
// place that calls it tests it first.
std::error_code VelmoraControllerImpl::set_info_callback(std::function<void(std::string)> callback) {
  std::lock_guard lock(callbacks_mutex_);
  info_cb_ = std::move(callback);
  return {};
}
std::error_code VelmoraControllerImpl::set_gesture_callback(std::function<void(std::string)> callback) {
  std::lock_guard lock(callbacks_mutex_);
  gesture_cb_ = std::move(callback);
  return {};
}
std::error_code VelmoraControllerImpl::set_brb_callback(std::function<void(bool)> callback) {
  std::lock_guard lock(callbacks_mutex_);
  brb_cb_ = std::move(callback);
  return {};
}
std::error_code VelmoraControllerImpl::set_crash_callback(std::function<void(std::string, std::string)> callback) {
  std::lock_guard lock(callbacks_mutex_);
  crash_cb_ = std::move(callback);
  return {};
}
std::error_code VelmoraControllerImpl::set_composite_callback(std::function<void(std::uint16_t)> callback,
                                                              std::uint16_t stream_id) {
  // A bad stream is reported as the standard invalid_argument here, whereas get_composite_result
  // uses kStreamOutOfRange.
  if (stream_id > 1) return std::make_error_code(std::errc::invalid_argument);
  std::lock_guard lock(callbacks_mutex_);
  composite_cbs_[stream_id] = std::move(callback);
  return {};
}

std::shared_ptr<settings::VelmoraSettings> VelmoraControllerImpl::get_settings() { return shared_from_this(); }

// ---------------------------------------------------------------------------
// Settings.

std::error_code VelmoraControllerImpl::send_current_config() {
  std::error_code not_ready;
  if (comms_.state() == ControllerState::HANDSHAKE_PENDING) {
    not_ready = velmora_errc::kCommsNotReady;
  } else if (!manual_start_.load() && !(is_running() && process_manager_->is_process_running())) {
    not_ready = velmora_errc::kNotRunning;
  }
  if (not_ready) {
    comms_log("VelmoraController::send_current_config error: ", not_ready.message());
    comms_log("Returning no error because the config value is cached");
    return {};
  }
  VelmoraConfig copy;
  {
    std::lock_guard lock(state_mutex_);
    copy = config_;
  }
  // Serialised and sent from a copy without state_mutex_, so getters and other settings calls are
  // not held up by the channel.
  const std::string text = serialise_config(copy);
  if (text.empty()) {
    comms_log("VelmoraController::send_current_config, error : the settings could not be written as JSON");
    return velmora_errc::kSendConfigFailed;
  }
  {
    // Stored before the send, so a text that did not get through is still what provide_config can
    // fall back on.
    std::lock_guard lock(state_mutex_);
    last_config_text_ = text;
  }
  const comms::VelmoraResult sent = comms_.send_control(text);
  if (!sent.ok()) {
    comms_log("VelmoraController::send_current_config, error : ", sent.text());
    return velmora_errc::kSendConfigFailed;
  }
  return {};
}

// Common path of the setters: change the record under the lock, then send it. The lock must be
// released first, because send_current_config takes it again. The change stays in config_ when
// sending fails, so the next successful send carries it. For example, set_blur_strength(3) before
// the handshake stores 3, returns success and goes out with the handshake.
std::error_code VelmoraControllerImpl::change_and_send(const std::function<void(VelmoraConfig&)>& change) {
  {
    std::lock_guard lock(state_mutex_);
    try {
      change(config_);
    } catch (const std::out_of_range&) {
      // The record was edited in place into one without a channel at the
      // active index.
      return velmora_errc::kStreamOutOfRange;
    }
  }
  return send_current_config();
}

std::error_code VelmoraControllerImpl::set_gesture_mode(std::int32_t mode) {
  comms_log("VelmoraControllerImpl::set_gesture_mode : ", mode);
  return change_and_send([mode](VelmoraConfig& c) { c.gesture_mode = mode; });
}

// Acts on the channel chosen by set_effects_stream, as set_blur_strength, the background setters
// and the presets do.
std::error_code VelmoraControllerImpl::set_vbr_mode(std::int32_t material) {
  comms_log("VelmoraControllerImpl::set_vbr_mode : ", material);
  return change_and_send(
      [material](VelmoraConfig& c) { c.active_effects().preprocess.material = static_cast<CompositeMaterial>(material); });
}

std::error_code VelmoraControllerImpl::set_blur_strength(std::int32_t level) {
  comms_log("VelmoraControllerImpl::set_blur_strength : ", level);
  return change_and_send([level](VelmoraConfig& c) { c.active_effects().preprocess.blur_strength = level; });
}

// Sets an in-memory background for the active channel. Image and path exclude each other, so a
// configured path is cleared and that change sent before the image goes out.
std::error_code VelmoraControllerImpl::set_background_image(std::shared_ptr<Image> image) {
  if (!is_valid_image(image)) return velmora_errc::kInvalidImage;
  comms_log("VelmoraControllerImpl::set_background_image : ", " width : ", static_cast<std::int32_t>(image->details.width),
            " height : ", static_cast<std::int32_t>(image->details.height), " channels : ",
            static_cast<std::int32_t>(image->details.bytes_per_pixel()));
  std::uint16_t active = 0;
  {
    std::lock_guard lock(state_mutex_);
    active = config_.active_effects_config;
  }
  // Cached before the readiness check. An image set too early returns an error, yet
  // on_handshake_received finds it here and calls this method again, which then clears the path
  // and sends it. The same happens for each restarted child.
  if (active < current_bg_img_.size()) current_bg_img_[active].store(image);
  if (std::error_code not_ready = check_ready()) return not_ready;
  bool had_path = false;
  {
    std::lock_guard lock(state_mutex_);
    try {
      std::string& path = config_.active_effects().preprocess.background_path;
      had_path = !path.empty();
      path.clear();
    } catch (const std::out_of_range&) {
      return velmora_errc::kStreamOutOfRange;
    }
  }
  // The settings are sent again only if there was a path to clear; replacing one image with
  // another sends just the image.
  if (had_path) {
    if (std::error_code reset = send_current_config()) {
      comms_log("Error resetting the background");
      return reset;
    }
  }
  const comms::VelmoraResult sent =
      comms_.send_background_image(image->data.get(), *image_bytes(*image), image->details);
  if (!sent.ok()) {
    comms_log("VelmoraController::process_image() - error sending background image data : ", sent.text());
    return velmora_errc::kImageSendFailed;
  }
  return {};
}

// Counterpart of set_background_image: the path goes into the settings and the cached image is
// dropped.
std::error_code VelmoraControllerImpl::set_background_path(const std::string& path) {
  comms_log("VelmoraControllerImpl::set_background_path : ", strip_path_pii(path));
  if (path.empty()) {
    comms_log("VelmoraController::set_background_path path was empty.");
    return velmora_errc::kEmptyBackgroundPath;
  }
  std::uint16_t active = 0;
  {
    std::lock_guard lock(state_mutex_);
    try {
      config_.active_effects().preprocess.background_path = path;
    } catch (const std::out_of_range&) {
      return velmora_errc::kStreamOutOfRange;
    }
    active = config_.active_effects_config;
  }
  // Without this, the next handshake would send the old image, and set_background_image would
  // clear the path just set.
  if (active < current_bg_img_.size()) current_bg_img_[active].store(nullptr);
  return send_current_config();
}

// Shared by both preset loaders. The text is parsed and read completely into a local record first,
// so a broken preset leaves the current settings untouched.
std::error_code VelmoraControllerImpl::read_preset(const std::string& text) {
  // Depth-checked: the typed read and every copy of a document recurse once
  // per level.
  parlune::json::ParseOutcome parsed;
  const nlohmann::json document = parlune::json::parse(text, parsed);
  if (parsed.result != parlune::json::ParseResult::kOk) {
    comms_log("VelmoraController::load_preset_from_file error parsing json : ", parsed.message);
    return velmora_errc::kPresetParseFailed;
  }
  EffectsConfig preset;
  try {
    document.get_to(preset);
  } catch (const std::exception& failure) {
    comms_log("VelmoraController::load_preset_from_file error reading preset : ", failure.what());
    return velmora_errc::kPresetParseFailed;
  }
  // Replaces the active channel's effects as a whole. Capturing `preset` by reference is fine
  // because change_and_send runs the change before it returns.
  return change_and_send([&preset](VelmoraConfig& c) { c.active_effects() = preset; });
}

std::error_code VelmoraControllerImpl::load_preset_from_file(const std::string& path) {
  comms_log("VelmoraControllerImpl::load_preset_from_file : ", strip_path_pii(path));
  if (path.empty()) {
    comms_log("VelmoraController::load_preset_from_file path was empty.");
    return velmora_errc::kEmptyPresetPath;
  }
  std::string text;
  std::ifstream file(path);
  // A file that cannot be opened leaves the text empty; that is no JSON document, so read_preset
  // reports it as a parse failure.
  if (file) text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return read_preset(text);
}

std::error_code VelmoraControllerImpl::load_preset_from_json(const std::string& json_text) {
  // The size only: presets carry the user's file paths.
  comms_log("VelmoraControllerImpl::load_preset_from_json : ", json_text.size(), " bytes");
  if (json_text.empty()) {
    comms_log("VelmoraController::load_preset_from_file path was empty.");
    return velmora_errc::kEmptyPresetPath;
  }
  return read_preset(json_text);
}

// Sends edits made in place through the references from get_config and get_effects_config, which
// reach the child by no other step of their own.
std::error_code VelmoraControllerImpl::update_effects() {
  comms_log("VelmoraControllerImpl::update_effects");
  return send_current_config();
}

std::error_code VelmoraControllerImpl::set_model_quality(std::int32_t quality) {
  comms_log("VelmoraControllerImpl::set_model_quality : ", quality);
  return change_and_send([quality](VelmoraConfig& c) { c.model_quality = static_cast<ModelQuality>(quality); });
}

std::int32_t VelmoraControllerImpl::get_model_quality() {
  std::lock_guard lock(state_mutex_);
  return static_cast<std::int32_t>(config_.model_quality);
}

std::error_code VelmoraControllerImpl::set_skip_frame(std::int32_t skip) {
  comms_log("VelmoraControllerImpl::set_skip_frame : ", skip);
  return change_and_send([skip](VelmoraConfig& c) { c.skip_inference.skip_static_frame = skip; });
}

std::error_code VelmoraControllerImpl::set_mask_buffer(std::int32_t mask_buffer) {
  comms_log("VelmoraControllerImpl::set_mask_buffer : ", mask_buffer);
  return change_and_send([mask_buffer](VelmoraConfig& c) { c.mask_buffer = mask_buffer; });
}

std::error_code VelmoraControllerImpl::set_inference_fps(float fps) {
  comms_log("VelmoraControllerImpl::set_inference_fps : ", fps);
  return change_and_send([fps](VelmoraConfig& c) { c.inference_fps = fps; });
}

std::error_code VelmoraControllerImpl::set_render_fps(float fps) {
  comms_log("VelmoraControllerImpl::set_render_fps : ", fps);
  return change_and_send([fps](VelmoraConfig& c) { c.render_fps = fps; });
}

std::error_code VelmoraControllerImpl::set_zrk_device(std::int32_t device) {
  comms_log("VelmoraControllerImpl::set_zrk_device : ", device);
  return change_and_send([device](VelmoraConfig& c) { c.zrk_device = device; });
}

std::error_code VelmoraControllerImpl::set_render_device(std::int32_t device) {
  comms_log("VelmoraControllerImpl::set_render_device : ", device);
  return change_and_send([device](VelmoraConfig& c) { c.render_device = device; });
}

// The reference belongs to the channel that is active now; a later set_effects_stream does not
// redirect it.
EffectsConfig& VelmoraControllerImpl::get_effects_config() { return config_.active_effects(); }

// Selects the channel that later calls work on and sends nothing itself; the new index travels
// with the next settings sent. After set_effects_stream(1), set_blur_strength(40) changes channel
// 1 and leaves channel 0 alone.
std::error_code VelmoraControllerImpl::set_effects_stream(std::uint16_t channel) {
  comms_log("VelmoraControllerImpl::set_effects_stream : ", channel);
  if (channel > 1) {
    comms_log("VelmoraController::set_effects_stream, stream index out of bounds : ", channel);
    return velmora_errc::kStreamOutOfRange;
  }
  std::lock_guard lock(state_mutex_);
  config_.active_effects_config = channel;
  return {};
}

// Addresses the channel by its number, whichever one is active, and leaves the active index as it
// is.
std::error_code VelmoraControllerImpl::enable_effect_stream(std::uint16_t stream_id, bool enabled) {
  comms_log("VelmoraControllerImpl::enable_effect_stream : stream_id : ", stream_id, " enabled : ", enabled ? 1 : 0);
  if (stream_id > 1) return velmora_errc::kStreamOutOfRange;
  return change_and_send([stream_id, enabled](VelmoraConfig& c) { c.effects_for_stream(stream_id).enabled = enabled; });
}

std::error_code VelmoraControllerImpl::enable_render_for_stream(std::uint16_t stream_id, bool enabled) {
  comms_log("VelmoraControllerImpl::enable_render_for_stream : stream_id : ", stream_id, " enabled : ",
            enabled ? 1 : 0);
  if (stream_id > 1) return velmora_errc::kStreamOutOfRange;
  return change_and_send(
      [stream_id, enabled](VelmoraConfig& c) { c.effects_for_stream(stream_id).render.enabled = enabled; });
}

std::error_code VelmoraControllerImpl::update_all_settings(const VelmoraConfig& config) {
  comms_log("VelmoraControllerImpl::update_all_settings");
  // Every later operation relies on two channels and a valid active index.
  if (!config.has_valid_channels()) return velmora_errc::kStreamOutOfRange;
  // The active index is replaced along with everything else, so later setters work on the channel
  // the new record names.
  return change_and_send([&config](VelmoraConfig& c) { c = config; });
}

std::int32_t VelmoraControllerImpl::get_gesture_mode() {
  std::lock_guard lock(state_mutex_);
  return config_.gesture_mode;
}

std::int32_t VelmoraControllerImpl::get_vbr_mode() {
  std::lock_guard lock(state_mutex_);
  return static_cast<std::int32_t>(config_.active_effects().preprocess.material);
}

std::int32_t VelmoraControllerImpl::get_zrk_device() {
  std::lock_guard lock(state_mutex_);
  return config_.zrk_device;
}

std::int32_t VelmoraControllerImpl::get_render_device() {
  std::lock_guard lock(state_mutex_);
  return config_.render_device;
}

// Gives direct access to the live record. Changes stay local until update_effects or another
// setter sends the record.
VelmoraConfig& VelmoraControllerImpl::get_config() { return config_; }

}  // namespace velmora::control
