#include "velmora_arch/processor_controller.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "velmora/settings/settings.h"
#include "velmora/utils/logging/log.h"
#include "velmora/utils/pii_removal/pii_config.h"
#include "velmora_arch/build_info.h"
#include "velmora_arch/composite_i420.h"
#include "velmora_arch/control_messages.h"
#include "velmora_arch/peer_text.h"
#include "velmora_arch/quality_mode.h"

namespace velmora {
namespace {

using comms::VelmoraResult;
using comms::media::ImageFormat;

constexpr int kFreezeSlots = 6;  // more than five "frame" slots held
constexpr int kRateLinePeriod = 100;  // frames and composites between rate lines

// The heartbeat's rate lines come every this many heartbeats.
int heartbeat_rate_period(std::int64_t timeout) {
  return std::max(5, static_cast<std::int32_t>(timeout / 2));
}

// A meter's count is a multiple of `period`; a meter without samples has no
// rate to show yet.
bool rate_line_due(const perf::FPSCounter& meter, int period) {
  const int count = meter.stats().count();
  return count > 0 && count % period == 0;
}

VelmoraResult passed_on(const VelmoraResult& result) {
  std::string message = result.message.value_or("");
  if (message.empty()) message = "Unknown Error";
  return VelmoraResult::failure(std::move(message));
}

// Runs `stop` of a task runner that may already have ended; a stop from its
// own thread would deadlock and is refused by the runner.
void stop_runner(parlune::tasks::TaskRunner& runner) {
  try {
    runner.stop();
  } catch (const std::system_error& error) {
    VELMORA_PLOG(none) << "Task runner not stopped: " << error.what();
  }
}

}  // namespace

VelmoraProcessorController::VelmoraProcessorController(std::unique_ptr<AsyncSolution> solution,
                                                       SettingsSource settings, ProcessorShutdown& shutdown,
                                                       const platform::Clock& clock)
    : solution_(std::move(solution)),
      settings_(std::move(settings)),
      shutdown_(shutdown),
      clock_(&clock),
      communicator_(this, 0),
      watch_(clock.steady_now()),
      task_runner_(clock) {
  VELMORA_PLOG(info) << "VelmoraProcessorController::VelmoraProcessorController()";
  task_runner_.start(true);
}

VelmoraProcessorController::~VelmoraProcessorController() {
  // Nothing may reach the solution or the communicator while they go.
  std::lock_guard<std::mutex> lock(stop_mutex_);
  stop_runner(task_runner_);
  communicator_.stop();
  if (solution_) solution_->Stop();
}

std::shared_ptr<settings::VelmoraSettings> VelmoraProcessorController::settings() const {
  return settings_ ? settings_() : nullptr;
}

VelmoraResult VelmoraProcessorController::init() {
  VELMORA_PLOG(info) << "VelmoraProcessorController::init()";
  VelmoraResult result = solution_->Initialize();
  if (!result.ok()) return passed_on(result);

  VELMORA_PLOG(info) << "Setting callbacks on the solution.";
  const std::weak_ptr<VelmoraProcessorController> weak = weak_from_this();
  auto composite = [weak](SolutionImage image) {
    if (auto self = weak.lock()) self->handle_composite(image);
  };
  result = solution_->SetFinalImageCallback(composite, 0);
  if (!result.ok()) return passed_on(result);
  result = solution_->SetFinalImageCallback(composite, 1);
  if (!result.ok()) return passed_on(result);
  result = solution_->SetGestureCallback(
      [weak](std::string label) {
        if (auto self = weak.lock()) self->handle_gesture(label);
      },
      false);
  if (!result.ok()) return passed_on(result);
  result = solution_->SetMaskCallback(
      [weak](SolutionImage image) {
        if (auto self = weak.lock()) self->handle_mask(image);
      },
      false);
  if (!result.ok()) return passed_on(result);
  result = solution_->SetBRBCallback(
      [weak](bool flag) {
        if (auto self = weak.lock()) self->handle_brb(flag);
      },
      false);
  if (!result.ok()) return passed_on(result);
  return VelmoraResult::success();
}

VelmoraResult VelmoraProcessorController::start(const ProcessorArgs& args) {
  VELMORA_PLOG(info) << "Starting Velmora Processor";
  // The quality comes first: a name that is no quality must not leave a
  // running graph behind.
  const std::string name = quality_mode_name(args.model_quality);
  const std::optional<ModelQuality> quality = quality_mode(args.model_quality);
  if (!quality) {
    VELMORA_PLOG(none) << "Invalid quality mode: " << name;
    return VelmoraResult::failure("Invalid quality mode: " + name);
  }

  VelmoraResult result = solution_->Start();
  if (!result.ok()) return passed_on(result);

  VELMORA_PLOG(info) << "ipc_send_topic : " << args.ipc_send_topic;
  VELMORA_PLOG(info) << "ipc_recv_topic : " << args.ipc_recv_topic;
  // A start slower than the time-out is no lost heartbeat: the count starts
  // over here and again once the channels are open.
  watch_.restart(clock_->steady_now());
  watch_.set_timeout(static_cast<std::int64_t>(args.heartbeat_timeout));
  VELMORA_PLOG(info) << "Heartbeat timeout threshold set to : " << args.heartbeat_timeout << " seconds";

  VELMORA_PLOG(info) << "Setting quality to " << name;
  const std::shared_ptr<settings::VelmoraSettings> container = settings();
  if (!container) {
    solution_->Stop();
    return VelmoraResult::failure("Failed to set quality to " + name + ": no settings");
  }
  const std::error_code quality_error = container->set_model_quality(static_cast<std::int32_t>(*quality));
  if (quality_error) {
    VELMORA_PLOG(none) << "Failed to set quality to " << name << " due to error: " << quality_error.message();
    solution_->Stop();
    return VelmoraResult::failure(quality_error.message());
  }

  // The protocol callback goes in before the channels open: the client may
  // answer the handshake at once (with SHUTDOWN, say), and a command handled
  // before the callback is set would reach nobody.
  communicator_.ipc_manager().set_callback_target(this);
  result = communicator_.start(args.ipc_send_topic, args.ipc_recv_topic);
  VELMORA_PLOG(info) << "VELMORA_TERMINAL_REMOTE Disabled.";
  if (!result.ok()) {
    communicator_.stop();
    solution_->Stop();
    return passed_on(result);
  }
  watch_.restart(clock_->steady_now());
  return VelmoraResult::success();
}

VelmoraResult VelmoraProcessorController::stop() {
  VELMORA_PLOG(info) << "Stopping Velmora Processor";
  // The processor is going from here: it confirms no more heartbeats, so
  // that the client's watchdog takes it for gone and relaunches it when the
  // drain below takes long (a graph that holds frames it cannot finish, a
  // task stuck on a full graph), instead of a processor that answers
  // heartbeats and nothing else. What the drain still delivers is sent.
  communicator_.ipc_manager().set_confirm_heartbeats(false);
  std::lock_guard<std::mutex> lock(stop_mutex_);
  stop_runner(task_runner_);
  solution_->Stop();
  communicator_.stop();
  return VelmoraResult::success();
}

void VelmoraProcessorController::on_heartbeat_received() {
  {
    std::lock_guard<std::mutex> lock(meters_mutex_);
    heartbeat_counter_.tick();
    if (rate_line_due(heartbeat_counter_, heartbeat_rate_period(watch_.timeout()))) {
      VELMORA_PLOG(info) << "Heartbeat frequency (Hz) : " << heartbeat_counter_.fps();
      VELMORA_PLOG(info) << "On the fly frames: " << communicator_.frame_slots_in_use();
    }
  }
  watch_.beat(clock_->steady_now());
}

void VelmoraProcessorController::log_monitor_heartbeat_rate(std::int64_t timeout) {
  if (timeout <= 0) return;
  const int period = static_cast<int>(HeartbeatWatch::monitor_period(timeout).count());
  std::lock_guard<std::mutex> lock(meters_mutex_);
  if (rate_line_due(heartbeat_counter_, period)) {
    VELMORA_PLOG(info) << "Heartbeat freq. (Hz):  " << heartbeat_counter_.fps();
  }
}

void VelmoraProcessorController::on_shutdown_command_received() {
  VELMORA_PLOG(info) << "on_shutdown_command_received";
  // Without a time-out no lost heartbeat would ever end the process; the
  // client asked for the end, so it is requested here.
  if (watch_.timeout() <= 0) {
    shutdown_.request_shutdown("Shutting down velmora on the client's shutdown command");
  }
}

void VelmoraProcessorController::renderer_starting() {
  renderer_starting_since_ns_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->steady_now().time_since_epoch())
          .count());
  renderer_starting_.store(true);
}

