// Carries every text between the host and the client: one thread reads the
// read pipe and hands each message to the event intake (it sits in the pipe
// read), and the write thread, the worker of a task runner of the router's
// own, opens the write pipe and writes the queued texts, in order. "EOF" ends
// each side; after writing it the write side signals the stop event.
//
// Thread rules: SendDataToParlune from any thread; StopWork and Abort from the
// main thread. The queue mutex guards the send queue and the write side's
// state.
#ifndef HEADSET_HOST_DATAROUTER_H_
#define HEADSET_HOST_DATAROUTER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/task_runner/task_runner.h"

namespace platform {
class MessagePipe;
}

class CDataRouter {
 public:
  static constexpr std::size_t kReadBufferSize = 4096;
  static constexpr int kBusyWaitMs = 20000;
  // Texts beyond this many waiting are dropped (and logged).
  static constexpr std::size_t kMaxQueuedTexts = 1024;

  CDataRouter();
  ~CDataRouter();

  void SendDataToParlune(const std::string& text);
  void RunThreadReadPipe();
  // Opens the write pipe and writes what is queued (on the write thread).
  void RunThreadWritePipe();
  // Starts both threads, read first.
  void StartThreads();
  // Waits for the read thread, then until writing has ended ("EOF" written,
  // a failure or Abort) and stops the write thread.
  void StopWork();
  // Ends both threads without "EOF" (used when the host must stop on its own).
  void Abort();
  bool HasPendingData();
  // Takes every queued text (for tests that run no write thread).
  std::deque<std::string> TakePendingForTesting();

  std::string writePipeName;
  std::string readPipeName;

 private:
  std::unique_ptr<platform::MessagePipe> OpenPipe(const std::string& name);
  void DoRead();
  // Writes queued texts until the queue is empty or writing ends (a task of
  // the write thread, posted once per queued text; one that finds nothing to
  // do returns).
  void DoWrite();
  // Writing is over: the pipe is closed and StopWork is woken.
  void EndWriting();

  // Where the write side stands; guarded by mutex_.
  enum class WriteState { kNotStarted, kOpening, kWriting, kEnded };

  std::deque<std::string> queue_;  // guarded by mutex_
  std::atomic<bool> aborted_{false};  // set once by Abort, under mutex_
  WriteState writeState_ = WriteState::kNotStarted;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable condition_;  // writing has ended
  std::mutex pipes_mutex_;  // guards the two pipe pointers against Abort
  std::unique_ptr<platform::MessagePipe> writePipe_;
  std::unique_ptr<platform::MessagePipe> readPipe_;
  // The read thread sits in one blocking pipe read at a time, so it stays a
  // thread of its own.
  std::thread readThread_;
  // Last: the write thread is stopped before the rest goes.
  parlune::tasks::TaskRunner writeRunner_;
};

#endif  // HEADSET_HOST_DATAROUTER_H_
