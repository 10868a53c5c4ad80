/*
 * Shows a colour, flash and ring state on USB busylights, writing to them only while a lock is
 * held. WriteABLState builds the state and either writes it or, without the lock, parks it in
 * shadow_output_ for ABLLockAcquired to write later. The first device added requests the lock and
 * the removal of the last one releases it. Objects must come from Create, because it sets lock_,
 * which the other methods use unchecked.
 */
#include "headset/plugin/CallControlPluginLibrary/abl_controller.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace ccpluginlibrary {

namespace {

struct Colour {
  const char* name;
  std::uint8_t red, green, blue;
};

// Names are matched exactly, including case.
constexpr Colour kColours[] = {
    {"Red", 0xFF, 0x00, 0x00},
    {"Green", 0x00, 0x80, 0x00},
    {"Yellow", 0xFF, 0xFF, 0x00},
    {"Blue", 0x00, 0x00, 0xFF},
};

}  // namespace

std::shared_ptr<CABLController> CABLController::Create(zoduzozud::ILogger* logger, LockFactory make_lock) {
  std::shared_ptr<CABLController> controller(new CABLController(logger));
  std::weak_ptr<CABLController> weak = controller;
  // The controller owns the lock, so a strong pointer in a callback the lock keeps would form a
  // cycle and neither would be destroyed. Once the controller is gone the callback does nothing.
  auto acquired = [weak] {
    if (auto self = weak.lock()) self->ABLLockAcquired();
  };
  if (make_lock) {
    controller->lock_ = make_lock(kLockIdentity, acquired);
  } else {
    controller->lock_ = std::make_shared<CGlobalIPCLock>(kLockIdentity, logger, acquired);
  }
  return controller;
}

CABLController::CABLController(zoduzozud::ILogger* logger) : logger_(logger) {}

CABLController::~CABLController() = default;

void CABLController::Log(int level, const std::string& text) {
  if (logger_ != nullptr) logger_->Log(level, text);
}

// For "Red" with flash but no ring, light_mode goes from 1 to 4, the colour is FF 00 00, volume_id
// is 0 and second_ringtone_flag is 1. A false result can mean the state was only parked.
bool CABLController::WriteABLState(const std::string& colour, bool flash, bool ring) {
  Log(zoduzozud::ILogger::kInformation, "Write ABL state to all " + std::to_string(busylights_.size()) +
                                            " devices with color ( " + colour + " )");
  current_state_.light_mode = 1;
  if (colour.empty()) {
    current_state_.light_mode = 0;
  } else {
    for (const Colour& c : kColours) {
      if (colour == c.name) {
        current_state_.red = c.red;
        current_state_.green = c.green;
        current_state_.blue = c.blue;
        break;
      }
    }
  }
  current_state_.volume_id = ring ? 3 : 0;
  current_state_.second_ringtone_flag = ring ? 0 : 1;
  if (flash) current_state_.light_mode = 4;
  current_state_.first_ringtone_flag = 0;
  current_state_.ringtone_id = 1;
  if (!lock_->IsLockAcquired()) {
    Log(zoduzozud::ILogger::kDebug, "ABL device lock is not acquired so writing to m_eShadowOutput");
    // Only the latest state is kept; a newer one replaces it.
    shadow_output_ = current_state_;
    return false;
  }
  // A direct write makes a parked state outdated, and keeping it would bring the old state back at
  // the next acquisition.
  shadow_output_.reset();
  Log(zoduzozud::ILogger::kInformation, "Write the current state to ABL devices");
  return SetDeviceState();
}

bool CABLController::SetDeviceState() {
  bool result = false;
  std::thread writer([this, &result] {
    Log(zoduzozud::ILogger::kInformation, "[SetDeviceState]Updating device state");
    for (const auto& device : busylights_) {
      // Stays -1 when the write throws, so an exception counts as a failure.
      int code = -1;
      // Nothing may leave this thread: a device that went away or lost its
      // interface counts as a failed write.
      try {
        std::shared_ptr<ulkora::dci::Busylight> busylight = device->create_busylight();
        code = busylight ? busylight->set_state(current_state_) : ulkora::dci::kInterfaceMissing;
      } catch (const std::exception& e) {
        Log(zoduzozud::ILogger::kError, std::string("[SetDeviceState]Busylight state update failed: ") + e.what());
      } catch (...) {
        Log(zoduzozud::ILogger::kError, "[SetDeviceState]Busylight state update failed");
      }
      result = code == 0;
      Log(zoduzozud::ILogger::kInformation, "[SetDeviceState]Busylight state was updated with code " +
                                                std::to_string(code));
    }
  });
  // The thread uses `this` and the local result by reference, so it must end before this function
  // returns.
  writer.join();
  return result;
}

void CABLController::ABLLockAcquired() {
  Log(zoduzozud::ILogger::kInformation, "ABL device lock is acquired");
  if (shadow_output_) {
    Log(zoduzozud::ILogger::kInformation, "Write ShadowOutput to device");
    current_state_ = *shadow_output_;
    SetDeviceState();
  }
}

void CABLController::OnDeviceAdded(const std::shared_ptr<ulkora::dci::Device>& device) {
  Log(zoduzozud::ILogger::kInformation, "Add ABL device to list");
  if (!device || !device->is_usb_device()) {
    Log(zoduzozud::ILogger::kInformation, "Detected device is not a usb ABL device so ignoring");
    return;
  }
  // Listed before the lock is requested, so a write triggered by the acquisition already reaches
  // this device.
  busylights_.push_back(device);
  if (!lock_->IsLockAcquired()) {
    Log(zoduzozud::ILogger::kDebug, "Try to acquire the ABL device lock");
    lock_->AcquireLock();
  }
  // Checked again because the request may have succeeded at once; otherwise ABLLockAcquired can
  // write later.
  if (lock_->IsLockAcquired()) SetDeviceState();
}

void CABLController::OnDeviceRemoved(const std::shared_ptr<ulkora::dci::Device>& device) {
  Log(zoduzozud::ILogger::kInformation, "Remove ABL device from list");
  std::erase(busylights_, device);
  if (busylights_.empty()) {
    Log(zoduzozud::ILogger::kDebug, "Release the ABL device lock since no ABL device is connected");
    lock_->ReleaseLock();
  }
}

void CABLController::ResetABLController() {
  Log(zoduzozud::ILogger::kInformation, "[CABLController] ResetABLController Start");
  // Must come before the release: without the lock the off state would be parked and not written.
  WriteABLState("", false, false);
  lock_->ReleaseLock();
  Log(zoduzozud::ILogger::kInformation, "[CABLController] ResetABLController End");
}

}  // namespace ccpluginlibrary
