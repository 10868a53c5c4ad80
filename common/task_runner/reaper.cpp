#include "common/task_runner/reaper.h"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "common/task_runner/task_runner.h"
#include "platform/no_destructor.h"

namespace parlune::tasks {
namespace {

// The reaper's state is never destroyed: hand-overs may come from threads
// that are still ending while the process exits (or the library unloads), and
// from destructors of statics that go after the reaper has closed.
struct Reaper {
  TaskRunner runner;
  std::mutex mutex;
  std::condition_variable idle;  // pending dropped to zero
  int pending = 0;               // guarded by mutex; handed over, not yet done
  bool closed = false;           // guarded by mutex; the thread has been joined
};

Reaper& state() {
  static parlune::NoDestructor<Reaper> reaper;
  return *reaper;
}

// Closes the reaper at exit or unload: everything handed over until it is
// idle runs first, work that the work in hand hands over included, and the
// thread is joined. Later hand-overs are served on the calling thread.
struct Closer {
  ~Closer() {
    Reaper& reaper = state();
    {
      std::unique_lock lock(reaper.mutex);
      reaper.idle.wait(lock, [&] { return reaper.pending == 0; });
      reaper.closed = true;
    }
    reaper.runner.stop();
  }
};

// The started reaper. The closer is made after the state and before the
// thread starts, so it goes at exit before nothing it needs.
Reaper& started() {
  Reaper& reaper = state();
  static Closer closer;
  static const bool running = (reaper.runner.start(true), true);
  (void)running;
  return reaper;
}

// Queues `work` unless the reaper has closed; false then.
bool hand_over(std::function<void()> work) {
  Reaper& reaper = started();
  {
    std::lock_guard lock(reaper.mutex);
    if (reaper.closed) return false;
    ++reaper.pending;
  }
  reaper.runner.post([&reaper, work = std::move(work)] {
    work();
    std::lock_guard lock(reaper.mutex);
    if (--reaper.pending == 0) reaper.idle.notify_all();
  });
  return true;
}

// How deep the calling thread is inside ReapScopes.
thread_local int t_reap_scope_depth = 0;

}  // namespace

ReapScope::ReapScope() { ++t_reap_scope_depth; }
ReapScope::~ReapScope() { --t_reap_scope_depth; }
bool in_reap_scope() { return t_reap_scope_depth > 0; }

void run_on_reaper(std::function<void()> work) {
  // After the close the work is dropped: it exists for what the calling
  // thread cannot do itself, and the process is going.
  (void)hand_over(std::move(work));
}

void join_on_reaper(std::thread thread) {
  if (!thread.joinable()) return;
  // std::function needs a copyable callable; the thread is moved into a holder.
  auto held = std::make_shared<std::thread>(std::move(thread));
  if (hand_over([held] { held->join(); })) return;
  // Closed: joined here, or, when it is the calling thread, left to end on
  // its own (never destroyed while joinable).
  if (held->get_id() == std::this_thread::get_id()) {
    held->detach();
  } else {
    held->join();
  }
}

void wait_for_reaper() {
  if (started().runner.on_worker()) return;
  // A barrier handed over like any work, so that the close waits for it.
  auto reached = std::make_shared<std::promise<void>>();
  std::future<void> done = reached->get_future();
  if (!hand_over([reached] { reached->set_value(); })) return;
  done.wait();
}

}  // namespace parlune::tasks
