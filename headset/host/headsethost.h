// The host process object: owns the three workers, reads the command line and
// watches for the end: the stop event (after "EOF" was written) or the end of
// the client's process.
#ifndef HEADSET_HOST_HEADSETHOST_H_
#define HEADSET_HOST_HEADSETHOST_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
class ProcessWatch;
}
class CEventRouter;
class CDataRouter;
class CEventDataHandler;

// The host's stop event: in-process only, auto-reset. The write thread sets it
// after writing "EOF"; the main thread waits for it together with the parent.
class CStopEvent {
 public:
  static CStopEvent& Instance();
  void Set();
  // Takes the signal when set (auto-reset).
  bool TakeIfSet();
  // The watch whose wait Set() also ends (null to detach).
  void Attach(platform::ProcessWatch* watch);

 private:
  std::mutex mutex_;  // guards both fields
  bool set_ = false;
  platform::ProcessWatch* watch_ = nullptr;
};

class CSHP {
 public:
  // Created on the first call (made on the main thread before any other thread).
  static std::shared_ptr<CSHP> GetInstance();
  CSHP();
  ~CSHP();

  // Reads the command line and prepares the workers. False when the host must
  // not run (the reason is logged).
  bool Initialize(const std::string& commandLine);
  // Blocks until the stop event or the parent's end. Returns the exit code for
  // the entry point; the parent's end exits the process at once with 0.
  int MonitorParent();

  const std::shared_ptr<CEventDataHandler>& eventDataHandler() const { return eventDataHandler_; }
  const std::shared_ptr<CDataRouter>& dataRouter() const { return dataRouter_; }

  // Parses the three fields (read pipe, write pipe, parent pid as 4 bytes, each
  // in standard Base64). False, with `error` set, for any other shape.
  static bool ResolveArgv(const std::string& commandLine, std::string& readPipe, std::string& writePipe,
                          std::int32_t& parent, std::string& error);

 private:
  bool ResolveArgvFromParentProc(const std::string& commandLine);
  bool InitMonitoringEvents();

  std::string writePipeName_;
  std::string readPipeName_;
  std::int32_t parent_ = -1;
  std::shared_ptr<CEventRouter> eventRouter_;
  std::shared_ptr<CDataRouter> dataRouter_;
  std::shared_ptr<CEventDataHandler> eventDataHandler_;
  std::unique_ptr<platform::ProcessWatch> parentWatch_;
};

#endif  // HEADSET_HOST_HEADSETHOST_H_
