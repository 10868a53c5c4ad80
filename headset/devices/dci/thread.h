// Named workers with a common life cycle, and the blocking job queue that
// feeds device notifications to the tracking task.
#ifndef HEADSET_DEVICES_DCI_THREAD_H_
#define HEADSET_DEVICES_DCI_THREAD_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/task_runner/task_runner.h"
#include "platform/clock.h"

namespace ulkora::dci {

// A worker: start it with a task, ask it to terminate, wait for the task to
// end. Exceptions of the task are logged, never lost or passed on. Each start
// runs its task on a task runner of its own (one thread), which the next
// start or the destructor stops; wait_for_terminate measures its time-out on
// the clock given here.
// Thread safety: every operation may be called from any thread, except that
// `terminate` must not be called from the worker itself.
class thread_t {
 public:
  // REQUIRES: `clock` outlives the worker.
  explicit thread_t(std::wstring name, const platform::Clock& clock = platform::Clock::real());
  ~thread_t();
  thread_t(const thread_t&) = delete;
  thread_t& operator=(const thread_t&) = delete;

  // 0 when a new thread runs `task`; -1 while running or once closing.
  // Throws std::system_error when no thread can be created.
  int start(std::function<void()> task);
  void request_terminate();
  // True once termination was requested, waiting at most `timeout_ms`.
  bool wait_for_terminate(std::int64_t timeout_ms);
  // Requests termination and waits until the task has returned; 0.
  int terminate();

 private:
  // What the worker touches. The worker holds its own reference, so a
  // thread_t destroyed from inside its task (whose runner then ends after it)
  // leaves the ending worker nothing freed under it.
  struct state_t {
    explicit state_t(std::wstring n) : name(std::move(n)) {}
    const std::wstring name;
    std::mutex mutex;  // guards the three flags
    std::condition_variable cv;
    bool running = false;
    bool terminate_requested = false;
    bool closing = false;
  };
  static void body(state_t& state, const std::function<void()>& task);
  const platform::Clock* clock_;
  std::shared_ptr<state_t> state_;
  // The runner of the last start; touched only by the owner's calls (start
  // under the state mutex).
  std::unique_ptr<parlune::tasks::TaskRunner> runner_;
};

// A job of the tracking task; the jobs themselves belong to the trackers.
struct job_t {
  virtual ~job_t() = default;
};

// The queue has no thread of its own: the thread that calls `run` (the
// tracking task on its worker) drains it, and stays in `run` until close.
class job_queue_t {
 public:
  // Takes ownership; wakes one `run`.
  void push(std::unique_ptr<job_t> job);
  // Handles jobs on the calling thread, without the queue's lock held, until
  // the queue is closed; jobs still queued then are not handled.
  void run(const std::function<void(const job_t&)>& handler);
  void clear();
  void close();

 private:
  std::mutex mutex_;
  std::deque<std::unique_ptr<job_t>> jobs_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_THREAD_H_
