// VelmoraVbgHelper: the one object behind the backdrop library's exports. It
// owns the effects controller (which launches the processor and exchanges
// frames with it) and the frame resamplers, keeps the paths and the effect
// mode the client sets, and turns each client I420 frame into its composite.
//
// Thread rules: every operation runs on a client thread inside an export,
// under the exports' process-wide lock, so operations never overlap. The
// controller's threads reach the helper only through the composite signal
// (held weakly) and through callbacks that only log. Destruction shuts a
// running controller down on the destroying thread and waits until the
// threads it stops are joined, whoever else still holds the controller.
//
// Files, all below the folder of the client's executable: the processor
// "vbg_process/x64/velmora/velmora_processor", its "resources" folder beside
// it, the default background "vbg_process/velmora_bg_home_office_1280x720.bgra"
// (raw 1280x720 BGRA) and the processor's "Log/velmora.log" and
// "Log/velmora_crash.dmp" (in the folder of setLogDir when one is set). An
// executable path that contains "vision" puts "dependencies/" before
// "vbg_process".
#ifndef LIBBACKDROP_VBG_HELPER_H_
#define LIBBACKDROP_VBG_HELPER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "libbackdrop/downsampling.h"
#include "libbackdrop/upsampling.h"
#include "platform/clock.h"
#include "velmora/control/velmora_controller.h"
#include "velmora/process/controller_options.h"

namespace backdrop {

using Image = velmora::control::Image;
using velmora::ControllerOptions;
using velmora::control::VelmoraController;

// Width and height of the only background the processor takes.
inline constexpr int kBackgroundWidth = 1280;
inline constexpr int kBackgroundHeight = 720;
inline constexpr std::uint64_t kBackgroundBytes = 1280ull * 720ull * 4ull;
// A frame never holds more than one image slot of the rings.
inline constexpr std::uint64_t kMaxFrameBytes = 8294400;
// The longest wait for the composite of one frame.
inline constexpr std::chrono::milliseconds kCompositeWait{45};
// How long start waits for the processor to report running after the
// handshake wait.
inline constexpr std::chrono::milliseconds kRunningWait{10000};
// The start-up frame: once the settings are applied, start sends a grey
// frame of the common camera size until its composite comes back, so that
// the processor's one-time work for the effect (building the renderer's
// programs and views, the model's first run, the first uploads) is done
// before the client's first frame, whose composite would otherwise come back
// many frames late. Its frames carry kWarmUpTimestamp (a client's frames
// carry 0), and their composites are never handed to the client. A processor
// that sends none within kWarmUpWait leaves the start to go on without it.
inline constexpr int kWarmUpWidth = 1280;
inline constexpr int kWarmUpHeight = 720;
inline constexpr std::uint64_t kWarmUpTimestamp = 1;
inline constexpr std::chrono::milliseconds kWarmUpWait{5000};

// The byte count of a client I420 frame, width x height x 3 / 2; empty unless
// width and height are positive and even and the frame fits a ring slot.
std::optional<std::uint32_t> i420_frame_bytes(std::int64_t width, std::int64_t height);

// The helper's modes (setBlurStrength): 0 to kModeBlurStrongest blur the
// background with the mode as the strength; kModeOff turns the effect off;
// kModeBackgroundImage replaces the background with the image file.
inline constexpr int kModeBlurStrongest = 4;
inline constexpr int kModeOff = 6;
inline constexpr int kModeBackgroundImage = 7;

// The helper's mode for a client mode: 0 off (6), 1 to 5 blur 0 to 4, 11
// the background image (7), any other value blur 4.
int mode_for_client(int mode);

// The controller's options for a client executable at `exe_path` (empty when
// it could not be read) with the processor's log folder `log_dir` (empty: the
// executable's "Log" folder). A path of 1024 characters or more, or none,
// takes the fixed installation folders: "/opt/parlune" and the log folder
// "$HOME/.parlune/Log" (the runtime folder's "Log" without a home).
ControllerOptions options_for_executable(const std::string& exe_path, const std::string& log_dir);
std::string default_background_for_executable(const std::string& exe_path);

// The fixed folders used when the executable's path cannot be taken. The
// log folder is $HOME/.parlune/Log; without HOME, Log in the runtime folder,
// or, when that cannot be used either, in a private folder made once for
// the process below $TMPDIR or /tmp.
std::string fixed_install_folder();
std::string fixed_log_folder();

// Shared between the helper and the controller's composite callback, which
// holds it weakly: the callback never holds the helper, so the helper's last
// reference is never dropped on the controller's own reader thread.
struct CompositeSignal {
  std::mutex mutex;
  std::condition_variable cond;
  std::uint64_t count = 0;  // stream-0 composites announced; guarded by mutex
};

class VelmoraVbgHelper : public std::enable_shared_from_this<VelmoraVbgHelper> {
 public:
  // Reads the client's executable path ("" when it cannot be read).
  using ExecutablePathSource = std::function<std::string()>;
  using ControllerFactory = std::function<std::shared_ptr<VelmoraController>(ControllerOptions)>;