void VelmoraProcessorController::renderer_started() {
  if (!renderer_starting_.exchange(false)) return;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->steady_now().time_since_epoch())
          .count();
  VELMORA_PLOG(info) << "Renderer started after " << (now - renderer_starting_since_ns_.load()) / 1000000
                     << " ms; frames dropped while it started: " << dropped_starting_.load();
}

void VelmoraProcessorController::on_frame(comms::Image image) {
  const ImageFormat format = image.details.format;
  if (format != last_input_format_.load()) {
    VELMORA_PLOG(info) << "Processing image in input format: " << comms::media::image_format_name(format);
  }
  const std::int32_t held = communicator_.frame_slots_in_use();
  if (held >= kFreezeSlots) {
    VELMORA_PLOG(warning) << "Detected IPC freeze, quitting the application!";
    shutdown_.request_shutdown("Shuttind down velmora due to IPC freeze");
    return;
  }
  if (renderer_starting_.load()) {
    // Its slot is free again when the image goes; the client gets no
    // composite for it, as for a frame the graph does not admit. Slots
    // still held now are frames the reader has not taken yet.
    last_input_format_.store(format);
    if (dropped_starting_.fetch_add(1) == 0) {
      VELMORA_PLOG(info) << "Frame dropped: the renderer is still starting (frames are dropped until it runs)";
    }
    return;
  }
  last_input_format_.store(format);
  frames_counter_.tick();
  if (rate_line_due(frames_counter_, kRateLinePeriod)) {
    VELMORA_PLOG(info) << "Frames frequency (Hz) : " << frames_counter_.fps();
  }
  const std::weak_ptr<VelmoraProcessorController> weak = weak_from_this();
  task_runner_.post([weak, frame = std::move(image)]() mutable {
    if (auto self = weak.lock()) self->push_frame(std::move(frame));
  });
}

