// The browser app's message loop: owns the UI thread's task queue and either
// stays embedded in the client's own loop or runs a loop of its own.
#ifndef BROWSERHOST_WV2_MESSAGE_LOOP_H_
#define BROWSERHOST_WV2_MESSAGE_LOOP_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "browserhost/base/main_thread_task_queue.h"

namespace wv2 {

class MessageLoop {
 public:
  virtual ~MessageLoop() = default;
  virtual std::int32_t Run(bool embedded, std::function<void()>&& onQuit) = 0;
  virtual std::int32_t Quit() = 0;
  virtual std::int32_t PostTask(const std::function<void()>& task) = 0;
};

// Destroy on the thread that ran it: its task queue's window lives there
// (base::MakeThreadBoundDisposable carries a release from elsewhere there).
class MessageLoopImpl : public MessageLoop {
 public:
  MessageLoopImpl() = default;
  ~MessageLoopImpl() override;

  // -1 when already running. Embedded: prepares the task queue on the calling
  // thread and returns 0. Otherwise dispatches messages until WM_QUIT and
  // returns its exit code.
  std::int32_t Run(bool embedded, std::function<void()>&& onQuit) override;
  // Embedded: calls onQuit. Returns 0.
  std::int32_t Quit() override;
  // Creates the task queue on the calling thread when there is none. Returns 0.
  std::int32_t PostTask(const std::function<void()>& task) override;

 private:
  bool running_ = false;
  std::unique_ptr<base::MainThreadTaskQueue> task_queue_;
  bool embedded_ = false;
  std::function<void()> onQuit_;
};

// A new loop, made as a thread-bound ClassDisposable.
std::shared_ptr<MessageLoop> CreateMessageLoop();

}  // namespace wv2

#endif  // BROWSERHOST_WV2_MESSAGE_LOOP_H_
