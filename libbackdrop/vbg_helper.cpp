/*
 * Drives a video effects processor through a controller object and replaces the client's I420
 * frames with the composites it returns. start() creates the controller, waits until the processor
 * is running, pushes the stored settings and sends grey start-up frames. After that,
 * processVbgI420 sends a frame, waits for a composite to be announced and writes the result over
 * the same buffer. The composite callback and the waiting thread share one mutex-guarded counter,
 * while the blur mode and background image are kept in members that configure_settings reads as a
 * whole. The log folder has to be set before start(), because the paths are handed over when the
 * controller is created.
 */
#include "libbackdrop/vbg_helper.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/task_runner/reaper.h"
#include "libbackdrop/callback_ostream.h"
#include "libbackdrop/cpu_features.h"
#include "libbackdrop/helper_log.h"
#include "platform/module.h"
#include "platform/runtime_dir.h"
#include "velmora/settings/velmora_settings.h"
#include "velmora_comms/controller/velmora_error.h"

namespace backdrop {
namespace {

using velmora::comms::errc::velmora_errc;
using velmora::comms::media::ImageFormat;

// The tails begin with a slash because they are appended to a folder name that has no trailing
// one.
constexpr const char* kProcessorTail = "/vbg_process/x64/velmora/velmora_processor";
constexpr const char* kResourcesTail = "/vbg_process/x64/velmora/resources";
constexpr const char* kBackgroundTail = "/vbg_process/velmora_bg_home_office_1280x720.bgra";
// A path of this many characters or more is treated like one that could not be read, and
// options_for_executable falls back to the fixed folders.
constexpr std::size_t kPathBufferSize = 1024;

// Gives category and number, such as "generic:22", so a log line identifies the error without
// depending on message wording.
std::string code_text(const std::error_code& code) {
  std::ostringstream text;
  text << code.category().name() << ":" << code.value();
  return text.str();
}

double seconds_since(const platform::Clock& clock, platform::Clock::SteadyTime start) {
  return std::chrono::duration<double>(clock.steady_now() - start).count();
}

// Writes one line to standard output and the same text as an error record.
void report_error(const char* function, const std::string& text, const char* file, int line) {
  std::cout << text << std::endl;
  helper_log(kLogError, file, line, function, text);
}
// This has to be a macro: __FILE__ and __LINE__ expand where it is used, so the error record
// points at the reporting line and not at report_error.
#define VBG_REPORT(function, text) report_error((function), (text), __FILE__, __LINE__)

// Accepts both slash kinds. "/opt/app/tool" gives "/opt/app"; a name without any separator comes
// back unchanged, not as an empty string.
std::string folder_of(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(0, cut);
}

// An empty string stands for failure, and options_for_executable takes it as the sign to use the
// fixed install folder.
std::string read_executable_path() {
  std::error_code ec;
  const std::filesystem::path path = platform::module::program_path(ec);
  return ec ? std::string() : path.string();
}

// Guards the two replaceable functions below. All three objects are function-local statics, so
// they are built on first use and can be set from other static initialisers. The references
// returned by path_source and controller_factory may be touched only while this mutex is held.
std::mutex& seam_mutex() {
  static std::mutex mutex;
  return mutex;
}
VelmoraVbgHelper::ExecutablePathSource& path_source() {
  static VelmoraVbgHelper::ExecutablePathSource source;
  return source;
}
VelmoraVbgHelper::ControllerFactory& controller_factory() {
  static VelmoraVbgHelper::ControllerFactory factory;
  return factory;
}

// The source is copied under the lock and called after the lock is released. Calling it while
// locked would deadlock if the source itself called set_executable_path_source, and would make
// other threads wait for it.
std::string executable_path() {
  VelmoraVbgHelper::ExecutablePathSource source;
  {
    std::lock_guard lock(seam_mutex());
    source = path_source();
  }
  return source ? source() : read_executable_path();
}

// Copies the factory under the lock and runs it outside, as executable_path does. A replacement
// factory may return null; init checks for that.
std::shared_ptr<VelmoraController> make_controller(ControllerOptions options) {
  VelmoraVbgHelper::ControllerFactory factory;
  {
    std::lock_guard lock(seam_mutex());
    factory = controller_factory();
  }
  return factory ? factory(std::move(options)) : VelmoraController::create(std::move(options));
}

// Byte count of an image as the engine computes it: bytes per pixel times
// width x height in single precision, truncated.
std::uint64_t engine_byte_count(const velmora::comms::media::ImageDetails& details) {
  // A float holds every whole number exactly only up to 16777216, so 4097 x 4097 = 16785409 pixels
  // becomes 16785408 here. The rounding is kept because callers compare this count with exact
  // integer arithmetic to find sizes on which the two disagree.
  const float pixels = static_cast<float>(details.height * details.width);
  return static_cast<std::uint32_t>(details.bytes_per_pixel() * pixels);
}

}  // namespace

// Returns the size of a frame with even, positive sides, or nothing. Even sides make width x
// height a multiple of 4, so the division by 2 is exact: 1280 x 720 gives 921600 x 3 / 2 =
// 1382400.
std::optional<std::uint32_t> i420_frame_bytes(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return std::nullopt;
  // Each side is compared with the limit before the multiplication, so enormous 64-bit values are
  // turned away here and never reach the product.
  if (width > static_cast<std::int64_t>(kMaxFrameBytes) || height > static_cast<std::int64_t>(kMaxFrameBytes)) {
    return std::nullopt;
  }
  const std::uint64_t bytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3 / 2;
  if (bytes > kMaxFrameBytes) return std::nullopt;
  return static_cast<std::uint32_t>(bytes);
}

// Translates the client's numbering to the internal one. 0 is off, 11 is the background image, and
// 1 to 5 move down by one, so 3 becomes 2. Any other number, such as 6 or -1, gives the strongest
// blur and not an error.
int mode_for_client(int mode) {
  // Compared before any arithmetic, so no value can overflow.
  if (mode == 0) return kModeOff;
  if (mode == 11) return kModeBackgroundImage;
  if (mode >= 1 && mode <= 5) return mode - 1;
  return kModeBlurStrongest;
}

std::string fixed_install_folder() { return "/opt/parlune"; }

// Tries the home folder, then the runtime folder, then a private temporary one. An empty HOME
// counts as unset; otherwise the logs would land in "/.parlune/Log" at the root.
std::string fixed_log_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.parlune/Log";
  std::error_code ec;
  const std::filesystem::path runtime = platform::runtime_dir(ec);
  if (!ec) return runtime.string() + "/Log";
  // Never a fixed folder in /tmp, which another user could make first: one
  // of our own, made once for the process.
  static const std::string own = [] {
    std::error_code made;
    const std::filesystem::path dir = platform::make_private_temp_dir("parlune-log-", made);
    return (made ? std::string() : dir.string()) + "/Log";
  }();
  // The static initialiser ran once, so later calls in this process get the same folder and do not
  // create another.
  return own;
}