void VelmoraProcessorController::push_frame(SolutionImage frame) {
  const VelmoraResult result = solution_->PushFrame(frame);
  if (result.ok()) return;
  VELMORA_PLOG(none) << "Failed to process frame: " << result.message.value_or("");
  const std::optional<std::uint64_t> size = frame.details.num_elems();
  if (!size || !frame.data) return;
  (void)communicator_.send_composite(frame.data.get(), *size, frame.details);
}

void VelmoraProcessorController::on_background_image(comms::Image image) {
  // A background kept in its "frame" slot would count toward the freeze for
  // as long as the graph holds it: it is copied out and the slot freed now.
  const std::optional<std::uint64_t> size = image.details.num_elems();
  if (!size || !image.data) {
    VELMORA_PLOG(none) << "Background image without pixels dropped.";
    return;
  }
  auto copy = std::make_shared<settings::BackgroundImage>();
  copy->details = image.details;
  copy->data = std::shared_ptr<unsigned char>(new unsigned char[*size], std::default_delete<unsigned char[]>());
  std::memcpy(copy->data.get(), image.data.get(), *size);
  image.data.reset();
  const std::weak_ptr<VelmoraProcessorController> weak = weak_from_this();
  task_runner_.post([weak, copy = std::move(copy)] {
    if (auto self = weak.lock()) self->apply_background(copy);
  });
}

