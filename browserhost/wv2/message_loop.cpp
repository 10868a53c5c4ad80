/*
 * Makes the task queue on first need, on the thread that calls Run or PostTask, then either
 * returns to an embedding client or blocks in the platform's loop.
 */
#include "browserhost/wv2/message_loop.h"

#include "browserhost/base/dispose.h"
#include "platform/window.h"

namespace wv2 {

MessageLoopImpl::~MessageLoopImpl() {
  if (task_queue_) {
    task_queue_->Shutdown();
    task_queue_.reset();
  }
}

std::int32_t MessageLoopImpl::Run(bool embedded, std::function<void()>&& onQuit) {
  // Nothing clears running_, so one object runs once.
  if (running_) return -1;
  running_ = true;
  embedded_ = embedded;
  onQuit_ = std::move(onQuit);
  // PostTask may have made the queue already; a new one here would discard it.
  if (!task_queue_) task_queue_ = std::make_unique<base::MainThreadTaskQueue>();
  if (embedded_) return 0;
  // No accelerators or dialogs exist on this platform: plain dispatch.
  return platform::window::run_loop();
}

std::int32_t MessageLoopImpl::Quit() {
  if (embedded_ && onQuit_) onQuit_();
  return 0;
}

std::int32_t MessageLoopImpl::PostTask(const std::function<void()>& task) {
  if (!task_queue_) task_queue_ = std::make_unique<base::MainThreadTaskQueue>();
  task_queue_->PostTask(task);
  return 0;
}

std::shared_ptr<MessageLoop> CreateMessageLoop() {
  return base::MakeThreadBoundDisposable<MessageLoop, MessageLoopImpl>();
}

}  // namespace wv2
