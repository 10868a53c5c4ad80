#include "velmora/process/directory_watcher.h"

#include <system_error>
#include <vector>

#include "platform/directory_watch.h"
#include "platform/text.h"
#include "velmora_comms/controller/comms_log.h"

namespace velmora {

DirectoryWatcher::DirectoryWatcher() = default;

DirectoryWatcher::~DirectoryWatcher() {
  stop();
  watch_.reset();
}

bool DirectoryWatcher::start(const std::wstring& directory, Handler handler) {
  if (directory.empty() || !handler || thread_.joinable()) return false;
  watch_.reset();
  // The queue, its wake-up and the watch itself exist before the thread, so
  // a change right after start is seen and a stop that comes at once still
  // reaches the loop.
  std::error_code ec;
  watch_ = platform::DirectoryWatch::create(ec);
  if (!watch_) {
    comms::comms_log("Failed to create completion port: ", ec.value());
    return false;
  }
  directory_ = directory;
  handler_ = std::move(handler);
  const auto folder = platform::text::wide_to_utf8(directory_);
  bool watching = folder && watch_->watch(*folder, ec);
  if (!watching) {
    // Only logged: the caller has a watcher whose thread ends at once.
    comms::comms_log("Failed to open directory: ",
                     folder ? ec.value() : static_cast<int>(std::errc::illegal_byte_sequence));
  }
  running_ = true;
  loop_ended_ = false;
  thread_ = std::thread(&DirectoryWatcher::watch_loop, this, watching);
  return true;
}

void DirectoryWatcher::stop() {
  if (!thread_.joinable()) return;
  if (on_watcher_thread()) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  running_ = false;
  watch_->wake();
  thread_.join();
  thread_ = std::thread();
}

void DirectoryWatcher::watch_loop(bool watching) {
  struct EndMark {
    std::atomic<bool>& ended;
    ~EndMark() { ended = true; }
  } end_mark{loop_ended_};
  if (!watching) return;
  std::error_code ec;
  std::vector<platform::DirectoryWatch::Change> changes;
  for (;;) {
    if (!running_) {
      comms::comms_log("Detected directory monitor closure");
      break;
    }
    const auto result = watch_->wait(changes, ec);
    if (result == platform::DirectoryWatch::WaitResult::kWoken) continue;
    if (result == platform::DirectoryWatch::WaitResult::kOverflow) {
      // The kernel dropped changes; nothing valid to walk.
      comms::comms_log("Directory change notifications overflowed; some changes were lost");
      continue;
    }
    if (result == platform::DirectoryWatch::WaitResult::kGone) {
      comms::comms_log("Watched directory was removed; directory monitoring ended");
      break;
    }
    if (result == platform::DirectoryWatch::WaitResult::kError) {
      comms::comms_log("Failed to complete directory change monitoring: ", ec.value());
      break;
    }
    for (const auto& change : changes) {
      auto name = platform::text::utf8_to_wide(change.name);
      if (!name) continue;  // not UTF-8: no wide name to report
      handler_(*name, static_cast<std::uint32_t>(change.action));
    }
  }
}

}  // namespace velmora
