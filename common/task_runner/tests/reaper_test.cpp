#include "common/task_runner/reaper.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/task_runner/task_runner.h"
#include "testkit/wait/wait.h"

namespace parlune::tasks {
namespace {

// An object whose destructor joins its own worker, released by the last
// owner from inside one of its own tasks: the shape the reaper exists for.
class Owner {
 public:
  explicit Owner(std::function<void()> destroyed) : destroyed_(std::move(destroyed)) { worker_.start(true); }
  ~Owner() {
    worker_.stop();  // would raise on the worker's own thread
    destroyed_();
  }
  TaskRunner& worker() { return worker_; }

 private:
  std::function<void()> destroyed_;
  TaskRunner worker_;
};

TEST(Reaper, DestructionHandedOverFromTheObjectsOwnThreadCompletes) {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> released{false};
  auto owner = std::make_shared<Owner>([&destroyed] { destroyed = true; });
  Owner* raw = owner.get();
  raw->worker().post([&released, owner = std::move(owner)]() mutable {
    // The last reference, let go here; its destructor goes to the reaper.
    run_on_reaper([last = std::move(owner)]() mutable { last.reset(); });
    released = true;
  });
  while (!released.load()) std::this_thread::yield();
  wait_for_reaper();
  EXPECT_TRUE(destroyed.load());
}

TEST(Reaper, JoinsAThreadThatHandsItselfOver) {
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    auto slot = std::make_shared<std::thread>();
    std::atomic<bool> go{false};
    std::atomic<bool> handed{false};
    *slot = std::thread([&ended, &go, &handed, slot] {
      while (!go.load()) std::this_thread::yield();
      join_on_reaper(std::move(*slot));  // hands over the very thread it runs on
      handed = true;
      ++ended;
    });
    go = true;
    while (!handed.load()) std::this_thread::yield();
  }
  wait_for_reaper();
  EXPECT_EQ(ended.load(), 8);
  join_on_reaper(std::thread());  // nothing to join
  wait_for_reaper();
}

TEST(Reaper, WorkHandedOverFromTheReaperRunsAfterTheWorkInHand) {
  std::vector<int> order;  // written on the reaper only
  run_on_reaper([&order] {
    run_on_reaper([&order] { order.push_back(2); });
    wait_for_reaper();  // on the reaper: returns at once
    order.push_back(1);
  });
  wait_for_reaper();  // the outer work has run, so the inner is queued
  wait_for_reaper();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A static that goes after the reaper has closed: its destructor hands over
// as an owner released at exit or unload does.
struct HandsOverAtExit {
  ~HandsOverAtExit() {
    join_on_reaper(std::thread([] { std::fprintf(stderr, "late thread ran\n"); }));
    run_on_reaper([] {});
    wait_for_reaper();
    std::fprintf(stderr, "late hand-over done\n");
  }
};

// At exit the reaper finishes the work that the work in hand hands over,
// and what comes after its close neither waits for ever nor leaves a thread
// to be destroyed unjoined: the process exits with status 0.
TEST(ReaperDeathTest, HandOversAtExitAllEndAndTheProcessExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Made before the reaper's first use in this process, so it goes after the reaper.
        static HandsOverAtExit late;
        run_on_reaper([] {
          run_on_reaper([] { join_on_reaper(std::thread([] { std::fprintf(stderr, "inner thread ran\n"); })); });
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "inner thread ran.*late thread ran.*late hand-over done");
}

// For the exit below: set by a static made after the reaper's close was
// registered, so its destructor runs at exit right before the close; and the
// thread that is about to let go of its object inside a scope.
std::atomic<bool> g_exit_begun{false};
std::atomic<bool> g_in_scope{false};
struct MarksTheExit {
  ~MarksTheExit() { g_exit_begun = true; }
};

// The last owner of an object that joins its own worker may let go inside a
// callback (a ReapScope) while the process exits: the close waits for that
// thread to leave its scope, so the object is still destroyed and its worker
// joined. The owner lets go only once the exiting thread waits, after the
// exit has begun.
TEST(ReaperDeathTest, AnOwnerLettingGoInsideAScopeWhileTheProcessExitsIsStillDestroyed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const pid_t exiting_thread = testkit::current_thread_id();
        // Detached: it ends while the process exits, and nothing joins it.
        std::thread([exiting_thread] {
          const ReapScope scope;
          std::shared_ptr<Owner> owner(new Owner([] { std::fprintf(stderr, "owner destroyed\n"); }),
                                       [](Owner* object) { destroy_or_reap(object); });
          g_in_scope = true;
          while (!g_exit_begun.load() || !testkit::blocked_in_syscall(exiting_thread, {SYS_futex})) {
            std::this_thread::yield();
          }
          owner.reset();
        }).detach();
        while (!g_in_scope.load()) std::this_thread::yield();
        static MarksTheExit mark;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "owner destroyed");
}

}  // namespace
}  // namespace parlune::tasks
