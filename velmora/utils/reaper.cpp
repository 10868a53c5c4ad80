#include "velmora/utils/reaper.h"

#include <memory>
#include <utility>

#include "velmora/utils/task_runner.h"

namespace velmora::utils {
namespace {

TaskRunner& reaper() {
  // Destroyed at exit, after every static object constructed before its first
  // use; its destructor runs what is queued and joins the thread.
  static TaskRunner runner;
  static const bool started = (runner.start(true), true);
  (void)started;
  return runner;
}

}  // namespace

void run_on_reaper(std::function<void()> work) { reaper().post(std::move(work)); }

void join_on_reaper(std::thread thread) {
  if (!thread.joinable()) return;
  // std::function needs a copyable callable; the thread is moved into a holder.
  auto held = std::make_shared<std::thread>(std::move(thread));
  reaper().post([held] { held->join(); });
}

void wait_for_reaper() {
  TaskRunner& runner = reaper();
  if (runner.on_worker()) return;
  runner.run_sync([] {});
}

}  // namespace velmora::utils
