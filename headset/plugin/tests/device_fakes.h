// Stand-ins for the library's device side: a machine-wide lock that the test
// grants, a call-control channel fed and read by the test, a busylight
// interface that records every state set through it, and a device object
// with a fixed identity.
#ifndef HEADSET_PLUGIN_TESTS_DEVICE_FAKES_H_
#define HEADSET_PLUGIN_TESTS_DEVICE_FAKES_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "headset/devices/dci/abl_device.h"
#include "headset/devices/dci/call_control.h"
#include "headset/devices/dci/dci_exception.h"
#include "headset/devices/dci/device.h"
#include "headset/devices/dci/device_io.h"
#include "headset/plugin/CallControlPluginLibrary/global_ipc_lock.h"
#include "headset/devices/dci/ilogger.h"
#include "headset/plugin/CallControlPluginLibrary/task_executor.h"

namespace plugin_test {

// How long a test waits for a worker before it calls it hung; no test waits
// on speed, so only a fault reaches it.
inline constexpr auto kHang = std::chrono::seconds(30);

// Runs `fn` on `executor`'s worker and waits until it has run; false when it
// has not within `limit` (the task keeps its own state, so a late run is safe).
inline bool RunOnExecutor(ccpluginlibrary::ITaskExecutor& executor, std::function<void()> fn,
                          std::chrono::seconds limit = std::chrono::seconds(30)) {
  // Held by shared_ptr from both the waiter and the task, so whichever finishes last frees it.
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<Done>();
  // `fn` runs before the lock is taken, so a slow one does not block the waiter from timing out. A
  // null `fn` is allowed and makes the call a plain barrier. Calling this from the worker itself
  // would wait out the whole limit, since the queued task needs that same worker.
  executor.AddTask([state, fn = std::move(fn)] {
    if (fn) fn();
    // Setting the flag under the mutex means the wake-up cannot fall between the waiter's check of
    // `done` and its sleep.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  // The predicate covers a task that finished before the wait began as well as spurious wake-ups.
  return state->cv.wait_for(lock, limit, [&] { return state->done; });
}

// A logger the library's threads may write to while the test reads it.
class SafeLogger : public zoduzozud::ILogger {
 public:
  void Log(int level, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(level, text);
  }
  // Returns a copy made under the lock, so a test can index it while other threads go on logging.
  std::vector<std::pair<int, std::string>> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // Compares the whole text; each match adds 1 because the bool converts to int.
    for (const auto& l : lines_) n += l.second == text;
    return n;
  }
  int CountPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // Looks at position 0 only, so the prefix "Started" counts "Started Device tracking" but not a
    // line that has the word further on.
    for (const auto& l : lines_) n += l.second.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

using ulkora::dci::CallControl;

// Asking for the lock never obtains it here: AcquireLock counts the request and reports `held`,
// and it is Grant that makes the lock arrive. The flags and counters are atomic because the test
// reads them while other threads work with the lock; the callback is guarded by `mutex`.
class FakeLock : public ccpluginlibrary::IGlobalIPCLock {
 public:
  // Returns false until Grant has run, so a caller has to go on from the `acquired` callback
  // rather than from this result.
  bool AcquireLock() override {
    ++acquires;
    return held;
  }
  void ReleaseLock() override {
    // With keep_held set the lock stays held after a release. `held` is updated before the count
    // goes up, so a test that sees the new count also sees the new state.
    held = keep_held.load();
    ++releases;
  }
  bool IsLockAcquired() override { return held; }
  bool IsLockedByOther() override { return other; }
  // The lock arrives: as the real lock, the callback is posted.
  void Grant() {
    std::function<void()> cb;
    {
      // The state changes before the callback is posted, so the callback finds the lock held. The
      // callback is copied under the mutex and posted after it is released, which keeps this mutex
      // out of whatever the executor locks.
      std::lock_guard<std::mutex> lock(mutex);
      held = true;
      other = false;
      cb = acquired;
    }
    ccpluginlibrary::CTaskExecutor::PostTask(cb);
  }
  std::mutex mutex;  // guards `acquired`
  std::atomic<bool> held{false};
  std::atomic<bool> other{false};
  std::atomic<bool> keep_held{false};  // a release leaves it held: every write reaches the device
  std::atomic<int> acquires{0};
  std::atomic<int> releases{0};
  std::function<void()> acquired;
};

// Bytes given to Input come out of read_state in the same order, and bytes passed to write_state
// are collected for Written. One mutex covers both directions, and waiting readers release it
// while they sleep.
class FakeChannel : public CallControl {
 public:
  int write_state(std::uint8_t& state, std::int64_t&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Throws before recording, so a write that throws leaves no trace in `written`. A write that
    // fails through a nonzero write_result is still recorded.
    if (throw_on_write) throw ulkora::dci::dci_exception(1003, L"gone");
    written.push_back(state);
    return write_result;
  }
  int read_state(std::uint8_t& state, std::int64_t& timeout) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // A timeout of 0 waits up to 60,000 ms, twice kHang, so a reader left behind still returns in
    // the end. Other values are taken as milliseconds: 250 waits at most a quarter of a second.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout == 0 ? 60'000 : timeout),
                      [&] { return !input_.empty() || cancelled_; })) {
      return ulkora::dci::kTimeout;
    }
    // Checked before the input, so a cancelled read leaves queued bytes for the next one. The flag
    // is consumed here: one cancel ends one read, and a cancel that comes while nobody reads ends
    // the next read at once.
    if (cancelled_) {
      cancelled_ = false;
      return ulkora::dci::kAborted;
    }
    state = input_.front();
    input_.pop_front();
    return 0;
  }
  int cancel() override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    cv_.notify_all();
    return 0;
  }
  void Input(std::uint8_t b) {
    std::lock_guard<std::mutex> lock(mutex_);
    input_.push_back(b);
    cv_.notify_all();
  }
  std::vector<std::uint8_t> Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written;
  }
  // This and throw_on_write are read under the lock but assigned without it, so set them before
  // another thread starts writing.
  int write_result = 0;
  bool throw_on_write = false;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::uint8_t> input_;
  bool cancelled_ = false;
  std::vector<std::uint8_t> written;
};

