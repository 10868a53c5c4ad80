// The library's one worker thread: every state change of the library runs as
// a task on it, one at a time, in the order the tasks were added.
//
// Rules the library relies on: a task never runs on the thread that added it
// (not even when that is the worker); a task added by a running task runs
// after every task already queued; no lock is held while a task runs, so a
// task may add tasks. A task must not throw and must not drop the last
// reference to the executor (the destructor joins the worker).
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_TASK_EXECUTOR_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_TASK_EXECUTOR_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ccpluginlibrary {

class ITaskExecutor {
 public:
  virtual ~ITaskExecutor() = default;
  virtual void DestroyInstance() = 0;
  virtual void AddTask(const std::function<void()>& task) = 0;
};

class CTaskExecutor : public ITaskExecutor {
 public:
  // The process-wide executor, created (and its worker started) on first use
  // or after DestroyInstance. Throws std::system_error when the worker cannot
  // be started; the slot then stays empty.
  static std::shared_ptr<CTaskExecutor> GetInstance();
  // Adds `task` to the process-wide executor; dropped silently when there is
  // none. Never waits for the task.
  static void PostTask(const std::function<void()>& task);

  CTaskExecutor();
  // Runs every task still queued, then joins the worker. Must not run on it.
  ~CTaskExecutor() override;
  CTaskExecutor(const CTaskExecutor&) = delete;
  CTaskExecutor& operator=(const CTaskExecutor&) = delete;

  // Empties the process-wide slot; this executor lives on while referenced.
  void DestroyInstance() override;
  void AddTask(const std::function<void()>& task) override;

 private:
  void Run();

  std::thread worker_;
  std::deque<std::function<void()>> tasks_;  // guarded by the class-wide lock
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by the class-wide lock
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_TASK_EXECUTOR_H_