// Builds the processor, resource and log paths from the folder of the executable. An empty or
// overlong path selects the fixed install and log folders instead, and log_dir is then not
// consulted.
ControllerOptions options_for_executable(const std::string& exe_path, const std::string& log_dir) {
  ControllerOptions options;
  options.heartbeat_interval_ms = 100;
  options.heartbeat_timeout_ms = 500;
  options.log_size_mb = 50;
  if (exe_path.empty() || exe_path.size() >= kPathBufferSize) {
    const std::string install = fixed_install_folder();
    const std::string logs = fixed_log_folder();
    options.processor_path = install + kProcessorTail;
    options.resource_path = install + kResourcesTail;
    options.crash_path = logs + "/velmora_crash.dmp";
    options.log_path = logs + "/velmora.log";
    options.heartbeat_timeout_ms = 10000;
    return options;
  }
  const std::string folder = folder_of(exe_path);
  // The search covers the whole path, so a folder name containing "vision" counts as well as a
  // file name. "/opt/vision/app" gives the base "/opt/vision/dependencies", to which the tails are
  // added; the logs stay relative to the executable's own folder.
  const std::string base = exe_path.find("vision") != std::string::npos ? folder + "/dependencies" : folder;
  options.processor_path = base + kProcessorTail;
  options.resource_path = base + kResourcesTail;
  options.heartbeat_timeout_ms = 10000;
  const std::string logs = log_dir.empty() ? folder + "/Log" : log_dir;
  options.crash_path = logs + "/velmora_crash.dmp";
  options.log_path = logs + "/velmora.log";
  return options;
}

// Applies the same "vision" rule as options_for_executable, so the image is looked up in the same
// vbg_process tree as the processor. The two rules have to change together.
std::string default_background_for_executable(const std::string& exe_path) {
  const std::string folder = folder_of(exe_path);
  const std::string base = exe_path.find("vision") != std::string::npos ? folder + "/dependencies" : folder;
  return base + kBackgroundTail;
}

// Affects lookups made after this call; paths already given to a controller stay as they are. An
// empty function brings back the real program path.
void VelmoraVbgHelper::set_executable_path_source(ExecutablePathSource source) {
  std::lock_guard lock(seam_mutex());
  path_source() = std::move(source);
}

