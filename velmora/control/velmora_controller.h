// VelmoraController: the client-side object through which a host drives one
// effects processor child: lifecycle, frames, results and callbacks. Its
// settings face is velmora::settings::VelmoraSettings (get_settings).
//
// Obtain one only from VelmoraController::create; the object is always owned
// by shared pointers, and everything it hands to other threads holds it only
// weakly. Such a thread holds it for the moment of a call, so the last
// reference may go there: the destruction (which stops the child) then runs
// on the reaper (common/task_runner/reaper.h). A host that needs the child
// stopped at a known point calls shutdown first.
//
// Thread rules: the host serialises its calls on one controller; a callback
// may be replaced at any time (the next result sees the new one). Callbacks run on the controller's ring reader threads
// (composites, masks, gestures, be-right-back flags, info texts) or on a
// process-manager thread (crash reports); a callback must not call shutdown
// or destroy the controller's last reference.
#ifndef VELMORA_CONTROL_VELMORA_CONTROLLER_H_
#define VELMORA_CONTROL_VELMORA_CONTROLLER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "velmora/process/controller_options.h"
#include "velmora_comms/controller/velmora_packet.h"

namespace velmora::settings {
class VelmoraSettings;
}

namespace velmora::control {

using Image = comms::media::BaseImage<unsigned char>;

// The answer to a request for a composite or a mask. The caller owns it; a
// held result keeps its image, and with it the image's ring slot, alive
// until the result is destroyed.
template <typename T>
class Result {
 public:
  // The held image, null when there is none. Not owned by the caller.
  virtual T* get() = 0;
  virtual std::error_code error() = 0;
  virtual ~Result() = default;
};

class VelmoraController {
 public:
  virtual ~VelmoraController() = default;
  virtual std::error_code init() = 0;
  virtual std::error_code start(bool manual_start) = 0;
  virtual std::error_code wait_until_ready(std::int64_t timeout_ms) = 0;
  virtual std::error_code shutdown() = 0;
  virtual std::error_code exchange_info(std::string text) = 0;
  virtual std::error_code process_image(std::shared_ptr<Image> image) = 0;
  virtual std::unique_ptr<Result<Image>> get_mask_result() = 0;
  virtual std::unique_ptr<Result<Image>> get_composite_result(std::uint16_t stream_id) = 0;
  virtual std::error_code set_info_callback(std::function<void(std::string)> callback) = 0;
  virtual std::error_code set_gesture_callback(std::function<void(std::string)> callback) = 0;
  virtual std::error_code set_brb_callback(std::function<void(bool)> callback) = 0;
  // (log path, crash path), both UTF-8.
  virtual std::error_code set_crash_callback(std::function<void(std::string, std::string)> callback) = 0;
  virtual std::error_code set_composite_callback(std::function<void(std::uint16_t)> callback,
                                                 std::uint16_t stream_id) = 0;
  // Shares ownership of the whole controller.
  virtual std::shared_ptr<settings::VelmoraSettings> get_settings() = 0;
  virtual bool is_running() = 0;

  // Warns about a log size above 1024, fills empty topics with fresh
  // 12-character ids (the caller's record is not changed) and builds the
  // controller. Refuses nothing.
  static std::shared_ptr<VelmoraController> create(ControllerOptions options);
};

// `n` lower-case hexadecimal characters from a fresh random UUID text without
// its dashes: at most 32, none for n <= 0.
std::string generate_unique_id(std::int32_t n);

// A random (version 4) UUID text in lower case, 36 characters. Each thread
// draws from an engine of its own, seeded once from the random device.
std::string generate_uuid_v4();

}  // namespace velmora::control

#endif  // VELMORA_CONTROL_VELMORA_CONTROLLER_H_
