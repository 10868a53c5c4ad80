#include "browserhost/base/main_thread_task_queue.h"

namespace base {
namespace pw = platform::window;

MainThreadTaskQueue::MainThreadTaskQueue() : state_(std::make_shared<State>()) {
  state_->window = std::make_shared<MessageWnd>();
  state_->window->Create();
  std::weak_ptr<State> weak = state_;
  state_->window->AddHandler(pw::WM_USER, [weak](WPARAM, LPARAM) { return OnRunTasks(weak); });
}

MainThreadTaskQueue::~MainThreadTaskQueue() { Shutdown(); }

bool MainThreadTaskQueue::PostTask(const Task& task) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (!state_->window) return false;
  state_->tasks.push_back(task);
  // A notification that cannot be posted (no window was made, or it is gone)
  // loses nothing: the task waits for the next notification that reaches the
  // window, and Shutdown runs whatever is left.
  const HWND window = state_->window->handle();
  if (window != 0) pw::post_message(window, pw::WM_USER, 0, 0);
  return true;
}

bool MainThreadTaskQueue::SetTaskHandler(int task_id, TaskHandler handler) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (!state_->window) return false;
  const UINT message = pw::WM_USER + 1 + static_cast<UINT>(task_id);
  state_->window->RemoveHandler(message);
  state_->window->AddHandler(message, std::move(handler));
  return true;
}

bool MainThreadTaskQueue::PostTaskMessage(int task_id, WPARAM wparam, LPARAM lparam) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (!state_->window) return false;
  const HWND window = state_->window->handle();
  return window != 0 && pw::post_message(window, pw::WM_USER + 1 + static_cast<UINT>(task_id), wparam, lparam);
}

void MainThreadTaskQueue::RemoveTaskHandler(int task_id) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (state_->window) state_->window->RemoveHandler(pw::WM_USER + 1 + static_cast<UINT>(task_id));
}

bool MainThreadTaskQueue::Shutdown() {
  std::shared_ptr<MessageWnd> window;
  {
    std::lock_guard<std::mutex> lock(state_->lock);
    window = std::move(state_->window);
    if (window) window->RemoveHandler(pw::WM_USER);
  }
  // Unlocked from here on: handlers and leftover tasks may call the queue,
  // which now answers false.
  if (window) window->Destroy();
  window.reset();
  std::vector<Task> leftover;
  {
    std::lock_guard<std::mutex> lock(state_->lock);
    leftover.swap(state_->tasks);
  }
  for (Task& task : leftover) {
    if (task) task();
  }
  return true;
}

LRESULT MainThreadTaskQueue::OnRunTasks(const std::weak_ptr<State>& weak) {
  std::shared_ptr<State> state = weak.lock();
  if (!state) return 0;
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(state->lock);
    tasks.swap(state->tasks);
  }
  for (Task& task : tasks) {
    if (task) task();
  }
  return 0;
}

}  // namespace base
