#include "common/task_runner/reaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "common/task_runner/task_runner.h"

namespace parlune::tasks {
namespace {

// An object whose destructor joins its own worker, released by the last
// owner from inside one of its own tasks: the shape the reaper exists for.
class Owner {
 public:
  explicit Owner(std::atomic<bool>& destroyed) : destroyed_(destroyed) { worker_.start(true); }
  ~Owner() {
    worker_.stop();  // would raise on the worker's own thread
    destroyed_ = true;
  }
  TaskRunner& worker() { return worker_; }

 private:
  std::atomic<bool>& destroyed_;
  TaskRunner worker_;
};

TEST(Reaper, DestructionHandedOverFromTheObjectsOwnThreadCompletes) {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> released{false};
  auto owner = std::make_shared<Owner>(destroyed);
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

}  // namespace
}  // namespace parlune::tasks
