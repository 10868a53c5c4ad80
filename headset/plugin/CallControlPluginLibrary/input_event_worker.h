// One headset's read thread: reads call-control input bytes, parses them and
// posts every event to the process-wide task executor as a call of the
// listener's OnInputEvent. The listener is never called on the read thread,
// and a listener that is gone by the time its task runs is skipped.
//
// Reads wait without a limit, so an idle headset costs no wake-ups and no
// log lines. Stop may come at any moment, also between the stop-flag test
// and the start of the next read, where a cancel finds no pending read: Stop
// therefore cancels again every `cancel_retry` until the thread has ended.
//
// The read thread is a thread of its own, not a task runner: it sits in one
// blocking read of the device for as long as the headset is idle.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_INPUT_EVENT_WORKER_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_INPUT_EVENT_WORKER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "headset/devices/dci/call_control.h"
#include "headset/plugin/CallControlPluginLibrary/headset_info.h"
#include "headset/devices/dci/ilogger.h"
#include "headset/plugin/CallControlPluginLibrary/input_report_parser.h"
#include "platform/clock.h"

namespace ccpluginlibrary {

class IInputEventListener {
 public:
  virtual ~IInputEventListener() = default;
  // Runs on the task executor's worker.
  virtual void OnInputEvent(const std::string& instance_id, ulkora::dci::CallControl::Input input, bool pressed) = 0;
};

class IInputEventWorker {
 public:
  virtual ~IInputEventWorker() = default;
  virtual void Stop() = 0;
};

struct InputWorkerTiming {
  // The longest single read; 0, the plug-in's value, is no limit. A time-out
  // only means "read again" and writes nothing.
  std::int64_t read_wait_ms = 0;
  // How long Stop waits for the thread to end before it cancels once more.
  std::chrono::milliseconds cancel_retry{20};
  // After this many failed reads in a row, each further one waits `error_pause`
  // first, so a device that keeps failing does not spin the thread.
  int errors_before_pause = 5;
  std::chrono::milliseconds error_pause{200};
  // The clock of the error pause and of Stop's cancel retries; it outlives
  // the worker.
  const platform::Clock* clock = &platform::Clock::real();
};

class CInputEventWorker : public IInputEventWorker {
 public:
  // Starts the read thread; throws std::system_error when it cannot start.
  CInputEventWorker(const zoduzozud::HeadsetInfo& info, std::shared_ptr<ulkora::dci::CallControl> call_control,
                    std::weak_ptr<IInputEventListener> listener, zoduzozud::ILogger* logger,
                    InputWorkerTiming timing = {});
  // REQUIRES: Stop() has run.
  ~CInputEventWorker() override;
  CInputEventWorker(const CInputEventWorker&) = delete;
  CInputEventWorker& operator=(const CInputEventWorker&) = delete;

  // Stops and joins the read thread. From the read thread itself it throws
  // std::system_error (resource deadlock) and changes nothing.
  void Stop() override;

 private:
  void Log(int level, const std::string& text);
  void ReceiveInputReport();  // the thread: ReadUntilStopped, then marks it finished
  void ReadUntilStopped();
  void PauseAfterErrors();

  std::string instance_id_;
  std::shared_ptr<ulkora::dci::CallControl> call_control_;
  std::weak_ptr<IInputEventListener> listener_;
  zoduzozud::ILogger* logger_;
  InputWorkerTiming timing_;
  std::shared_ptr<CInputReportParser> parser_;  // used by the read thread only, until Stop
  std::atomic<bool> stop_{false};
  std::mutex pause_mutex_;
  std::condition_variable pause_wake_;  // wakes a pause for a stop, and Stop for the thread's end
  bool finished_ = false;               // the read thread has left its loop; guarded by pause_mutex_
  std::thread read_thread_;
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_INPUT_EVENT_WORKER_H_
