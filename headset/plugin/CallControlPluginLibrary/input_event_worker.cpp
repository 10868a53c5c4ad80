/*
 * Runs one headset's blocking read loop on its own thread and hands each parsed event to the task
 * executor. The constructor starts the thread; ReadUntilStopped loops over read, parse and post
 * until stop_ is set, by Stop or by the loop itself when the device is gone. ReceiveInputReport
 * then sets finished_ under pause_mutex_, which is what Stop waits for before it joins.
 */
#include "headset/plugin/CallControlPluginLibrary/input_event_worker.h"

#include <cstdio>
#include <system_error>

#include "headset/devices/dci/dci_exception.h"
#include "headset/devices/dci/device_io.h"
#include "headset/plugin/CallControlPluginLibrary/task_executor.h"

namespace ccpluginlibrary {

CInputEventWorker::CInputEventWorker(const zoduzozud::HeadsetInfo& info,
                                     std::shared_ptr<ulkora::dci::CallControl> call_control,
                                     std::weak_ptr<IInputEventListener> listener, zoduzozud::ILogger* logger,
                                     InputWorkerTiming timing)
    : instance_id_(info.instanceId),
      call_control_(std::move(call_control)),
      listener_(std::move(listener)),
      logger_(logger),
      timing_(timing),
      parser_(std::make_shared<CInputReportParser>(logger)) {
  // Started in the body, not the initialiser list, so that parser_ and all other members exist
  // before the thread touches them.
  read_thread_ = std::thread([this] { ReceiveInputReport(); });
}

CInputEventWorker::~CInputEventWorker() {
  // A worker destroyed without Stop would otherwise terminate the process.
  if (read_thread_.joinable()) Stop();
}

void CInputEventWorker::Log(int level, const std::string& text) {
  if (logger_ != nullptr) logger_->Log(level, text);
}

void CInputEventWorker::PauseAfterErrors() {
  std::unique_lock<std::mutex> lock(pause_mutex_);
  // Stop sets stop_ under this same mutex, so its notify cannot fall between the test of stop_ and
  // the wait; a stop already set skips the pause.
  timing_.clock->wait_for(lock, pause_wake_, timing_.error_pause, [this] { return stop_.load(); });
}

void CInputEventWorker::ReceiveInputReport() {
  ReadUntilStopped();
  std::lock_guard<std::mutex> lock(pause_mutex_);
  finished_ = true;
  pause_wake_.notify_all();
}

void CInputEventWorker::ReadUntilStopped() {
  // Counts failures in a row: with the default of 5, four are retried at once, and the fifth and
  // each later one wait 200 ms.
  int failures = 0;
  while (!stop_.load()) {
    try {
      std::uint8_t report = 0;
      std::int64_t timeout = timing_.read_wait_ms;
      const int rc = call_control_->read_state(report, timeout);
      if (rc == ulkora::dci::kSuccess) {
        failures = 0;
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", report);
        Log(zoduzozud::ILogger::kInformation, "[ReceiveInputReport] Input report decimal: " + std::to_string(report) +
                                                  " hex: " + hex);
        for (const InputEvent& event : parser_->ParseInputReport(report)) {
          // The task captures copies and not `this`, so it may still be queued after the worker is
          // destroyed.
          CTaskExecutor::PostTask([listener = listener_, id = instance_id_, event] {
            if (auto target = listener.lock()) target->OnInputEvent(id, event.first, event.second);
          });
        }
      } else if (rc == ulkora::dci::kTimeout) {
        failures = 0;
      } else if (rc == ulkora::dci::kDeviceRemoved || rc == ulkora::dci::kAborted) {
        // An abort is also how Stop ends a pending read; either way this
        // thread is done.
        Log(zoduzozud::ILogger::kInformation,
            "[ReceiveInputReport]Device I/O Aborted or Removed. Closing read thread.");
        stop_ = true;
      } else {
        Log(zoduzozud::ILogger::kInformation, "[ReceiveInputReport]failed (Dci error code " + std::to_string(rc) + ")");
        if (++failures >= timing_.errors_before_pause) PauseAfterErrors();
      }
    } catch (const ulkora::dci::dci_exception& e) {
      Log(zoduzozud::ILogger::kError, std::string("[ReceiveInputReport]Exception in input worker thread") + e.what());
      if (++failures >= timing_.errors_before_pause) PauseAfterErrors();
    }
  }
}

void CInputEventWorker::Stop() {
  if (std::this_thread::get_id() == read_thread_.get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  {
    // stop_ is atomic, yet it is set under the mutex so that PauseAfterErrors cannot miss the
    // wake-up.
    std::lock_guard<std::mutex> lock(pause_mutex_);
    stop_ = true;
  }
  pause_wake_.notify_all();
  // A cancel ends only a read that is pending at that moment; one that comes
  // just before the thread starts its next read is lost, and that read would
  // wait for ever. Cancel again until the thread is out.
  for (;;) {
    call_control_->cancel();
    // Taken after the cancel and released on each round, because the read thread needs this mutex
    // to set finished_.
    std::unique_lock<std::mutex> lock(pause_mutex_);
    if (timing_.clock->wait_for(lock, pause_wake_, timing_.cancel_retry, [this] { return finished_; })) break;
  }
  if (read_thread_.joinable()) read_thread_.join();
  // Only after the join, since the read thread uses the parser without a lock.
  parser_.reset();
}

}  // namespace ccpluginlibrary