// Used the next time init creates a controller; an existing one is not replaced. An empty function
// restores VelmoraController::create.
void VelmoraVbgHelper::set_controller_factory(ControllerFactory factory) {
  std::lock_guard lock(seam_mutex());
  controller_factory() = std::move(factory);
}

// ---------------------------------------------------------------- lifecycle

VelmoraVbgHelper::VelmoraVbgHelper(platform::Clock& clock)
    : m_composite(std::make_shared<CompositeSignal>()), m_clock(clock) {
  if (fetch_helper_logger()) install_log_adapter();
  // The mode in force until the client picks one: start() without an earlier setBlurStrength
  // pushes this strength.
  m_blurStrength = kModeBlurStrongest;
  const std::uint32_t flags = trv::DetectCpuFeatures();
  VBG_LOG(kLogError, "VelmoraVbgHelper::VelmoraVbgHelper", "cpu flags : " + std::to_string(flags));
  // One detection serves both resamplers. The up-sampler keeps this word until its first frame,
  // when it runs its own detection.
  m_downsampling_sptr = std::make_shared<trv::CDownsampling>(flags);
  m_upsampling_sptr = std::make_shared<trv::CUpsampling>();
  m_upsampling_sptr->SetCpuFlags(flags);
  m_dropCacheCnt.store(0);
  m_started.store(false);
}

VelmoraVbgHelper::~VelmoraVbgHelper() {
  VBG_LOG(kLogDebug, "VelmoraVbgHelper::~VelmoraVbgHelper", "destruct VelmoraVbgHelper, shutdown resources");
  if (m_velmoraController_sptr) {
    VBG_LOG(kLogDebug, "VelmoraVbgHelper::~VelmoraVbgHelper",
            "clear crash callback or velmoractrol lib may cause parlune crash ");
    // Cleared before the shutdown, so that the processor going away is not reported as a crash
    // while this object is being destroyed.
    m_velmoraController_sptr->set_crash_callback(nullptr);
    install_log_adapter();
    if (helper_debug_enabled()) {
      VBG_LOG(kLogDebug, "VelmoraVbgHelper::~VelmoraVbgHelper",
              std::string("isActive before shutdown ? ") + (m_velmoraController_sptr->is_running() ? "1" : "0"));
    }
    // The controller is shut down here, on the client's thread, rather than
    // by whoever lets it go last: its heartbeat tick holds it while a send
    // waits for a late processor, and the whole shutdown would then run on
    // the timers' thread after uninit_vbg returned, perhaps while the process
    // exits and its statics, the reaper among them, are destroyed. The
    // shutdown hands the cancel of the timers to the reaper; once it is done
    // no tick holds the controller, and the release below is the last.
    if (m_velmoraController_sptr->is_running()) m_velmoraController_sptr->shutdown();
    parlune::tasks::wait_for_reaper();
    m_velmoraController_sptr.reset();
  }
}

ControllerOptions VelmoraVbgHelper::getParams() {
  const std::string exe = executable_path();
  VBG_LOG(kLogInfo, "VelmoraVbgHelper::getParams",
          "exe_path : " + exe + ", length : " + std::to_string(exe.size()));
  ControllerOptions options = options_for_executable(exe, m_logDir);
  VBG_LOG(kLogInfo, "VelmoraVbgHelper::getParams", "processor path : " + options.processor_path);
  VBG_LOG(kLogInfo, "VelmoraVbgHelper::getParams", "resource dir : " + options.resource_path);
  VBG_LOG(kLogInfo, "VelmoraVbgHelper::getParams", "crash path : " + options.crash_path);
  VBG_LOG(kLogInfo, "VelmoraVbgHelper::getParams", "log path : " + options.log_path);
  return options;
}

std::string VelmoraVbgHelper::getDefaultBackgroundPath() {
  return default_background_for_executable(executable_path());
}

