// The reaper: one process-wide worker for the work that cannot be done on the
// thread that hands it over. The last owner of an object whose destructor
// joins the owner's threads may let go on one of those very threads (inside a
// callback the object runs there), and a thread cannot join itself; such a
// destruction, or such a join, is handed to the reaper instead of to a thread
// of its own that nobody joins.
//
// The reaper's thread starts on first use and lives until the process exits
// (or the library that holds it unloads). Then it closes: it finishes
// everything handed over until it is idle, work handed over by the work in
// hand included, and what threads inside a ReapScope hand over before they
// leave it (so an object whose last owner lets go in one of its callbacks
// while the process ends is still destroyed, and its threads joined), and is
// joined. What comes after the close (from a thread still ending, or from the
// destructor of a static that goes later) is served on the calling thread: a
// join is made there (a thread that hands over itself is detached and ends on
// its own), other work is dropped, and a wait returns at once.
//
// Thread safety: every function may be called from any thread, the reaper's
// own included (work it hands to itself runs after the work in hand).
#ifndef COMMON_TASK_RUNNER_REAPER_H_
#define COMMON_TASK_RUNNER_REAPER_H_

#include <functional>
#include <thread>

namespace parlune::tasks {

// Runs `work` on the reaper's thread, after everything handed over before it.
// `work` must end by itself (it may wait, bounded).
void run_on_reaper(std::function<void()> work);

// Joins `thread` on the reaper's thread; `thread` may be the calling thread,
// which then ends on its own and is joined after. Nothing for an empty thread.
void join_on_reaper(std::thread thread);

// Waits until everything handed to the reaper before the call is done (tests,
// and owners that must know a destruction has finished). Returns at once on
// the reaper's own thread.
void wait_for_reaper();

// Marks the calling thread, while the scope lives, as one on which the
// destruction of an object handed to destroy_or_reap must not run: a thread
// of the object's that its destructor joins, or one that holds a lock the
// destructor takes (a callback the object runs, with a locked weak reference
// to it or to its owner). Scopes nest. The close at exit waits for every
// thread inside a scope to leave it, so a scope must end by itself, like
// handed-over work.
class ReapScope {
 public:
  ReapScope();
  ~ReapScope();
  ReapScope(const ReapScope&) = delete;
  ReapScope& operator=(const ReapScope&) = delete;
};

// True while the calling thread is inside a ReapScope.
bool in_reap_scope();

// Deletes `object` on the calling thread, or on the reaper when the calling
// thread is inside a ReapScope (the deleter of a shared pointer whose last
// owner may let go there).
template <typename T>
void destroy_or_reap(T* object) {
  if (in_reap_scope()) {
    run_on_reaper([object] { delete object; });
  } else {
    delete object;
  }
}

}  // namespace parlune::tasks

#endif  // COMMON_TASK_RUNNER_REAPER_H_
