// A thread-safe queue of tasks that run on the thread that created it, inside
// that thread's message dispatch, plus numbered task messages with handlers.
//
// The constructor and Shutdown (and so the destructor) run on the queue's
// thread; every other operation may be called on any thread. Tasks and task
// handlers run unlocked, so they may post again.
#ifndef BROWSERHOST_BASE_MAIN_THREAD_TASK_QUEUE_H_
#define BROWSERHOST_BASE_MAIN_THREAD_TASK_QUEUE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "browserhost/base/message_wnd.h"

namespace base {

class MainThreadTaskQueue {
 public:
  using Task = std::function<void()>;
  using TaskHandler = std::function<LRESULT(WPARAM, LPARAM)>;

  MainThreadTaskQueue();
  ~MainThreadTaskQueue();
  MainThreadTaskQueue(const MainThreadTaskQueue&) = delete;
  MainThreadTaskQueue& operator=(const MainThreadTaskQueue&) = delete;

  // Queues the task and wakes the queue's thread. Without a window to wake
  // (its creation failed) the task still waits: it runs at the next
  // notification that reaches the window, else at Shutdown. False, with the
  // task dropped, only after Shutdown.
  bool PostTask(const Task& task);
  // Handler of message WM_USER + 1 + task_id. False after Shutdown.
  bool SetTaskHandler(int task_id, TaskHandler handler);
  // Posts WM_USER + 1 + task_id. False after Shutdown or without a window.
  bool PostTaskMessage(int task_id, WPARAM wparam, LPARAM lparam);
  void RemoveTaskHandler(int task_id);
  // Destroys the window (task messages already waiting still reach their
  // handlers) and runs the tasks still queued, in order. Returns true.
  bool Shutdown();

 private:
  // Shared with the window's handler, so a task that ends the queue's owner
  // cannot free what the running drain still uses.
  struct State {
    std::mutex lock;  // guards window and tasks
    std::shared_ptr<MessageWnd> window;
    std::vector<Task> tasks;
  };
  static LRESULT OnRunTasks(const std::weak_ptr<State>& weak);

  std::shared_ptr<State> state_;
};

}  // namespace base

#endif  // BROWSERHOST_BASE_MAIN_THREAD_TASK_QUEUE_H_