class RecordingBusylight : public ulkora::dci::Busylight {
 public:
  int set_state(const ulkora::dci::BusylightState& state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A throwing call records no state, while one that returns a nonzero `result` does.
    if (throws) throw ulkora::dci::dci_exception(1006, L"no busylight interface");
    states_.push_back(state);
    return result;
  }
  std::vector<ulkora::dci::BusylightState> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  int result = 0;
  bool throws = false;

 private:
  std::mutex mutex_;
  std::vector<ulkora::dci::BusylightState> states_;
};

// Identity and capability queries have fixed answers, and the public fields cover what tests vary:
// the USB flag, the type code, the id, and what the two create calls hand out or throw.
class FakeDevice : public ulkora::dci::Device {
 public:
  int state_error() const override { return 0; }
  std::uint32_t state() const override { return 0; }
  // Follows `usb`, as is_usb_device and is_not_usb_device do, so the three answers agree whichever
  // way a test sets the flag.
  std::uint32_t kind() const override { return usb ? 1 : 4; }
  int type_code() const override { return type; }
  // The same vendor and product numbers are also written in `id` and `id_`. Nothing links them, so
  // changing one means changing the others.
  std::uint16_t vendor_id() const override { return 0x0B0E; }
  std::uint16_t product_id() const override { return 0x2456; }
  std::uint16_t version() const override { return 0x0123; }
  const usb_id_t& usb_id() const override { return id_; }
  const usb_id_t& recovery_id() const override { return id_; }
  const std::vector<ulkora::dci::usage_t>& usages() const override { return usages_; }
  const std::wstring& manufacturer() const override { return maker_; }
  const std::wstring& product_name() const override { return name_; }
  const std::wstring& serial() const override { return serial_; }
  std::wstring unique_id() const override { return id; }
  std::vector<ulkora::dci::device_id_t> device_ids() const override { return {}; }
  bool supports_nested_enumeration() const override { return false; }
  std::shared_ptr<Device> parent() const override { return nullptr; }
  bool is_not_usb_device() const override { return !usb; }
  bool is_headset() const override { return true; }
  bool is_usb_device() const override { return usb; }
  bool kind_is_2_or_3() const override { return false; }
  bool has_usages() const override { return false; }
  int type_value() const override { return 0; }
  bool type_value_not_0_or_1() const override { return false; }
  bool has_details() const override { return false; }
  std::shared_ptr<void> details() const override { return nullptr; }
  bool speaks_hid() const override { return true; }
  std::unique_ptr<ulkora::dci::DeviceIO> create_io_interface() override { return nullptr; }
  bool has_firmware_update() const override { return false; }
  std::shared_ptr<void> firmware() const override { return nullptr; }
  bool is_generic_device() const override { return false; }
  std::unique_ptr<CallControl> create_call_control() override {
    if (throw_on_call_control) throw ulkora::dci::dci_exception(1006, L"no call control");
    // The factory runs on each call and the caller owns the result. Without a factory the caller
    // gets null, which is a different failure from the exception above.
    return make_call_control ? make_call_control() : nullptr;
  }
  std::shared_ptr<ulkora::dci::Busylight> create_busylight() override {
    if (throw_on_busylight) throw ulkora::dci::dci_exception(1003, L"device gone");
    // Hands out the same object on each call, so the states set by several users collect in the
    // one the test holds. Null unless a test sets it.
    return busylight;
  }
  void sync() override {}
  void invalidate_io_interfaces() override {}
  bool is_reboot_requested() const override { return false; }
  bool has_subdevice(const ulkora::dci::device_id_t&, const ulkora::dci::pplatform_id_t&) const override {
    return false;
  }
  bool check_for_returned_device(const ulkora::dci::device_id_t&) override { return false; }
  bool matches_recovery_id(const ulkora::dci::device_id_t&) const override { return false; }
  void device_returned(const ulkora::dci::device_id_t&) override {}
  void nested_enumeration() override {}

  bool usb = true;
  bool throw_on_call_control = false;
  std::function<std::unique_ptr<CallControl>()> make_call_control;
  int type = 0;
  bool throw_on_busylight = false;
  std::wstring id = L"USB\\VID_0B0E&PID_2456\\A1";
  std::shared_ptr<ulkora::dci::Busylight> busylight;

 private:
  usb_id_t id_{0x0B0E, 0x2456, 0x0123};
  std::vector<ulkora::dci::usage_t> usages_;
  std::wstring maker_ = L"Maker";
  // The last character is not ASCII: U+00E9 takes two bytes in UTF-8, C3 A9, so code that merely
  // cuts each wide character to one byte gives a different name.
  std::wstring name_ = L"Headset \u00e9";
  std::wstring serial_ = L"SN-1";
};

}  // namespace plugin_test

#endif  // HEADSET_PLUGIN_TESTS_DEVICE_FAKES_H_