  // Every wait and time read of the helper goes through `clock`, which
  // outlives it.
  explicit VelmoraVbgHelper(platform::Clock& clock = platform::Clock::real());
  ~VelmoraVbgHelper();
  VelmoraVbgHelper(const VelmoraVbgHelper&) = delete;
  VelmoraVbgHelper& operator=(const VelmoraVbgHelper&) = delete;

  // Lifecycle.
  ControllerOptions getParams();
  std::string getDefaultBackgroundPath();
  std::error_code init();
  // init, configure_settings, then the start-up frame (see kWarmUpWait).
  std::error_code start();
  std::error_code setLogDir(std::string path);
  std::error_code uninit();

  // Effect settings. Modes: 0-4 blur strength, 6 off, 7 background image.
  std::error_code setBlurStrength(int mode);
  void clear_cache_result();
  std::error_code setBackgroundPath(std::string path);
  // Takes the buffer; it must hold height x width x 4 bytes.
  std::error_code setBackgroundImage_bgra(std::unique_ptr<unsigned char[]> data, int height, int width);
  std::error_code configure_settings();

  // Frames. processVbgI420 replaces the frame in `data` by its composite on
  // success and leaves it untouched on every failure.
  std::error_code processVbgI420(unsigned char* data, int height, int width);
  std::shared_ptr<Image> convert_i420_to_velmora_image(unsigned char* data, int height, int width);
  bool convert_velmora_image_to_i420(const Image* image, unsigned char* dst, int width, int height,
                                     std::uint32_t size);

  // Read-outs for tests.
  int blur_strength() const { return m_blurStrength; }
  int drop_cache_count() const { return m_dropCacheCnt.load(); }
  bool started() const { return m_started.load(); }
  std::shared_ptr<Image> background_image() const { return m_bgImage_sptr; }
  std::shared_ptr<VelmoraController> controller() const { return m_velmoraController_sptr; }

  // Test seams, process-wide; an empty function restores the real one
  // (/proc/self/exe, VelmoraController::create).
  static void set_executable_path_source(ExecutablePathSource source);
  static void set_controller_factory(ControllerFactory factory);
  // The longest wait for a frame's composite (kCompositeWait unless a test
  // that is about the pixels, not the pace, waits longer). Before start.
  void set_composite_wait_for_testing(std::chrono::milliseconds wait) { m_compositeWait = wait; }
  // The bound of the start-up frame's wait (kWarmUpWait); 0 sends none.
  // Before start.
  void set_warm_up_wait_for_testing(std::chrono::milliseconds wait) { m_warmUpWait = wait; }

 private:
  // Sends the start-up frame until its composite is stored or the bound
  // passes; failures are logged, never returned.
  void warm_up();
  // Stream-0 composites announced so far.
  std::uint64_t announced_composites();
  // Waits until a composite after the first `announced` ones is announced,
  // at most m_compositeWait; true when one was.
  bool wait_for_composite(std::uint64_t announced);

  std::shared_ptr<VelmoraController> m_velmoraController_sptr;
  std::shared_ptr<Image> m_bgImage_sptr;
  std::string m_bgImagePath;
  std::shared_ptr<CompositeSignal> m_composite;  // the composite wait's mutex and condition
  std::shared_ptr<trv::CDownsampling> m_downsampling_sptr;
  std::shared_ptr<trv::CUpsampling> m_upsampling_sptr;
  int m_blurStrength = kModeBlurStrongest;
  std::atomic<int> m_dropCacheCnt{0};
  std::string m_logDir;
  std::atomic<bool> m_started{false};
  std::chrono::milliseconds m_compositeWait = kCompositeWait;
  std::chrono::milliseconds m_warmUpWait = kWarmUpWait;
  platform::Clock& m_clock;
};

}  // namespace backdrop

#endif  // LIBBACKDROP_VBG_HELPER_H_