// Creates the controller, registers the callbacks, then initialises and starts it, and returns
// once the processor is running. The callbacks go in before start, so nothing the processor
// reports early is lost. Failures from controller.init() onwards shut the controller down before
// returning the error.
std::error_code VelmoraVbgHelper::init() {
  static constexpr const char* kWhere = "VelmoraVbgHelper::init";
  ControllerOptions options = getParams();
  m_velmoraController_sptr = make_controller(std::move(options));
  if (!m_velmoraController_sptr) {
    VBG_REPORT(kWhere, "VelmoraVbgHelper::init failed as velmoracontroller create failed");
    return velmora_errc::kInitFailed;
  }
  VelmoraController& controller = *m_velmoraController_sptr;

  // The lambda captures nothing, so it may run at any time without depending on the lifetime of
  // this helper.
  std::error_code ec = controller.set_crash_callback([](std::string log_path, std::string crash_path) {
    VBG_REPORT("VelmoraVbgHelper::init::crash_callback",
               "velmora process crashed, logpath = " + log_path + ", crash path = " + crash_path);
  });
  if (ec) {
    VBG_REPORT(kWhere, "set process crash callback failed : " + code_text(ec));
    return ec;
  }
  ec = controller.set_info_callback([](std::string text) {
    std::cout << "info callback : " << text << std::endl;
    VBG_LOG(kLogInfo, "VelmoraVbgHelper::init::info_callback", "info callback : " + text);
  });
  if (ec) {
    VBG_REPORT(kWhere, "set info call back failed : " + code_text(ec));
    return ec;
  }
  // The callback holds the signal weakly and does not capture this. If it fires after the helper
  // has gone, lock() yields null and the call does nothing, instead of touching freed memory.
  std::weak_ptr<CompositeSignal> weak_signal = m_composite;
  ec = controller.set_composite_callback(
      [weak_signal](std::uint16_t stream_id) {
        // Frames are sent and results fetched on stream 0, so announcements for other streams must
        // not wake a waiting frame.
        if (stream_id != 0) return;
        const std::shared_ptr<CompositeSignal> signal = weak_signal.lock();
        if (!signal) return;
        {
          std::lock_guard lock(signal->mutex);
          // The count changes under the mutex that wait_for_composite holds while testing it.
          // Without that, an announcement could fall between the test and the sleep and be missed.
          ++signal->count;
        }
        signal->cond.notify_all();
      },
      0);
  if (ec) return ec;

  ec = controller.init();
  if (ec) {
    VBG_REPORT(kWhere, "velmora controller configure failed : " + code_text(ec));
    controller.shutdown();
    return ec;
  }
  ec = controller.start(false);
  if (ec) {
    VBG_REPORT(kWhere, "velmora controller start failed : " + code_text(ec));
    controller.shutdown();
    return ec;
  }
  // The outcome of this wait is not examined; the polling loop below decides whether the start
  // succeeded.
  controller.wait_until_ready(10000);

  // The processor may be slow to report running; it is asked every 100 ms,
  // but not for ever: a start that never shows a running processor fails
  // instead of blocking every export.
  const platform::Clock::SteadyTime poll_start = m_clock.steady_now();
  while (!controller.is_running()) {
    // The limit is tested only after is_running has said no, so a processor that comes up during
    // the last sleep is still accepted. The loop can therefore run past kRunningWait by about one
    // 100 ms step.
    if (m_clock.steady_now() - poll_start >= kRunningWait) {
      const std::error_code timed_out = velmora_errc::kStartTimedOut;
      VBG_REPORT(kWhere, "velmora process not running after " + std::to_string(seconds_since(m_clock, poll_start)) +
                             "s : " + code_text(timed_out));
      controller.shutdown();
      return timed_out;
    }
    m_clock.sleep_for(std::chrono::milliseconds(100));
  }
  std::cout << "it cost : " << seconds_since(m_clock, poll_start) << "s" << " isActive : "
            << (controller.is_running() ? 1 : 0) << std::endl;
  return {};
}

// Calling it again after a success does nothing. After a failure m_started is still false, so the
// next call goes through init again with a new controller.
std::error_code VelmoraVbgHelper::start() {
  static constexpr const char* kWhere = "VelmoraVbgHelper::start";
  VBG_LOG(kLogDebug, kWhere, "start ->");
  if (m_started.load()) {
    VBG_LOG(kLogDebug, kWhere, "<-- already started");
    return {};
  }
  std::error_code ec = init();
  if (ec) {
    VBG_LOG(kLogError, kWhere, "init failed " + code_text(ec));
    return ec;
  }
  ec = configure_settings();
  if (ec) {
    VBG_LOG(kLogError, kWhere, "configure settings failed " + code_text(ec));
    return ec;
  }
  // Comes after the settings so that the start-up frames are rendered with the effect the client
  // will use. It returns nothing: a processor slow to answer delays the start but does not fail
  // it.
  warm_up();
  m_started.exchange(true);
  return {};
}

