// The library's one worker thread: every state change of the library runs as
// a task on it, one at a time, in the order the tasks were added.
//
// Rules the library relies on: a task never runs on the thread that added it
// (not even when that is the worker: a task added there is queued, never run
// inline); a task added by a running task runs after every task already
// queued; no lock is held while a task runs, so a task may add tasks. A task
// must not throw and must not drop the last reference to the executor (the
// destructor joins the worker).
//
// The worker is a task runner's own thread; the executor adds what the
// library needs around it: the process-wide slot, and a destructor that runs
// every task still queued (also those that queued tasks add) before it joins.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_TASK_EXECUTOR_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_TASK_EXECUTOR_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>

namespace parlune::tasks {
class TaskRunner;
}  // namespace parlune::tasks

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

  // Starts the worker; throws std::system_error when it cannot.
  CTaskExecutor();
  // Runs every task still queued, then joins the worker. Must not run on it.
  ~CTaskExecutor() override;
  CTaskExecutor(const CTaskExecutor&) = delete;
  CTaskExecutor& operator=(const CTaskExecutor&) = delete;

  // Empties the process-wide slot; this executor lives on while referenced.
  void DestroyInstance() override;
  void AddTask(const std::function<void()>& task) override;

 private:
  // The worker's task around `task`: runs it, destroys it, then counts it
  // done.
  void RunTask(std::function<void()> task);

  std::size_t pending_ = 0;    // added and not yet run; guarded by the class-wide lock
  std::condition_variable wake_;  // signalled when pending_ drops to zero
  std::unique_ptr<parlune::tasks::TaskRunner> worker_;  // its own thread, from construction on
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_TASK_EXECUTOR_H_
