// Owners of the communicators under test: they record what the receive
// handlers and the control protocol hand them.
#ifndef VELMORA_COMMS_COMMS_TESTS_TEST_OWNERS_H_
#define VELMORA_COMMS_COMMS_TESTS_TEST_OWNERS_H_

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "velmora_comms/comms/velmora_communicator.h"

namespace velmora::testing {

// Image operations arrive on ring reader threads and the others on the control thread, while the
// test reads from its own; hence the mutex around the vectors and the atomic counters.
class ControllerOwner final : public comms::IIPCManagerCallback {
 public:
  using Communicator = comms::VelmoraCommunicator<ControllerOwner, comms::kControllerSide>;

  // The target is set before any start, because on_ipc_control skips the callbacks while it is
  // null.
  ControllerOwner() : communicator(this, 1) { communicator.ipc_manager().set_callback_target(this); }

  // The stored copy shares the image's data, so its ring slot stays taken until clear_images and
  // every other holder let go.
  void on_composite(const comms::Image& image) { push(composites, image); }
  void on_mask(const comms::Image& image) { push(masks, image); }
  void on_info(const std::string& text) { push(infos, text); }
  void on_gesture(const std::string& text) { push(gestures, text); }
  void on_brb(bool flag) { push(brbs, flag); }

  void on_handshake_received() override { ++handshakes; }
  // Runs before the confirmation is sent, so a peer that sees the confirmation can rely on this
  // count.
  void on_heartbeat_received() override { ++heartbeats; }
  void on_heartbeat_confirmed() override { ++confirmations; }
  // Runs after the confirmation is sent, so the peer may be STOPPED before this count rises.
  void on_shutdown_command_received() override { ++shutdowns; }

  template <typename T>
  std::vector<T> snapshot(const std::vector<T>& items) {
    // Pass a member vector: the copy is made under the lock. Copied images hold their slots as
    // well.
    std::lock_guard lock(mutex);
    return items;
  }
  template <typename T>
  std::size_t size_of(const std::vector<T>& items) {
    std::lock_guard lock(mutex);
    return items.size();
  }
  void clear_images() {
    std::lock_guard lock(mutex);
    composites.clear();
    masks.clear();
  }

  std::mutex mutex;
  std::vector<comms::Image> composites;
  std::vector<comms::Image> masks;
  std::vector<std::string> infos;
  std::vector<std::string> gestures;
  std::vector<bool> brbs;
  std::atomic<int> handshakes{0};
  std::atomic<int> heartbeats{0};
  std::atomic<int> confirmations{0};
  std::atomic<int> shutdowns{0};
  // Declared last, so it is destroyed first: its destructor stops the threads while the mutex and
  // vectors they use still exist.
  Communicator communicator;

 private:
  template <typename T>
  void push(std::vector<T>& items, const T& item) {
    std::lock_guard lock(mutex);
    items.push_back(item);
  }
};

class ProcessorOwner final : public comms::IIPCManagerCallback {
 public:
  using Communicator = comms::VelmoraCommunicator<ProcessorOwner, comms::kProcessorSide>;

  // Passive 0 makes start() send the handshake. No callback target is set here, so the counters
  // stay at zero until a test sets one; heartbeats are confirmed regardless.
  ProcessorOwner() : communicator(this, 0) {}

  // Frames and backgrounds share the "frame" ring and are told apart by packet type; images kept
  // in either vector count in frame_slots_in_use.
  void on_frame(const comms::Image& image) { push(frames, image); }
  void on_background_image(const comms::Image& image) { push(backgrounds, image); }
  void on_control(const std::string& text) { push(controls, text); }
  void on_info(const std::string& text) { push(infos, text); }

  void on_heartbeat_received() override { ++heartbeats; }
  void on_heartbeat_confirmed() override { ++confirmations; }
  void on_shutdown_command_received() override { ++shutdowns; }

  template <typename T>
  std::size_t size_of(const std::vector<T>& items) {
    std::lock_guard lock(mutex);
    return items.size();
  }
  template <typename T>
  std::vector<T> snapshot(const std::vector<T>& items) {
    std::lock_guard lock(mutex);
    return items;
  }
  void clear_images() {
    std::lock_guard lock(mutex);
    frames.clear();
    backgrounds.clear();
  }

  std::mutex mutex;
  std::vector<comms::Image> frames;
  std::vector<comms::Image> backgrounds;
  std::vector<std::string> controls;
  std::vector<std::string> infos;
  std::atomic<int> heartbeats{0};
  std::atomic<int> confirmations{0};
  std::atomic<int> shutdowns{0};
  // Last here too, so that its threads end before the members they write to.
  Communicator communicator;

 private:
  template <typename T>
  void push(std::vector<T>& items, const T& item) {
    std::lock_guard lock(mutex);
    items.push_back(item);
  }
};

}  // namespace velmora::testing

#endif  // VELMORA_COMMS_COMMS_TESTS_TEST_OWNERS_H_
