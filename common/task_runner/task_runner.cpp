#include "common/task_runner/task_runner.h"

#include "common/task_runner/reaper.h"

#include <algorithm>

namespace parlune::tasks {

namespace {
// The runner that a task running on this thread has just destroyed: its loop
// must not touch it again once that task returns.
thread_local const TaskRunner* destroyed_by_its_task = nullptr;
}  // namespace

TaskRunner::~TaskRunner() {
  if (on_worker()) {
    // Let go by one of its own tasks (the last owner was a task's capture).
    // The loop ends as soon as that task returns, and the reaper joins the
    // thread once it has ended.
    destroyed_by_its_task = this;
    std::lock_guard<std::mutex> lock(thread_mutex_);
    join_on_reaper(std::move(thread_));
    return;
  }
  stop();
  // Tasks that never ran are destroyed with the queue.
}

void TaskRunner::post(Task task) {
  // Notified under the lock: once the worker can take the task, post touches
  // the runner no more, so a task that lets the runner go (its owner handing
  // the destruction elsewhere) cannot leave post signalling a destroyed
  // condition variable.
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  condition_.notify_one();
}

DelayedTaskId TaskRunner::post_delayed(Task task, platform::Clock::Duration delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t id = next_delayed_id_++;
  const platform::Clock::SteadyTime due = clock_->deadline_after(std::max(delay, platform::Clock::Duration::zero()));
  delayed_.emplace(id, Delayed{due, std::move(task)});
  due_order_.emplace(due, id);
  // The worker may be waiting for a later deadline, or for nothing.
  condition_.notify_one();
  return DelayedTaskId{id};
}

bool TaskRunner::cancel_delayed(DelayedTaskId id) {
  Task cancelled;  // destroyed after the lock is let go: its captures may post
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = delayed_.find(id.value);
    if (found == delayed_.end()) return false;
    due_order_.erase({found->second.due, id.value});
    cancelled = std::move(found->second.task);
    delayed_.erase(found);
    // The worker may be waiting for exactly this one.
    condition_.notify_one();
  }
  return true;
}

std::vector<std::uint64_t> TaskRunner::due_delayed() const {
  std::vector<std::uint64_t> due;
  const platform::Clock::SteadyTime now = clock_->steady_now();
  for (const auto& [when, id] : due_order_) {
    if (when > now) break;
    due.push_back(id);
  }
  return due;
}

TaskRunner::Task TaskRunner::take_delayed(std::uint64_t id) {
  const auto found = delayed_.find(id);
  if (found == delayed_.end()) return {};  // cancelled meanwhile
  due_order_.erase({found->second.due, id});
  Task task = std::move(found->second.task);
  delayed_.erase(found);
  return task;
}

void TaskRunner::wait_for_work(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (!tasks_.empty()) return;
    if (due_order_.empty()) {
      // Nothing is timed: only a post (or a post_delayed) wakes the loop.
      condition_.wait(lock, [this] { return !tasks_.empty() || !due_order_.empty(); });
      continue;
    }
    const platform::Clock::SteadyTime next = due_order_.begin()->first;
    if (next <= clock_->steady_now()) return;
    // Until the earliest due time, or until the queue changes: a task, or an
    // earlier delayed one (or the earliest cancelled), starts the look again.
    clock_->wait_until(lock, condition_, next, [this, next] {
      return !tasks_.empty() || due_order_.empty() || due_order_.begin()->first != next;
    });
  }
}

void TaskRunner::start(bool new_thread) {
  if (running_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_ended_ = false;
  }
  if (!new_thread) {
    worker_id_.store(std::this_thread::get_id());
    loop();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    // The thread records itself as the worker before it takes any task, so a
    // task that calls run_sync runs it inline rather than waiting on itself.
    thread_ = std::thread([this] {
      worker_id_.store(std::this_thread::get_id());
      loop();
    });
    worker_id_.store(thread_.get_id());
  }
  // The start barrier: returns once everything queued before it has run. A
  // stop from another thread may end the loop before the barrier's turn (an
  // owner going while the runner starts, the reaper closing at exit); start
  // then returns on the stopped runner instead of raising through its
  // caller's frame.
  (void)post_and_wait([] {});
}

void TaskRunner::stop() {
  if (running_.load()) post([this] { running_.exchange(false); });
  // A thread whose loop already ended (stopped from its own thread earlier) is
  // still joined here.
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  thread_.join();
  thread_ = std::thread();
}

