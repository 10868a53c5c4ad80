#include "common/task_runner/task_runner.h"

namespace velmora::utils {

TaskRunner::~TaskRunner() {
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
  // The start barrier: returns once everything queued before it has run.
  run_sync([] { return true; });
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
  std::vector<Task> batch;
  while (running_.load()) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      condition_.wait(lock, [this] { return !tasks_.empty(); });
      // The queue and the batch take turns, so both keep their capacity.
      tasks_.swap(batch);
    }
    for (Task& task : batch) task();  // an empty task raises bad_function_call
    batch.clear();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_ended_ = true;
  }
  // Synchronous callers whose call is still queued would wait for ever.
  sync_done_.notify_all();
}

void TaskRunner::post_and_wait(std::function<void()> body) {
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
  if (!call->ran) {
    // The loop ended after its last batch; this call was never taken.
    call->cancelled = true;
    throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                            "TaskRunner stopped before the call ran");
  }
}

TaskHandle::TaskHandle(TaskRunner& runner) : runner_(runner), state_(std::make_shared<State>()) {}

void TaskHandle::post(TaskRunner::Task task) {
  runner_.post([state = state_, task = std::move(task)] {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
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
  });
}

void TaskHandle::cancel() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->cancelled = true;
  // From within the running task itself there is nothing to wait for.
  if (state_->running && state_->runner == std::this_thread::get_id()) return;
  state_->idle.wait(lock, [this] { return !state_->running; });
}

bool TaskHandle::cancelled() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace velmora::utils
