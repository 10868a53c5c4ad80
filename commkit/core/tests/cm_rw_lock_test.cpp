/*
 * Checks a reader-writer lock through its state value: the number of readers inside, -1 for a
 * writer, 0 when free. One test follows the state on a single thread, one forces a fixed order of
 * waiting threads, and one runs mixed readers and writers without any order. The ordering test
 * moves on only after the lock's own waiting counters show that a thread is blocked, so it does
 * not depend on sleeps.
 */
#include "commkit/core/cm_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "commkit/core/tests/test_support.h"
#include "testkit/wait/wait.h"

namespace {
namespace rw_lock_test {

TEST(RwLockTest, ReadersShareAndWriterIsExclusive) {
  CCmRwLock lock;
  lock.LockRead();
  lock.LockRead();
  EXPECT_EQ(lock.GetState(), 2);
  lock.Unlock();
  lock.Unlock();
  EXPECT_EQ(lock.GetState(), 0);
  {
    CCmRwLockWriteGuard guard(lock);
    EXPECT_EQ(lock.GetState(), -1);
  }
  {
    CCmRwLockReadGuard guard(lock);
    EXPECT_EQ(lock.GetState(), 1);
  }
  EXPECT_EQ(lock.GetState(), 0);
}

// Two readers hold; a writer waits; a new reader waits behind the writer; the
// last reader's Unlock lets the writer in; the writer's Unlock lets the
// waiting reader in.
TEST(RwLockTest, WaitingWriterGoesBeforeNewReaders) {
  CCmRwLock lock;
  std::atomic<bool> releaseReaders{false};
  std::atomic<int> readersIn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) readers.emplace_back([&] {
    lock.LockRead();
    ++readersIn;
    // Blocks while the value is still false. If it is already true the call returns at once, so a
    // notify that comes earlier is not lost.
    releaseReaders.wait(false);
    lock.Unlock();
  });
  ASSERT_TRUE(testkit::wait_until([&] { return readersIn == 2; }));

  std::atomic<bool> writerIn{false};
  std::atomic<bool> releaseWriter{false};
  std::thread writer([&] {
    lock.LockWrite();
    writerIn = true;
    releaseWriter.wait(false);
    lock.Unlock();
  });
  ASSERT_TRUE(testkit::wait_until([&] { return lock.GetWaitingWriters() == 1; }));

  std::atomic<bool> lateReaderStarted{false};
  std::atomic<bool> lateReaderIn{false};
  std::thread lateReader([&] {
    lateReaderStarted = true;
    lock.LockRead();
    lateReaderIn = true;
    lock.Unlock();
  });
  // The started flag alone is set before LockRead(); only the waiting count shows that the thread
  // is really queued.
  ASSERT_TRUE(testkit::wait_until([&] { return lateReaderStarted.load() && lock.GetWaitingReaders() == 1; }));
  EXPECT_FALSE(lateReaderIn);  // a writer waits: new readers wait too
  EXPECT_FALSE(writerIn);
  EXPECT_EQ(lock.GetState(), 2);

  releaseReaders = true;
  releaseReaders.notify_all();
  for (auto& t : readers) t.join();
  ASSERT_TRUE(testkit::wait_until([&] { return writerIn.load(); }));
  EXPECT_EQ(lock.GetState(), -1);
  EXPECT_EQ(lock.GetWaitingReaders(), 1);
  EXPECT_FALSE(lateReaderIn);

  releaseWriter = true;
  releaseWriter.notify_all();
  writer.join();
  lateReader.join();
  EXPECT_TRUE(lateReaderIn);
  EXPECT_EQ(lock.GetState(), 0);
}

TEST(RwLockTest, ManyThreadsKeepTheStateConsistent) {
  CCmRwLock lock;
  int shared = 0;  // written under the exclusive lock only
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] {
    for (int i = 0; i < 2000; ++i) {
      // Picks every fourth round for writing, shifted by the thread number. Each thread writes
      // 2000 / 4 = 500 times, so four threads add up to the 2000 expected below; a lost update
      // would give less.
      if ((i + t) % 4 == 0) {
        CCmRwLockWriteGuard guard(lock);
        ++shared;
      } else {
        CCmRwLockReadGuard guard(lock);
        if (shared < 0) ++bad;
      }
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared, 2000);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(lock.GetState(), 0);
}

}  // namespace rw_lock_test
}  // namespace
