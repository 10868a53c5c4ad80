/*
 * Drives DirectoryWatch against a real temporary folder. The fixture puts the watched folder
 * inside a root of its own, so files can move across the watched border without leaving the
 * temporary tree. The tests mostly change the file system first and call wait afterwards, relying
 * on changes being queued from the watch call in SetUp on. The results other than changes (woken,
 * gone, overflow) each have a test.
 */
#include "platform/directory_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/tests/thread_state.h"
#include "testkit/wait/wait.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Action = DirectoryWatch::Action;
using WaitResult = DirectoryWatch::WaitResult;

class DirectoryWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ptest_dirwatch_XXXXXX";
    root_ = ::mkdtemp(pattern);
    folder_ = root_ / "watched";
    std::filesystem::create_directory(folder_);
    std::error_code ec;
    watch_ = DirectoryWatch::create(ec);
    ASSERT_TRUE(watch_) << ec.message();
    ASSERT_TRUE(watch_->watch(folder_, ec)) << ec.message();
  }
  void TearDown() override {
    // The watch goes before its folder does, and the error_code overload keeps a failed removal
    // from throwing out of the teardown.
    watch_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Collects changes until `count` have arrived.
  std::vector<DirectoryWatch::Change> collect(std::size_t count) {
    std::vector<DirectoryWatch::Change> all, batch;
    // Whole batches are appended, so the result can hold more than `count` changes. Any other wait
    // result ends the loop early, which callers notice by the size.
    while (all.size() < count) {
      std::error_code ec;
      if (watch_->wait(batch, ec) != WaitResult::kChanges) break;
      all.insert(all.end(), batch.begin(), batch.end());
    }
    return all;
  }
  std::filesystem::path root_, folder_;
  std::unique_ptr<DirectoryWatch> watch_;
};

TEST_F(DirectoryWatchTest, NameChangesInOrderWithTheirActions) {
  std::filesystem::create_directory(folder_ / "sub");
  std::ofstream(folder_ / "sub" / "inner.txt") << "x";  // not reported: sub-folder
  std::ofstream(folder_ / "a.txt") << "x";
  std::filesystem::rename(folder_ / "a.txt", folder_ / "b.txt");
  std::ofstream(root_ / "outside.txt") << "x";
  std::filesystem::rename(root_ / "outside.txt", folder_ / "moved_in.txt");
  std::filesystem::rename(folder_ / "b.txt", root_ / "moved_out.txt");
  std::filesystem::remove(folder_ / "moved_in.txt");

  // Seven changes: two creations, two halves of the rename inside the folder, and one each for the
  // move in, the move out and the removal. A move across the border reports only the half inside:
  // moved_in.txt arrives as kRenamedNew and b.txt leaves as kRenamedOld.
  const auto changes = collect(7);
  const std::vector<std::pair<std::string, Action>> expected = {
      {"sub", Action::kAdded},          {"a.txt", Action::kAdded},
      {"a.txt", Action::kRenamedOld},   {"b.txt", Action::kRenamedNew},
      {"moved_in.txt", Action::kRenamedNew}, {"b.txt", Action::kRenamedOld},
      {"moved_in.txt", Action::kRemoved},
  };
  ASSERT_EQ(changes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(changes[i].name, expected[i].first) << i;
    EXPECT_EQ(changes[i].action, expected[i].second) << i;
  }
}

TEST_F(DirectoryWatchTest, WakeEndsAWaitAndASecondWatchIsRefused) {
  // Taken here and not in the waker, which has to observe the thread that calls wait.
  const pid_t waiter = testing::current_tid();
  std::thread waker([&] {
    // Inside the wait.
    EXPECT_TRUE(testkit::wait_until([&] { return testing::sleeping(::getpid(), waiter); }));
    watch_->wake();
  });
  std::vector<DirectoryWatch::Change> changes;
  std::error_code ec;
  EXPECT_EQ(watch_->wait(changes, ec), WaitResult::kWoken);
  waker.join();
  // The refusal does not depend on the folder: root_ is a different one from the folder already
  // watched.
  EXPECT_FALSE(watch_->watch(root_, ec));
  EXPECT_EQ(ec, std::errc::device_or_resource_busy);
}

TEST_F(DirectoryWatchTest, FolderRemovedEndsTheWatch) {
  std::filesystem::remove(folder_);
  std::vector<DirectoryWatch::Change> changes;
  std::error_code ec;
  EXPECT_EQ(watch_->wait(changes, ec), WaitResult::kGone);
  // The end is lasting: a second wait returns kGone again instead of blocking.
  EXPECT_EQ(watch_->wait(changes, ec), WaitResult::kGone);
}

TEST_F(DirectoryWatchTest, OverflowIsReportedAndLaterChangesStillArrive) {
  // More changes than the kernel queues (16384 by default) without reading.
  for (int i = 0; i < 17000; ++i) std::ofstream(folder_ / ("f" + std::to_string(i)));
  bool overflowed = false;
  std::vector<DirectoryWatch::Change> changes;
  std::error_code ec;
  // Changes queued before the overflow may be returned first, so reading goes on until it shows;
  // the limit bounds the number of reads.
  for (int reads = 0; reads < 100000 && !overflowed; ++reads) {
    const WaitResult result = watch_->wait(changes, ec);
    ASSERT_NE(result, WaitResult::kError) << ec.message();
    overflowed = result == WaitResult::kOverflow;
  }
  EXPECT_TRUE(overflowed);
  std::ofstream(folder_ / "after.txt");
  const auto later = collect(1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].name, "after.txt");
}

TEST(DirectoryWatch, MissingFolderIsRefused) {
  std::error_code ec;
  auto watch = DirectoryWatch::create(ec);
  ASSERT_TRUE(watch);
  EXPECT_FALSE(watch->watch("/nonexistent/ptest_dirwatch", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace platform
