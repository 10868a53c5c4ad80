// Carries every text between the host and the client: one thread reads the
// read pipe and hands each message to the event intake, one writes the queued
// texts to the write pipe, in order. "EOF" ends each thread; after writing it
// the write thread signals the stop event.
//
// Thread rules: SendDataToParlune from any thread; StopWork and Abort from the
// main thread. The queue mutex guards the send queue only.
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
  void RunThreadWritePipe();
  // Starts both threads, read first.
  void StartThreads();
  // Waits for the read thread, then the write thread.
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
  void DoWrite();

  std::deque<std::string> queue_;  // guarded by mutex_
  std::atomic<bool> aborted_{false};  // set once by Abort, under mutex_ for the condition
  std::mutex mutex_;
  std::condition_variable condition_;
  std::mutex pipes_mutex_;  // guards the two pipe pointers against Abort
  std::unique_ptr<platform::MessagePipe> writePipe_;
  std::unique_ptr<platform::MessagePipe> readPipe_;
  std::thread writeThread_;
  std::thread readThread_;
};

#endif  // HEADSET_HOST_DATAROUTER_H_
