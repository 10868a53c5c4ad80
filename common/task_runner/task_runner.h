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
//
// Owners that post tasks which refer to themselves post them through a
// TaskHandle (below): the owner destroys or cancels the handle first thing in
// its destructor, and a task of its that has not started is then skipped,
// while one that is running is waited for.
#ifndef COMMON_TASK_RUNNER_TASK_RUNNER_H_
#define COMMON_TASK_RUNNER_TASK_RUNNER_H_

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

namespace velmora::utils {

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

// TaskHandle: the weak link between one owner and the tasks it posts to a
// runner. A task posted through the handle runs only while the handle lives
// and has not been cancelled; the owner keeps the handle as a member and
// cancels it (or lets it go) before anything the tasks touch goes.
//
// Thread safety: post and cancel may be called from any thread. cancel, and
// the destructor, wait for a task of this handle that is running at that
// moment on another thread; called from within such a task (on the worker)
// they return at once and the task's remaining code must not touch the owner.
//
// REQUIRES: the runner outlives the handle.
class TaskHandle {
 public:
  explicit TaskHandle(TaskRunner& runner);
  ~TaskHandle() { cancel(); }
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  // TaskRunner::post of `task`, skipped when it comes to run after cancel.
  void post(TaskRunner::Task task);
  // Skips every task of this handle that has not started, now and later; then
  // waits for one that is running (see above).
  void cancel();
  bool cancelled() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    bool cancelled = false;    // guarded by mutex
    bool running = false;      // guarded by mutex; a task of this handle runs
    std::thread::id runner{};  // guarded by mutex; the thread that runs it
  };

  TaskRunner& runner_;
  std::shared_ptr<State> state_;  // shared with the queued tasks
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

}  // namespace velmora::utils

#endif  // COMMON_TASK_RUNNER_TASK_RUNNER_H_
