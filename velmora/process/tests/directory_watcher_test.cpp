/*
 * Runs a DirectoryWatcher on temporary folders and checks which changes reach its handler, what
 * gets logged and when watching ends. The recorder is declared before the watcher in each test, so
 * the watcher is destroyed first and its handler never outlives the object it writes to. Changes
 * arrive while the test goes on, so the tests poll until the expected state is reached and then
 * compare.
 */
#include "velmora/process/directory_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velmora/process/tests/test_support.h"

namespace velmora {
namespace {

using velmora::testing::LogCapture;
using velmora::testing::TempDir;

struct Seen {
  std::mutex mutex;
  std::vector<std::pair<std::wstring, std::uint32_t>> changes;
  DirectoryWatcher::Handler handler() {
    // Captures this, so the Seen object must outlive the watcher that holds the handler.
    return [this](const std::wstring& name, std::uint32_t action) {
      std::lock_guard<std::mutex> lock(mutex);
      changes.emplace_back(name, action);
    };
  }
  std::vector<std::pair<std::wstring, std::uint32_t>> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return changes;
  }
  std::size_t size() { return get().size(); }
};

TEST(DirectoryWatcher, RefusesEmptyArgumentsAndASecondStart) {
  TempDir dir;
  Seen seen;
  DirectoryWatcher watcher;
  EXPECT_FALSE(watcher.start(L"", seen.handler()));
  EXPECT_FALSE(watcher.start(dir.path().wstring(), {}));
  EXPECT_FALSE(watcher.is_watching());
  watcher.stop();  // idle: nothing

  ASSERT_TRUE(watcher.start(dir.path().wstring(), seen.handler()));
  EXPECT_FALSE(watcher.start(dir.path().wstring(), seen.handler()));  // the first watch goes on
  std::ofstream(dir.path() / "after_second_start.txt") << "x";
  EXPECT_TRUE(testkit::wait_until([&] { return seen.size() == 1; }));
  EXPECT_EQ(seen.get()[0].first, L"after_second_start.txt");
}

TEST(DirectoryWatcher, ReportsBareNamesInOrderAndNotSubFolders) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  Seen seen;
  DirectoryWatcher watcher;
  ASSERT_TRUE(watcher.start(dir.path().wstring(), seen.handler()));
  std::ofstream(dir.path() / "sub" / "deep.txt") << "x";
  std::ofstream(dir.path() / "crash_1.txt") << "x";
  std::filesystem::rename(dir.path() / "crash_1.txt", dir.path() / "renamed.txt");
  std::filesystem::remove(dir.path() / "renamed.txt");
  ASSERT_TRUE(testkit::wait_until([&] { return seen.size() >= 4; }));
  // Create gives 1, the rename gives 4 for the old name and then 5 for the new one, and remove
  // gives 2. Writing the "x" adds no entry. deep.txt is written first, so a report for it would
  // come ahead of these and break the comparison.
  const std::vector<std::pair<std::wstring, std::uint32_t>> expected = {
      {L"crash_1.txt", 1}, {L"crash_1.txt", 4}, {L"renamed.txt", 5}, {L"renamed.txt", 2}};
  EXPECT_EQ(seen.get(), expected);
}

TEST(DirectoryWatcher, StopEndsTheThreadWithItsLogLineEvenRightAfterStart) {
  TempDir dir;
  LogCapture log;
  for (int i = 0; i < 20; ++i) {
    Seen seen;
    DirectoryWatcher watcher;
    ASSERT_TRUE(watcher.start(dir.path().wstring(), seen.handler()));
    watcher.stop();  // possibly before the thread has begun to watch
    EXPECT_FALSE(watcher.is_watching());
  }
  // Counted without polling: stop() must return only after the thread has logged its line, once in
  // each of the 20 rounds.
  EXPECT_EQ(log.count("Detected directory monitor closure"), 20u);
}

TEST(DirectoryWatcher, MissingFolderIsOnlyLogged) {
  TempDir dir;
  LogCapture log;
  Seen seen;
  DirectoryWatcher watcher;
  // start() still succeeds here; the failure shows later, when is_watching() turns false.
  ASSERT_TRUE(watcher.start((dir.path() / "missing").wstring(), seen.handler()));
  EXPECT_TRUE(testkit::wait_until([&] { return !watcher.is_watching(); }));
  EXPECT_TRUE(log.contains("Failed to open directory: 2"));
  watcher.stop();
}

TEST(DirectoryWatcher, OverflowIsLoggedAndWatchingGoesOn) {
  TempDir dir;
  LogCapture log;
  Seen seen;
  std::atomic<bool> hold{true};
  DirectoryWatcher watcher;
  // The handler blocks on the first change, so the kernel's queue overflows.
  ASSERT_TRUE(watcher.start(dir.path().wstring(), [&](const std::wstring& name, std::uint32_t action) {
    hold.wait(true);
    seen.handler()(name, action);
  }));
  for (int i = 0; i < 17000; ++i) std::ofstream(dir.path() / ("f" + std::to_string(i)));
  // The store alone need not wake a handler blocked in hold.wait(true), so notify_all() must
  // follow it. Later handler calls find false and pass straight through.
  hold = false;
  hold.notify_all();
  ASSERT_TRUE(testkit::wait_until([&] { return log.contains("overflowed"); }, std::chrono::milliseconds(20000)));
  std::ofstream(dir.path() / "after.txt") << "x";
  // An overflow loses an unknown number of changes, so only the last entry is checked, not how
  // many arrived.
  EXPECT_TRUE(testkit::wait_until([&] {
    const auto all = seen.get();
    return !all.empty() && all.back().first == L"after.txt";
  }));
}

}  // namespace
}  // namespace velmora
