#include "headset/plugin/CallControlPluginLibrary/task_executor.h"

#include <mutex>
#include <utility>

#include "common/task_runner/task_runner.h"

namespace ccpluginlibrary {

namespace {

// Guards every executor's pending count, and the instance slot.
std::mutex& ExecutorLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<CTaskExecutor>& InstanceSlot() {
  static std::shared_ptr<CTaskExecutor> slot;
  return slot;
}

}  // namespace

std::shared_ptr<CTaskExecutor> CTaskExecutor::GetInstance() {
  std::lock_guard<std::mutex> lock(ExecutorLock());
  auto& slot = InstanceSlot();
  if (!slot) slot = std::make_shared<CTaskExecutor>();
  return slot;
}

void CTaskExecutor::PostTask(const std::function<void()>& task) {
  std::shared_ptr<CTaskExecutor> executor;
  {
    std::lock_guard<std::mutex> lock(ExecutorLock());
    executor = InstanceSlot();
  }
  if (executor) executor->AddTask(task);
}

CTaskExecutor::CTaskExecutor() : worker_(std::make_unique<parlune::tasks::TaskRunner>()) { worker_->start(true); }

CTaskExecutor::~CTaskExecutor() {
  // Every task added before now, and every task those add in turn, runs
  // first: the runner's stop would drop what a task queues after it.
  if (!worker_->on_worker()) {
    std::unique_lock<std::mutex> lock(ExecutorLock());
    wake_.wait(lock, [this] { return pending_ == 0; });
  }
  // On the worker itself this raises (resource deadlock), as a join there does.
  worker_->stop();
}

void CTaskExecutor::DestroyInstance() {
  std::shared_ptr<CTaskExecutor> dropped;
  {
    std::lock_guard<std::mutex> lock(ExecutorLock());
    dropped = std::exchange(InstanceSlot(), nullptr);
  }
  // `dropped` may be the last reference; it goes outside the lock so that the
  // destructor can take it.
}

void CTaskExecutor::AddTask(const std::function<void()>& task) {
  // Queued under the class-wide lock, so tasks run in the order in which
  // their AddTask took it. Always queued, also from the worker.
  std::lock_guard<std::mutex> lock(ExecutorLock());
  ++pending_;
  worker_->post([this, task = task]() mutable {
    std::function<void()> run;
    run.swap(task);
    RunTask(std::move(run));
  });
}

void CTaskExecutor::RunTask(std::function<void()> task) {
  task();
  // Destroyed before the count goes down: a task's captures may hold the
  // last reference to something that a later task, or the destructor's
  // caller, expects gone.
  task = nullptr;
  std::lock_guard<std::mutex> lock(ExecutorLock());
  if (--pending_ == 0) wake_.notify_all();
}

}  // namespace ccpluginlibrary