void VelmoraProcessorController::apply_background(const std::shared_ptr<settings::BackgroundImage>& image) {
  if (const auto container = settings()) (void)container->set_background_image(image);
}

void VelmoraProcessorController::on_control(const std::string& text) {
  VELMORA_PLOG(info) << "Handling control message: ";
  ControlRead read = read_control_text(text);
  if (!read.config) {
    VELMORA_PLOG(none) << "Failed to set controls: " << read.error;
    return;
  }
  try {
    const nlohmann::json shown = utils::pii_removal::remove_pii_from_config(*read.config);
    VELMORA_PLOG(info) << shown.dump();
  } catch (const std::exception& error) {
    VELMORA_PLOG(none) << "Failed to set controls: " << error.what();
    return;
  }
  const std::weak_ptr<VelmoraProcessorController> weak = weak_from_this();
  task_runner_.post([weak, config = std::move(*read.config)] {
    if (auto self = weak.lock()) self->apply_settings(config);
  });
}

void VelmoraProcessorController::apply_settings(const VelmoraConfig& config) {
  const auto container = settings();
  if (!container) return;
  const std::error_code updated = container->update_all_settings(config);
  if (updated) {
    VELMORA_PLOG(none) << "Failed to update settings: " << updated.message();
    return;
  }
  VELMORA_PLOG(info) << "Updated settings";
  const std::error_code effects = container->update_effects();
  if (effects) VELMORA_PLOG(none) << "Failed to update effects: " << effects.message();
}

void VelmoraProcessorController::on_info(const std::string& text) {
  VELMORA_PLOG(info) << "Client requested info.";
  if (!text.empty()) VELMORA_PLOG(info) << "Client provided info: \n" << printable_peer_text(text);
  const auto container = settings();
  const ModelQuality quality =
      container ? static_cast<ModelQuality>(container->get_model_quality()) : ModelQuality::kMed;
  const InfoReply reply = build_info_reply(build_info_versions(), quality);
  if (!reply.error.empty()) VELMORA_PLOG(none) << reply.error;
  VELMORA_PLOG(info) << "Sending info to client : " << reply.text;
  const VelmoraResult sent = communicator_.send_info(reply.text);
  if (!sent.ok()) VELMORA_PLOG(none) << "Failed to send info - error: " << sent.message.value_or("");
}

void VelmoraProcessorController::handle_composite(const SolutionImage& composite) {
  {
    std::lock_guard<std::mutex> lock(meters_mutex_);
    composites_counter_.tick();
    if (rate_line_due(composites_counter_, kRateLinePeriod)) {
      VELMORA_PLOG(info) << "Comps frequency (Hz) : " << composites_counter_.fps();
    }
  }
  const ImageFormat input = last_input_format_.load();
  if (input == ImageFormat::I420) {
    std::string error;
    const std::optional<I420Composite> converted = bgra_composite_to_i420(composite, &error);
    if (!converted) {
      VELMORA_PLOG(none) << "Composite not converted to I420: " << error;
      return;
    }
    (void)communicator_.send_composite(converted->bytes.data(), converted->bytes.size(), converted->details);
    return;
  }
  comms::media::ImageDetails details = composite.details;
  details.format = input;
  const std::optional<std::uint64_t> size = details.num_elems();
  if (!size || !composite.data) return;
  (void)communicator_.send_composite(composite.data.get(), *size, details);
}

void VelmoraProcessorController::handle_mask(const SolutionImage& mask) {
  comms::media::ImageDetails details = mask.details;
  details.format = ImageFormat::Mask;
  const std::optional<std::uint64_t> size = details.num_elems();
  if (!size || !mask.data) return;
  (void)communicator_.send_mask(mask.data.get(), *size, details);
}

void VelmoraProcessorController::handle_gesture(const std::string& label) {
  if (!label.empty()) (void)communicator_.send_gesture(label);
}

void VelmoraProcessorController::handle_brb(bool flag) { (void)communicator_.send_brb(flag); }

}  // namespace velmora