void VelmoraVbgHelper::warm_up() {
  static constexpr const char* kWhere = "VelmoraVbgHelper::warm_up";
  // A zero or negative wait switches the start-up frames off.
  if (m_warmUpWait <= std::chrono::milliseconds::zero()) return;
  const std::shared_ptr<VelmoraController> controller = m_velmoraController_sptr;
  // Mid-grey in every plane; the pixels do not matter, the size and the
  // effect do.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(kWarmUpWidth) * kWarmUpHeight * 3 / 2, 128);
  const platform::Clock::SteadyTime start = m_clock.steady_now();
  int sent = 0;
  // A frame may go unanswered (the processor drops frames while its renderer
  // starts, and admits only a few at a time): one is sent per wait.
  while (m_clock.steady_now() - start < m_warmUpWait) {
    // The frame only borrows the pixels, so the vector is declared outside the loop and outlives
    // each frame made in it.
    std::shared_ptr<Image> frame = convert_i420_to_velmora_image(pixels.data(), kWarmUpHeight, kWarmUpWidth);
    // This timestamp marks the frame. The check below recognises its composite by it, and
    // processVbgI420 uses it to keep such a composite away from the client.
    frame->details.timestamp = kWarmUpTimestamp;
    // Read before sending, so a composite announced before the wait begins already differs from
    // this value and ends the wait at once.
    const std::uint64_t announced = announced_composites();
    const std::error_code ec = controller->process_image(frame);
    // These two errors mean the processor cannot take frames yet, so the same step is repeated
    // after a short pause. Any other error ends the warm-up below, since the start can go on
    // without it.
    if (ec == velmora_errc::kCommsNotReady || ec == velmora_errc::kNotRunning) {
      m_clock.sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (ec) {
      VBG_LOG(kLogError, kWhere, "start-up frame not sent, the start goes on without it : " + code_text(ec));
      return;
    }
    ++sent;
    (void)wait_for_composite(announced);
    // Fetched whether or not the wait saw an announcement. An error, or a composite with another
    // timestamp, leads to another frame until m_warmUpWait has passed. That limit is tested at the
    // top of the loop, so the last wait may run beyond it.
    const std::unique_ptr<velmora::control::Result<Image>> result = controller->get_composite_result(0);
    const Image* composite = result && !result->error() ? result->get() : nullptr;
    if (composite != nullptr && composite->details.timestamp == kWarmUpTimestamp) {
      VBG_LOG(kLogInfo, kWhere,
              "processor ready for frames after " + std::to_string(seconds_since(m_clock, start)) + "s, " +
                  std::to_string(sent) + " start-up frames");
      return;
    }
  }
  VBG_LOG(kLogError, kWhere,
          "no composite of the start-up frame after " + std::to_string(seconds_since(m_clock, start)) + "s, " +
              std::to_string(sent) + " frames sent; the start goes on without it");
}

// Takes the snapshot that wait_for_composite compares against. Call it before sending the frame,
// not after.
std::uint64_t VelmoraVbgHelper::announced_composites() {
  std::lock_guard lock(m_composite->mutex);
  return m_composite->count;
}

// Returns true as soon as the count differs from the snapshot and false when m_compositeWait
// passes first. The count says that some composite arrived, not which frame it belongs to.
bool VelmoraVbgHelper::wait_for_composite(std::uint64_t announced) {
  std::unique_lock lock(m_composite->mutex);
  return m_clock.wait_for(lock, m_composite->cond, m_compositeWait, [&] { return m_composite->count != announced; });
}

// Only stores the folder. getParams reads it when init builds the options, so a change after
// start() does not move the logs of the running controller. An empty path means "Log" beside the
// executable.
std::error_code VelmoraVbgHelper::setLogDir(std::string path) {
  m_logDir = std::move(path);
  return {};
}

// Releases nothing; the controller is shut down in the destructor.
std::error_code VelmoraVbgHelper::uninit() { return {}; }

// ---------------------------------------------------------------- settings

std::error_code VelmoraVbgHelper::configure_settings() {
  // Sends the complete set of settings each time, built from the members, so callers change a
  // member first and then call this. It needs a controller: before init there is none and
  // kInitFailed is returned, but the members keep their values and start() pushes them later.
  static constexpr const char* kWhere = "VelmoraVbgHelper::configure_settings";
  VBG_LOG(kLogDebug, kWhere, "start configure settings");
  if (!m_velmoraController_sptr) {
    VBG_LOG(kLogError, kWhere, "m_velmoraController_sptr is nullptr");
    return velmora_errc::kInitFailed;
  }
  const std::shared_ptr<velmora::settings::VelmoraSettings> settings = m_velmoraController_sptr->get_settings();
  if (!settings) {
    VBG_REPORT(kWhere, "velmora settings is nullptr");
    return velmora_errc::kInitFailed;
  }
  settings->set_effects_stream(0);
  settings->set_model_quality(1);
  // The order decides the effect. A loaded image wins over the stored mode; without one, off
  // becomes passthrough and any other mode becomes blur. When the background mode is chosen but
  // its image did not load, the last branch runs and the mode number itself serves as the blur
  // strength.
  if (m_bgImage_sptr) {
    settings->set_vbr_mode(static_cast<std::int32_t>(velmora::CompositeMaterial::VBR));
    settings->set_background_image(m_bgImage_sptr);
  } else if (m_blurStrength == kModeOff) {
    settings->set_vbr_mode(static_cast<std::int32_t>(velmora::CompositeMaterial::PASSTHROUGH));
  } else {
    settings->set_vbr_mode(static_cast<std::int32_t>(velmora::CompositeMaterial::BLUR));
    settings->set_blur_strength(m_blurStrength);
  }
  settings->set_zrk_device(0);
  settings->set_gesture_mode(0);
  settings->set_inference_fps(24.0f);
  settings->set_render_fps(24.0f);
  settings->set_skip_frame(0);
  m_velmoraController_sptr->exchange_info("Parlune");
  return {};
}

void VelmoraVbgHelper::clear_cache_result() {
  VBG_LOG(kLogDebug, "VelmoraVbgHelper::clear_cache_result", "set drop cache to true");
  // Makes processVbgI420 discard the next three composites that pass its checks, as they may still
  // show the previous effect. The counter goes 3, 2, 1 with kCompositeNotReady returned each time,
  // and the fourth composite is delivered.
  m_dropCacheCnt.exchange(3);
  configure_settings();
}

std::error_code VelmoraVbgHelper::setBlurStrength(int mode) {
  static constexpr const char* kWhere = "VelmoraVbgHelper::setBlurStrength";
  // Stands before the comparison below, so asking for off again while already off still discards
  // cached composites.
  if (mode == kModeOff) clear_cache_result();
  if (mode == m_blurStrength) return {};
  m_blurStrength = mode;
  VBG_LOG(kLogDebug, kWhere, "current blur strength set to : " + std::to_string(mode));
  // The old image has to go before the new mode is applied, because configure_settings prefers an
  // image to any blur or off mode.
  m_bgImage_sptr.reset();
  if (mode == kModeBackgroundImage) {
    const std::string path = m_bgImagePath.empty() ? getDefaultBackgroundPath() : m_bgImagePath;
    VBG_LOG(kLogDebug, kWhere, "using  backgropund img : " + path);
    std::ifstream file(path, std::ios::binary);
    if (file) {
      // The length is found by seeking to the end and back. tellg gives -1 on failure, which the
      // test below refuses together with short files.
      file.seekg(0, std::ios::end);
      const std::streamoff length = file.tellg();
      file.seekg(0, std::ios::beg);
      // A file shorter than one background would give an image that claims
      // bytes it does not have: it is refused, and blur 7 applies as for a
      // missing file. A longer one gives its first background's worth.
      if (length < 0 || static_cast<std::uint64_t>(length) < kBackgroundBytes) {
        VBG_REPORT(kWhere, "background image file refused, " + std::to_string(length < 0 ? 0 : length) +
                               " bytes instead of " + std::to_string(kBackgroundBytes) + " : " + path);
      } else {
        auto buffer = std::make_unique<unsigned char[]>(kBackgroundBytes);
        file.read(reinterpret_cast<char*>(buffer.get()), static_cast<std::streamsize>(kBackgroundBytes));
        // The length check does not prove the read: the file may shrink or fail in between. gcount
        // tells how many bytes really arrived, and a partly filled buffer is dropped.
        if (static_cast<std::uint64_t>(file.gcount()) != kBackgroundBytes) {
          VBG_REPORT(kWhere, "background image file could not be read : " + path);
        } else {
          // Ownership of the buffer moves into the image. The parameters are height first, then
          // width.
          setBackgroundImage_bgra(std::move(buffer), kBackgroundHeight, kBackgroundWidth);
        }
      }
    }
  }
  return configure_settings();
}

// Stores the path without opening it. The file is read when setBlurStrength next changes to the
// background mode; an empty path selects the default image.
std::error_code VelmoraVbgHelper::setBackgroundPath(std::string path) {
  m_bgImagePath = std::move(path);
  return {};
}

// Takes ownership of data, which must hold height x width x 4 bytes. The image reaches the
// processor with the next configure_settings call, which setBlurStrength makes after this returns.
std::error_code VelmoraVbgHelper::setBackgroundImage_bgra(std::unique_ptr<unsigned char[]> data, int height,
                                                          int width) {
  m_bgImage_sptr.reset();
  auto image = std::make_shared<Image>();
  image->details.height = static_cast<std::uint64_t>(height);
  image->details.width = static_cast<std::uint64_t>(width);
  image->details.format = ImageFormat::BGRA;
  image->details.stream_id = 0;
  const std::uint64_t count = engine_byte_count(image->details);
  if (count != static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(width) * 4) {
    VBG_REPORT("VelmoraVbgHelper::setBackgroundImage_bgra",
               "convert_frame_to_velmora_image - image num elements don't match expected data length. details num "
               "elements : " + std::to_string(count));
  }
  // The buffer came from new[], so the array deleter is named explicitly; a plain
  // shared_ptr<unsigned char> would release it with delete, which is undefined for arrays.
  image->data = std::shared_ptr<unsigned char>(data.release(), std::default_delete<unsigned char[]>());
  m_bgImage_sptr = std::move(image);
  std::cout << "velmoraImage size : " << sizeof(Image) << ", debug details size : "
            << sizeof(velmora::comms::media::ImageDetails) << std::endl;
  return {};
}

// ---------------------------------------------------------------- frames

std::shared_ptr<Image> VelmoraVbgHelper::convert_i420_to_velmora_image(unsigned char* data, int height, int width) {
  auto image = std::make_shared<Image>();
  // The empty deleter means that the image does not own the pixels. The caller has to keep them
  // alive while the image, or any copy of this pointer, is in use.
  image->data = std::shared_ptr<unsigned char>(data, [](unsigned char*) {});
  image->details.height = static_cast<std::uint64_t>(height);
  image->details.width = static_cast<std::uint64_t>(width);
  image->details.format = ImageFormat::I420;
  image->details.stream_id = 0;
  const std::uint64_t count = engine_byte_count(image->details);
  // Exact integer size, to be compared with the single-precision count; 1280 x 720 gives 1382400
  // both ways at 1.5 bytes per pixel.
  const std::uint64_t expected = static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(width) * 3 / 2;
  if (count != expected) {
    VBG_REPORT("VelmoraVbgHelper::convert_i420_to_velmora_image",
               "convert_frame_to_velmora_image - image num elements don't match expected data length. details num "
               "elements : " + std::to_string(count));
  }
  return image;
}

// Fills dst, which must hold size bytes for a width x height I420 frame. Matching byte counts are
// copied directly; otherwise the composite is resampled. A null or empty image returns false with
// dst untouched.
bool VelmoraVbgHelper::convert_velmora_image_to_i420(const Image* image, unsigned char* dst, int width, int height,
                                                     std::uint32_t size) {
  static constexpr const char* kWhere = "VelmoraVbgHelper::convert_velmora_image_to_i420";
  if (image == nullptr) {
    VBG_REPORT(kWhere, "convert_velmora_image_to_client_format, Composite pointer was null!");
    return false;
  }
  const auto& details = image->details;
  if (details.height == 0 || details.width == 0 || !image->data) {
    VBG_LOG(kLogError, kWhere, "convert_velmora_image_to_client_format, velmoraImage is emptry!");
    return false;
  }
  const std::uint64_t count = engine_byte_count(details);
  if (count == size) {
    if (count != 0) std::memcpy(dst, image->data.get(), count);
  } else {
    std::cout << "convert_velmora_image_to_client_format, dataSize inconsistency! velmora image size " << count
              << "dataSize : " << size << std::endl;
    std::ostringstream text;
    text << "convert_velmora_image_to_client_format, dataSize inconsistency! velmora image (size : " << count
         << ", height : " << details.height << ", width : " << details.width
         << ", channels : " << details.bytes_per_pixel() << ", format : " << static_cast<int>(details.format)
         << ", stream_id : " << details.stream_id << ")" << " dataSize : " << size;
    VBG_LOG(kLogError, kWhere, text.str());
    VBG_LOG(kLogError, kWhere, "try to downsample / upsample velmoraimage");
    const auto src_width = static_cast<std::int32_t>(details.width);
    const auto src_height = static_cast<std::int32_t>(details.height);
    bool done = false;
    // Enlarging is chosen only if neither side shrinks: 640 x 360 into 1280 x 720 goes up. If one
    // side shrinks, even while the other grows, the down-sampler takes the frame.
    if (width >= src_width && height >= src_height) {
      done = m_upsampling_sptr->UpsampleI420(image->data.get(), src_width, src_height, dst, width, height);
    } else {
      done = m_downsampling_sptr->DownsampleI420(image->data.get(), src_width, src_height, dst, width, height);
    }
    if (!done) VBG_LOG(kLogError, kWhere, "resampling refused the composite: false");
  }
  std::cout << "convert_velmora_image_to_client_format : time_stamp = " << details.timestamp / 1000 << std::endl;
  return true;
}

// data is both input and output: the frame is sent from it and the composite written back over it.
// On each error return this method has not yet written to it, so the client still has its own
// pixels.
std::error_code VelmoraVbgHelper::processVbgI420(unsigned char* data, int height, int width) {
  static constexpr const char* kWhere = "VelmoraVbgHelper::processVbgI420";
  // The size helper takes width first, while this method takes height first.
  const std::optional<std::uint32_t> frame_bytes = i420_frame_bytes(width, height);
  if (data == nullptr || !frame_bytes) {
    const std::error_code invalid = velmora_errc::kInvalidImage;
    VBG_LOG(kLogError, kWhere,
            "frame refused (" + std::to_string(width) + "x" + std::to_string(height) + ") : " + code_text(invalid));
    return invalid;
  }
  // Before a start there is no controller to talk to.
  const std::shared_ptr<VelmoraController> controller = m_velmoraController_sptr;
  if (!controller) return velmora_errc::kNotStarted;

  std::shared_ptr<Image> frame = convert_i420_to_velmora_image(data, height, width);
  const std::uint64_t announced = announced_composites();

  platform::Clock::SteadyTime start = m_clock.steady_now();
  std::error_code ec;
  // At most four tries, each followed by a 10 ms pause when the processor is not ready, so a
  // processor that stays unready costs about 40 ms of sleeping. Success or any other error leaves
  // the loop at once.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ec = controller->process_image(frame);
    if (ec != velmora_errc::kCommsNotReady && ec != velmora_errc::kNotRunning) break;
    m_clock.sleep_for(std::chrono::milliseconds(10));
  }
  double cost = seconds_since(m_clock, start);
  if (ec) {
    VBG_REPORT(kWhere, "velmora process image out of time cost : " + std::to_string(cost) + "s" + ", ret : " +
                           code_text(ec));
    return ec;
  }

  // Composites are counted as they are announced, so one that lands before
  // the wait begins ends it at once.
  start = m_clock.steady_now();
  const bool announced_in_time = wait_for_composite(announced);
  cost = seconds_since(m_clock, start);
  // A timeout is logged but does not end the call. The controller is still asked for its latest
  // composite, which may belong to an earlier frame.
  if (!announced_in_time) {
    VBG_LOG(kLogError, kWhere,
            "velmora process get composite out of time cost : " + std::to_string(cost) +
                "s,try to use the cache in velmora");
    std::cout << "error for get composite result : " << cost << "s, try to use the cache in velmora : "
              << m_dropCacheCnt.load() << std::endl;
  }

  const std::unique_ptr<velmora::control::Result<Image>> result = controller->get_composite_result(0);
  // A null result is turned into kCompositeNotReady, so the test below covers both cases and
  // result can be dereferenced after it.
  ec = result ? result->error() : make_error_code(velmora_errc::kCompositeNotReady);
  if (ec) {
    std::cout << "velmora process get composite out of time cost : " << cost << "s" << ", ret : " << code_text(ec)
              << std::endl;
    VBG_LOG(kLogError, kWhere, "velmora process get composite result error, ret : " + code_text(ec));
    return ec;
  }
  const Image* composite = result->get();
  // The start-up frame's composites come before any of the client's frames:
  // while one is the latest, nothing of the client's is ready.
  if (composite != nullptr && composite->details.timestamp == kWarmUpTimestamp) {
    const std::error_code not_yet = velmora_errc::kCompositeNotReady;
    VBG_LOG(kLogError, kWhere, "composite of the start-up frame, not of a client frame : " + code_text(not_yet));
    return not_yet;
  }
  // Only an I420 composite whose byte count matches its own size can be
  // copied or resampled into the client's frame.
  if (composite != nullptr) {
    const auto& details = composite->details;
    // Exact byte count from the composite's own sides. The rounded count must equal it, since the
    // copy and the choice to resample both rely on that count.
    const std::uint64_t own = details.width * details.height * 3 / 2;
    if (details.format != ImageFormat::I420 || engine_byte_count(details) != own) {
      const std::error_code refused = velmora_errc::kCompositeNotReady;
      std::ostringstream text;
      text << "composite refused (format : " << static_cast<int>(details.format) << ", " << details.width << "x"
           << details.height << ") : " << code_text(refused);
      VBG_LOG(kLogError, kWhere, text.str());
      return refused;
    }
  }
  // Tested after the other checks, so composites already refused, such as those of the start-up
  // frame, do not use up the drops set by clear_cache_result.
  const int drop = m_dropCacheCnt.load();
  if (drop != 0) {
    VBG_LOG(kLogError, kWhere, "velmora process get composite out of time and drop cache cnt : " + std::to_string(drop));
    m_dropCacheCnt.fetch_add(-1);
    return velmora_errc::kCompositeNotReady;
  }
  convert_velmora_image_to_i420(composite, data, width, height, *frame_bytes);
  return {};
}

}  // namespace backdrop