void TaskRunner::loop() {
  // True once a task has destroyed this runner; compares the pointer only.
  const auto destroyed = [this] {
    if (destroyed_by_its_task != this) return false;
    destroyed_by_its_task = nullptr;
    return true;
  };
  std::vector<Task> batch;
  std::vector<std::uint64_t> due;
  while (running_.load()) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wait_for_work(lock);
      // The queue and the batch take turns, so both keep their capacity.
      tasks_.swap(batch);
      // The delayed tasks due by now follow the tasks queued by now.
      due = due_delayed();
    }
    for (Task& task : batch) {
      // Each task goes as soon as it has run: what it holds is let go before
      // the next one starts.
      Task run = std::move(task);
      run();  // an empty task raises bad_function_call
      if (destroyed()) return;  // the rest of the batch goes with it
    }
    batch.clear();
    // Each delayed task is taken out only when it is its turn, so a task
    // before it (or another thread) can still cancel it.
    for (const std::uint64_t id : due) {
      if (!running_.load()) break;
      Task run;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        run = take_delayed(id);
      }
      if (!run) continue;
      run();
      if (destroyed()) return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_ended_ = true;
  }
  worker_id_.store(std::thread::id());
  // Synchronous callers whose call is still queued would wait for ever.
  sync_done_.notify_all();
}

void TaskRunner::raise_not_run() {
  throw std::system_error(std::make_error_code(std::errc::operation_canceled), "TaskRunner stopped before the call ran");
}

bool TaskRunner::post_and_wait(std::function<void()> body) {
  auto call = std::make_shared<SyncCall>();
  post([this, call, body = std::move(body)] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (call->cancelled) return;
    }
    body();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      call->ran = true;
    }
    sync_done_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex_);
  sync_done_.wait(lock, [&] { return call->ran || loop_ended_; });
  if (call->ran) return true;
  // The loop ended after its last batch; this call was never taken.
  call->cancelled = true;
  return false;
}

TaskHandle::TaskHandle(TaskRunner& runner) : runner_(runner), state_(std::make_shared<State>()) {}

TaskRunner::Task TaskHandle::guarded(TaskRunner::Task task, std::shared_ptr<const std::uint64_t> delayed_id) {
  return [state = state_, task = std::move(task), delayed_id = std::move(delayed_id)] {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (delayed_id) state->delayed.erase(*delayed_id);
      if (state->cancelled) return;
      state->running = true;
      state->runner = std::this_thread::get_id();
    }
    struct Done {
      State& state;
      ~Done() {
        {
          std::lock_guard<std::mutex> lock(state.mutex);
          state.running = false;
        }
        state.idle.notify_all();
      }
    } done{*state};
    task();
  };
}

void TaskHandle::post(TaskRunner::Task task) { runner_.post(guarded(std::move(task))); }

DelayedTaskId TaskHandle::post_delayed(TaskRunner::Task task, platform::Clock::Duration delay) {
  // Held across the post, so the task finds its id recorded (in the cell it
  // shares with us) before it looks, even when it comes due at once.
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->cancelled) return {};
  auto id_cell = std::make_shared<std::uint64_t>(0);
  const DelayedTaskId id = runner_.post_delayed(guarded(std::move(task), id_cell), delay);
  *id_cell = id.value;
  state_->delayed.insert(id.value);
  return id;
}

bool TaskHandle::cancel_delayed(DelayedTaskId id) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->delayed.erase(id.value) == 0) return false;
  }
  return runner_.cancel_delayed(id);
}

void TaskHandle::cancel() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->cancelled = true;
  if (!state_->delayed.empty()) {
    // Taken out of the runner's queue without our lock held: a task's
    // captures, destroyed there, may post through this handle.
    const std::set<std::uint64_t> delayed = std::move(state_->delayed);
    state_->delayed.clear();
    lock.unlock();
    for (const std::uint64_t id : delayed) runner_.cancel_delayed(DelayedTaskId{id});
    lock.lock();
  }
  // From within the running task itself there is nothing to wait for.
  if (state_->running && state_->runner == std::this_thread::get_id()) return;
  state_->idle.wait(lock, [this] { return !state_->running; });
}

bool TaskHandle::cancelled() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace parlune::tasks
