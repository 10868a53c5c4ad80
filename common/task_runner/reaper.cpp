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
  std::once_flag start;
  std::mutex mutex;
  std::condition_variable idle;  // pending dropped to zero, or a scope ended
  int pending = 0;               // guarded by mutex; handed over, not yet done
  int scopes = 0;                // guarded by mutex; threads inside a ReapScope
  bool closed = false;           // guarded by mutex; the thread has been joined
};

Reaper& state() {
  static parlune::NoDestructor<Reaper> reaper;
  return *reaper;
}

// How deep the calling thread is inside ReapScopes.
thread_local int t_reap_scope_depth = 0;

// Closes the reaper at exit or unload: everything handed over until it is
// idle runs first, work that the work in hand hands over included, and so
// does what a thread inside a ReapScope hands over before it leaves the
// scope (the last owner letting go in a callback while the process ends).
// Then the thread is joined, and later hand-overs are served on the calling
// thread.
struct Closer {
  ~Closer() {
    Reaper& reaper = state();
    // The closing thread's own scope (an exit from within a callback) does
    // not end while it waits here.
    const int own_scope = t_reap_scope_depth > 0 ? 1 : 0;
    {
      std::unique_lock lock(reaper.mutex);
      reaper.idle.wait(lock, [&] { return reaper.pending == 0 && reaper.scopes == own_scope; });
      reaper.closed = true;
    }
    reaper.runner.stop();
  }
};

// The state, with its close registered for the exit. The closer is made
// after the state and before the thread starts, so it goes at exit before
// nothing it needs; the first scope registers it, so that it is there before
// the exit that it has to wait for.
Reaper& registered() {
  Reaper& reaper = state();
  static Closer closer;
  return reaper;
}

// Queues `work` unless the reaper has closed; false then.
bool hand_over(std::function<void()> work) {
  Reaper& reaper = registered();
  {
    std::lock_guard lock(reaper.mutex);
    if (reaper.closed) return false;
    ++reaper.pending;
  }
  // Started while this work counts as pending: the close waits for it, so it
  // never stops the runner before its start has returned.
  std::call_once(reaper.start, [&reaper] { reaper.runner.start(true); });
  reaper.runner.post([&reaper, work = std::move(work)] {
    work();
    std::lock_guard lock(reaper.mutex);
    if (--reaper.pending == 0) reaper.idle.notify_all();
  });
  return true;
}

}  // namespace

ReapScope::ReapScope() {
  if (t_reap_scope_depth++ > 0) return;
  Reaper& reaper = registered();
  std::lock_guard lock(reaper.mutex);
  ++reaper.scopes;
}

ReapScope::~ReapScope() {
  if (--t_reap_scope_depth > 0) return;
  Reaper& reaper = state();
  std::lock_guard lock(reaper.mutex);
  --reaper.scopes;
  reaper.idle.notify_all();
}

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
  if (state().runner.on_worker()) return;
  // A barrier handed over like any work, so that the close waits for it.
  auto reached = std::make_shared<std::promise<void>>();
  std::future<void> done = reached->get_future();
  if (!hand_over([reached] { reached->set_value(); })) return;
  done.wait();
}

}  // namespace parlune::tasks
