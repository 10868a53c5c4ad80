#include "headset/plugin/CallControlPluginLibrary/task_executor.h"

#include <utility>

namespace ccpluginlibrary {

namespace {

// Guards every executor's queue and stop flag, and the instance slot.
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

CTaskExecutor::CTaskExecutor() { worker_ = std::thread(&CTaskExecutor::Run, this); }

CTaskExecutor::~CTaskExecutor() {
  {
    std::lock_guard<std::mutex> lock(ExecutorLock());
    stop_ = true;
    wake_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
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
  std::lock_guard<std::mutex> lock(ExecutorLock());
  tasks_.push_back(task);
  wake_.notify_one();
}

void CTaskExecutor::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(ExecutorLock());
      if (stop_) break;
      if (tasks_.empty()) {
        wake_.wait(lock);
        continue;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  // Stopping: what was queued before the stop still runs, in order.
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(ExecutorLock());
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace ccpluginlibrary
