// TaskRunner: a queue of tasks that one thread drains in order.
//
// Tasks are posted from any thread and run one after the other on the worker:
// either a thread of the runner's own (start(true)) or the thread that calls
// start(false), which then stays in the loop until the runner is stopped.
//
// Thread safety: post, run_sync, start, stop and on_worker may be called from
// any thread. The queue lock is held only to append a task and to take the
// queue; tasks run outside it.
//
// REQUIRES: a runner that owns its thread is not destroyed on that thread
// (stop could not join it there).
#ifndef VELMORA_EFFECTS_SRC_TASK_RUNNER_H_
#define VELMORA_EFFECTS_SRC_TASK_RUNNER_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::effects {

class TaskRunner {
 public:
  using Task = std::function<void()>;

  TaskRunner() = default;
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Appends `task`; never waits for the worker. Works before start: the task
  // then waits in the queue. A task posted after the loop has ended is never
  // run and is destroyed with the runner.
  void post(Task task);

  // Starts the loop once; further calls while running do nothing. With
  // new_thread false the calling thread becomes the worker and start returns
  // when the loop ends. With new_thread true a thread of the runner's own runs
  // the loop, and start returns once every task queued before it has run.
  void start(bool new_thread);

  // Posts the stop task (only while running) and, when the runner owns its
  // thread, joins it. Raises std::system_error (resource_deadlock_would_occur)
  // when called on the runner's own thread.
  void stop();

  // Runs `callable` on the worker and returns its result once it ran; inline
  // when called on the worker. An exception of the callable is raised again
  // here. Before start the caller waits until the loop runs the call. When the
  // loop ends without having run it, raises std::system_error
  // (operation_canceled) instead of waiting for ever.
  template <typename Callable>
  auto run_sync(Callable&& callable) -> std::invoke_result_t<std::decay_t<Callable>&>;

  // True on the thread that runs the loop.
  bool on_worker() const { return worker_id_.load() == std::this_thread::get_id(); }
  bool is_running() const { return running_.load(); }

 private:
  struct SyncCall {
    bool ran = false;        // guarded by mutex_
    bool cancelled = false;  // guarded by mutex_
  };

  void loop();
  // Posts `body` as a synchronous call and waits until it ran or the loop
  // ended without running it (then raises).
  void post_and_wait(std::function<void()> body);

  std::atomic<std::thread::id> worker_id_{};
  std::vector<Task> tasks_;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable condition_;
  std::condition_variable sync_done_;  // a synchronous call ran, or the loop ended
  bool loop_ended_ = false;            // guarded by mutex_; the loop ran and has ended
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex thread_mutex_;  // guards thread_ between start and stop
};

template <typename Callable>
auto TaskRunner::run_sync(Callable&& callable) -> std::invoke_result_t<std::decay_t<Callable>&> {
  using Result = std::invoke_result_t<std::decay_t<Callable>&>;
  if (on_worker()) return callable();
  // The packaged task lives in this frame; the posted task only refers to it.
  std::packaged_task<Result()> packaged(std::forward<Callable>(callable));
  std::future<Result> future = packaged.get_future();
  post_and_wait([&packaged] { packaged(); });
  return future.get();
}

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_TASK_RUNNER_H_
