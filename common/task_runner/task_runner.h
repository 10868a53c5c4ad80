// TaskRunner: a queue of tasks that one thread drains in order.
//
// Tasks are posted from any thread and run one after the other on the worker:
// either a thread of the runner's own (start(true)) or the thread that calls
// start(false), which then stays in the loop until the runner is stopped.
//
// A task may also be posted to run once a delay has passed on the runner's
// clock (post_delayed), and cancelled by its id until it starts. Delayed tasks
// run on the same worker, after the tasks that were queued when they came
// due; two that come due at once run in the order they were posted. A test
// hands the runner a fake clock and advances it instead of sleeping.
//
// Thread safety: every function may be called from any thread. The queue lock
// is held only to append, cancel or take a task; tasks run outside it.
//
// A runner destroyed by one of its own tasks (on its worker) ends its loop as
// soon as that task returns and runs nothing more; its own thread, which
// cannot join itself, is joined by the reaper (reaper.h) once it has ended.
//
// Owners that post tasks which refer to themselves post them through a
// TaskHandle (below): the owner destroys or cancels the handle first thing in
// its destructor, and a task of its that has not started is then skipped,
// while one that is running is waited for.
#ifndef COMMON_TASK_RUNNER_TASK_RUNNER_H_
#define COMMON_TASK_RUNNER_TASK_RUNNER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace parlune::tasks {

// Names one delayed task of one runner; the default value names none.
struct DelayedTaskId {
  std::uint64_t value = 0;
  friend bool operator==(DelayedTaskId, DelayedTaskId) = default;
};

class TaskRunner {
 public:
  using Task = std::function<void()>;

  // REQUIRES: `clock` outlives the runner.
  explicit TaskRunner(const platform::Clock& clock = platform::Clock::real()) : clock_(&clock) {}
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Appends `task`; never waits for the worker. Works before start: the task
  // then waits in the queue. A task posted after the loop has ended is never
  // run and is destroyed with the runner.
  void post(Task task);

  // Queues `task` to run on the worker once `delay` (zero or less: at once)
  // has passed on the runner's clock. Like post, works before start and never
  // waits. The id cancels it.
  DelayedTaskId post_delayed(Task task, platform::Clock::Duration delay);

  // Takes a delayed task out of the queue. True when it had not started and
  // now never runs; false when it has started or run, or was cancelled or
  // never posted. Does not wait for a task that is running.
  bool cancel_delayed(DelayedTaskId id);

  const platform::Clock& clock() const { return *clock_; }

  // Starts the loop once; further calls while running do nothing. With
  // new_thread false the calling thread becomes the worker and start returns
  // when the loop ends. With new_thread true a thread of the runner's own runs
  // the loop, and start returns once every task queued before it has run, or,
  // when a stop from another thread ends the loop first, once the loop has
  // ended (it raises nothing then).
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

  struct Delayed {
    platform::Clock::SteadyTime due;
    Task task;
  };

  void loop();
  // Waits until a task is queued or a delayed one is due; REQUIRES: `lock`
  // holds mutex_.
  void wait_for_work(std::unique_lock<std::mutex>& lock);
  // The ids of the delayed tasks due now, earliest first. REQUIRES: mutex_
  // held.
  std::vector<std::uint64_t> due_delayed() const;
  // Delayed task `id` taken out of the queue; an empty task when it was
  // cancelled. REQUIRES: mutex_ held.
  Task take_delayed(std::uint64_t id);
  // Posts `body` as a synchronous call and waits until it ran (true) or the
  // loop ended without running it (false).
  bool post_and_wait(std::function<void()> body);
  // The error of a synchronous call that the loop ended without running.
  [[noreturn]] static void raise_not_run();

  const platform::Clock* clock_;
  std::atomic<std::thread::id> worker_id_{};
  std::vector<Task> tasks_;  // guarded by mutex_
  // Delayed tasks by id, and their ids by due time (ids grow, so a tie runs in
  // posting order); both guarded by mutex_.
  std::map<std::uint64_t, Delayed> delayed_;
  std::set<std::pair<platform::Clock::SteadyTime, std::uint64_t>> due_order_;
  std::uint64_t next_delayed_id_ = 1;  // guarded by mutex_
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
  // TaskRunner::post_delayed of `task`, taken out of the runner's queue by
  // cancel.
  DelayedTaskId post_delayed(TaskRunner::Task task, platform::Clock::Duration delay);
  // TaskRunner::cancel_delayed of a task this handle posted.
  bool cancel_delayed(DelayedTaskId id);
  // Skips every task of this handle that has not started, now and later, and
  // takes its delayed ones out of the runner's queue; then waits for one that
  // is running (see above).
  void cancel();
  bool cancelled() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    bool cancelled = false;    // guarded by mutex
    bool running = false;      // guarded by mutex; a task of this handle runs
    std::thread::id runner{};  // guarded by mutex; the thread that runs it
    std::set<std::uint64_t> delayed;  // guarded by mutex; delayed tasks not yet run
  };

  // Wraps `task` so that it runs only while the handle is not cancelled.
  // A delayed task's id comes in the cell it shares with post_delayed.
  TaskRunner::Task guarded(TaskRunner::Task task, std::shared_ptr<const std::uint64_t> delayed_id = nullptr);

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
  if (!post_and_wait([&packaged] { packaged(); })) raise_not_run();
  return future.get();
}

}  // namespace parlune::tasks

#endif  // COMMON_TASK_RUNNER_TASK_RUNNER_H_
