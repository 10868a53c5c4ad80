// One headset's read thread: reads call-control input bytes, parses them and
// posts every event to the process-wide task executor as a call of the
// listener's OnInputEvent. The listener is never called on the read thread,
// and a listener that is gone by the time its task runs is skipped.
//
// Stop may come at any moment, also between two reads: every read has a
// finite wait, so the thread sees the stop flag within one wait even when
// the cancel reached no pending read.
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
#include "headset/plugin/CallControlPluginLibrary/ilogger.h"
#include "headset/plugin/CallControlPluginLibrary/input_report_parser.h"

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
  // The longest single read; a time-out only means "read again".
  std::int64_t read_wait_ms = 250;
  // After this many failed reads in a row, each further one waits `error_pause`
  // first, so a device that keeps failing does not spin the thread.
  int errors_before_pause = 5;
  std::chrono::milliseconds error_pause{200};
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
  // std::system_error (resource deadlock).
  void Stop() override;

 private:
  void Log(int level, const std::string& text);
  void ReceiveInputReport();
  void PauseAfterErrors();

  std::string instance_id_;
  std::shared_ptr<ulkora::dci::CallControl> call_control_;
  std::weak_ptr<IInputEventListener> listener_;
  zoduzozud::ILogger* logger_;
  InputWorkerTiming timing_;
  std::shared_ptr<CInputReportParser> parser_;  // used by the read thread only, until Stop
  std::atomic<bool> stop_{false};
  std::mutex pause_mutex_;
  std::condition_variable pause_wake_;
  std::thread read_thread_;
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_INPUT_EVENT_WORKER_H_
