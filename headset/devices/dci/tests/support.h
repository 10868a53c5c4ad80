// Shared pieces of the device-library tests: a capturing log sink behind the
// installed DCILogger, and devices built from simulated interfaces.
#ifndef HEADSET_DEVICES_DCI_TESTS_SUPPORT_H_
#define HEADSET_DEVICES_DCI_TESTS_SUPPORT_H_

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "headset/devices/dci/abl_device.h"
#include "headset/devices/dci/dci_logger.h"
#include "headset/devices/dci/device_enumerator.h"
#include "platform/hid.h"
#include "platform/hid_descriptor.h"
#include "platform/text.h"
#include "testkit/hid_device_simulator/hid_simulator_client.h"
#include "testkit/wait/wait.h"

namespace ulkora::dci::testing {

class CaptureSink : public zoduzozud::ILogger {
 public:
  void Log(int level, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(level, text);
  }
  std::vector<std::pair<int, std::string>> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const auto& l) { return l.second.find(part) != std::string::npos; }));
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

// A test with its own simulator and the DCILogger installed on a capture.
class DciTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallDciLogger(&sink_, true); }
  void TearDown() override { RemoveDciLogger(); }

  // The identity and platform id of a simulated node, as the enumerator reads them.
  std::pair<pplatform_id_t, device_id_t> identify(const std::string& node) {
    std::error_code ec;
    const auto info = platform::hid::node_info(node, ec);
    EXPECT_TRUE(info.has_value()) << ec.message();
    pplatform_id_t pid;
    pid.path = *platform::text::utf8_to_wide(info->node.string());
    pid.device_instance_id = *platform::text::utf8_to_wide(info->hid_device.string());
    pid.main_instance = 1;
    device_id_t id;
    id.vendor_id = info->vendor_id;
    id.product_id = info->product_id;
    id.version = info->version;
    id.manufacturer = *platform::text::utf8_to_wide(info->manufacturer);
    id.product = *platform::text::utf8_to_wide(info->product);
    id.serial = *platform::text::utf8_to_wide(info->serial);
    std::vector<std::uint8_t> d;
    if (platform::hid::read_report_descriptor(node, d, ec)) {
      std::string why;
      if (auto caps = platform::hid::parse_report_descriptor(d.data(), d.size(), why)) {
        for (const auto& u : caps->top_level_usages) id.usages.emplace_back(u.page, u.id);
      }
    }
    return {pid, id};
  }

  template <class T>
  std::shared_ptr<T> make_device(const std::string& node) {
    auto [pid, id] = identify(node);
    return std::make_shared<T>(enumerator_, pid, id);
  }

  subdevice_t subdevice(const std::string& node) {
    auto [pid, id] = identify(node);
    return subdevice_t{pid, id};
  }

  CaptureSink sink_;
  testkit::HidSimulator sim_;
  std::shared_ptr<CDeviceEnumerator> enumerator_ =
      std::dynamic_pointer_cast<CDeviceEnumerator>(create_device_enumerator(false));
};

// A transfer without a time-out, run on a thread of its own. A cancel ends
// only the transfers pending when it comes, and a hang-up shows as one only
// to a transfer that waits, so a test acts on the transfer once blocked() has
// seen its thread wait in the node's poll.
class BlockingCall {
 public:
  explicit BlockingCall(std::function<int()> call)
      : thread_([this, call = std::move(call)] {
          tid_ = testkit::current_thread_id();
          result_ = call();
          done_ = true;
        }) {}
  ~BlockingCall() { join(); }
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  // True once the call waits in poll; false when it ended first or the hang
  // limit passed.
  bool blocked() {
    return testkit::wait_until([&] { return done_ || testkit::blocked_in_syscall(tid_, {SYS_poll, SYS_ppoll}); }) &&
           !done_;
  }
  // Waits for the call to end and returns its result.
  int result() {
    join();
    return result_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  int result_ = -1;
  std::thread thread_;  // last: it starts once the fields above exist
};

inline std::string hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// A 64-byte frame as hex, from its first bytes.
inline std::string frame(std::vector<std::uint8_t> head) {
  head.resize(64, 0);
  return hex(head);
}

}  // namespace ulkora::dci::testing

#endif  // HEADSET_DEVICES_DCI_TESTS_SUPPORT_H_
