#include "velmora_effects/src/task_runner.h"

namespace velmora::effects {

TaskRunner::~TaskRunner() {
  stop();
  // Tasks that never ran are destroyed with the queue.
}

void TaskRunner::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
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

}  // namespace velmora::effects
