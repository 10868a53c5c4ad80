/*
 * Checks a ring of 50 packet slots that two sides share through mapped memory, down to the byte
 * offsets of its lists. A write takes the slot at the head of the free list and queues it on the
 * filled list; a read takes the head of the filled list and puts the slot back at the tail of the
 * free list. The tests open both sides within one process, and some look at or spoil the same
 * memory through a second mapping. Waits that have to block run on other threads.
 */
#include "migration/src/ipc/channel.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "migration/src/ipc/mempool.h"
#include "migration/src/ipc/tests/test_support.h"
#include "platform/clock.h"
#include "platform/shared_memory.h"
#include "testkit/wait/wait.h"

namespace migration::testing {
namespace {

using namespace std::chrono_literals;

std::int32_t word(const void* base, std::size_t offset) {
  std::int32_t value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(base) + offset, 4);
  return value;
}

// A second look at a ring's mapping, as the other process would have it.
std::unique_ptr<platform::SharedMemory> peek(const std::string& topic) {
  std::error_code ec;
  // Name and size must match what the ring uses: the topic with _shm added, and the full mapping.
  // The view also shows later changes, so one peek serves a whole test.
  return platform::SharedMemory::open(topic + "_shm", kMappingSize, ec);
}

bool writeNumber(Ring& ring, std::uint32_t n, int wait_ms = Ring::kWaitForever) {
  return ring.write(
      [n](Packet& packet) {
        packet.setId("n");
        packet.message().value = n;
        return true;
      },
      false, wait_ms);
}

// Starts from 0xFFFFFFFF, a number no test here writes, so a failed read cannot pass for a packet.
// The limit of a second makes a lost packet fail the test instead of hanging it.
std::uint32_t readNumber(Ring& ring) {
  std::uint32_t n = 0xFFFFFFFF;
  EXPECT_TRUE(ring.read([&n](Packet& packet) { n = packet.message().value; }, 1000));
  return n;
}

// Both processes depend on these offsets, so they are written out as plain numbers: a header of 24
// bytes, 50 nodes of 12 bytes, then the slots. A field that moves is noticed here even if writer
// and reader still agree.
TEST(ChannelTest, FreshRingHasTheAgreedLayout) {
  const std::string topic = uniqueTopic("layout");
  Ring writer(Ring::kWriter);
  ASSERT_TRUE(writer.open(topic));
  EXPECT_EQ(writer.mapping_size(), kMappingSize);
  auto view = peek(topic);
  ASSERT_NE(view, nullptr);
  const auto* base = static_cast<const std::uint8_t*>(view->data());
  EXPECT_EQ(word(base, 0), 0);    // free head
  EXPECT_EQ(word(base, 4), 49);   // free tail
  EXPECT_EQ(base[8], 0);          // free lock
  EXPECT_EQ(word(base, 12), -1);  // filled head
  EXPECT_EQ(word(base, 16), -1);  // filled tail
  EXPECT_EQ(base[20], 0);         // filled lock
  for (int i = 0; i < 50; ++i) {
    // Node 1, for example, starts at 24 + 12 = 36 and holds next 2, previous 0 and its own index
    // 1. The missing neighbours of nodes 0 and 49 are written as -1.
    const std::size_t node = 24 + 12 * static_cast<std::size_t>(i);
    EXPECT_EQ(word(base, node + 0), i == 49 ? -1 : i + 1) << i;
    EXPECT_EQ(word(base, node + 4), i - 1) << i;
    EXPECT_EQ(word(base, node + 8), i) << i;
  }
  // The slots begin at 24 + 50 * 12 = 624 and take up the other 207600 bytes, 4152 for each of the
  // 50.
  for (std::size_t at = 624; at < kMappingSize; ++at) ASSERT_EQ(base[at], 0) << at;
}

TEST(ChannelTest, OpeningAnExistingRingKeepsItsContents) {
  const std::string topic = uniqueTopic("keep");
  Ring writer(Ring::kWriter);
  ASSERT_TRUE(writer.open(topic));
  ASSERT_TRUE(writeNumber(writer, 7));
  Ring reader(Ring::kReader);
  ASSERT_TRUE(reader.open(topic));
  auto view = peek(topic);
  ASSERT_NE(view, nullptr);
  // The reader's open must not build the lists again. After a reset the filled head would be -1
  // and the free head 0, and the queued 7 would be lost.
  EXPECT_EQ(word(view->data(), 12), 0);  // slot 0 queued
  EXPECT_EQ(word(view->data(), 0), 1);   // free list starts at 1
  EXPECT_EQ(readNumber(reader), 7u);
  // The slot went back to the end of the free list.
  EXPECT_EQ(word(view->data(), 4), 0);
  EXPECT_EQ(word(view->data(), 12), -1);
}

TEST(ChannelTest, PacketsArriveInTheOrderTheyWereQueued) {
  const std::string topic = uniqueTopic("fifo");
  Ring writer(Ring::kWriter);
  Ring reader(Ring::kReader);
  ASSERT_TRUE(writer.open(topic));
  ASSERT_TRUE(reader.open(topic));
  std::uint32_t next = 0;
  // Several rounds, so slots are reused in a changing order.
  for (int round = 0; round < 3; ++round) {
    // A round uses 80 slots, so the free list starts 30 further on each time: at slot 0, then 30,
    // then 10.
    for (std::uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(writeNumber(writer, round * 100 + i, 0));
    for (std::uint32_t i = 0; i < 50; ++i) EXPECT_EQ(readNumber(reader), round * 100 + i);
    for (std::uint32_t i = 0; i < 30; ++i) ASSERT_TRUE(writeNumber(writer, 1000 + next++, 0));
    next -= 30;
    for (std::uint32_t i = 0; i < 30; ++i) EXPECT_EQ(readNumber(reader), 1000 + next++);
  }
}

TEST(ChannelTest, FiftyFirstWriteWaitsForARead) {
  const std::string topic = uniqueTopic("full");
  Ring writer(Ring::kWriter);
  Ring reader(Ring::kReader);
  ASSERT_TRUE(writer.open(topic));
  ASSERT_TRUE(reader.open(topic));
  for (std::uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(writeNumber(writer, i, 0));
  EXPECT_FALSE(writeNumber(writer, 99, 20));  // a limited wait gives up
  std::atomic<pid_t> writing{0};
  auto blocked = std::async(std::launch::async, [&] {
    // Set by the writing thread itself, so the test can look for exactly that thread asleep in a
    // futex call.
    writing = testkit::current_thread_id();
    return writeNumber(writer, 50);
  });
  // Asleep in the wait for a free slot, and still there.
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::blocked_in_syscall(writing.load(), {SYS_futex}); }));
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(readNumber(reader), 0u);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  for (std::uint32_t i = 1; i <= 50; ++i) EXPECT_EQ(readNumber(reader), i);
}

TEST(ChannelTest, StopWakesABlockedReaderAndABlockedWriter) {
  const std::string topic = uniqueTopic("stop");
  Ring writer(Ring::kWriter);
  Ring reader(Ring::kReader);
  ASSERT_TRUE(writer.open(topic));
  ASSERT_TRUE(reader.open(topic));
  for (std::uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(writeNumber(writer, i, 0));
  std::atomic<pid_t> writing{0};
  std::atomic<pid_t> reading{0};
  auto blockedWriter = std::async(std::launch::async, [&] {
    writing = testkit::current_thread_id();
    return writeNumber(writer, 50);
  });
  // The blocked reader needs a topic of its own: the first ring is full, so a read there would
  // return at once.
  Ring other(Ring::kReader);
  const std::string emptyTopic = uniqueTopic("stopempty");
  ASSERT_TRUE(other.open(emptyTopic));
  auto blockedReader = std::async(std::launch::async, [&] {
    reading = testkit::current_thread_id();
    return other.read([](Packet&) {}, Ring::kWaitForever);
  });
  // Both asleep in their waits, and still there.
  ASSERT_TRUE(testkit::wait_until([&] {
    return testkit::blocked_in_syscall(writing.load(), {SYS_futex}) &&
           testkit::blocked_in_syscall(reading.load(), {SYS_futex});
  }));
  EXPECT_EQ(blockedWriter.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(blockedReader.wait_for(0s), std::future_status::timeout);
  writer.stop();
  other.stop();
  ASSERT_EQ(blockedWriter.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(blockedReader.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blockedWriter.get());
  EXPECT_FALSE(blockedReader.get());
  // After a stop: no more writes; reads only while something is queued.
  EXPECT_FALSE(writeNumber(writer, 1, 0));
  // A stop acts on the object it is called on, so the reader needs its own. It still hands out
  // what was queued before, here number 0.
  reader.stop();
  EXPECT_EQ(readNumber(reader), 0u);
  writer.close();
  EXPECT_FALSE(writeNumber(writer, 1, 0));
}

TEST(ChannelTest, AFailedFillerIsReportedAndItsSlotFreed) {
  const std::string topic = uniqueTopic("filler");
  Ring writer(Ring::kWriter);
  ASSERT_TRUE(writer.open(topic));
  auto view = peek(topic);
  ASSERT_NE(view, nullptr);
  bool slotTouched = false;
  EXPECT_FALSE(writer.write(
      [&](Packet& packet) {
        packet.setId("half written");
        slotTouched = true;
        return false;
      },
      false, 0));
  EXPECT_TRUE(slotTouched);
  // Slot 0 had been taken for this write. Giving it back puts it behind slot 49, so the free tail
  // moves from 49 to 0.
  EXPECT_EQ(word(view->data(), 12), -1);  // nothing queued
  EXPECT_EQ(word(view->data(), 4), 0);    // slot 0 back at the end of the free list
  EXPECT_EQ(static_cast<const std::uint8_t*>(view->data())[624], 0);  // and the slot untouched
}

TEST(ChannelTest, ModesAreKept) {
  const std::string topic = uniqueTopic("mode");
  Ring writer(Ring::kWriter);
  Ring reader(Ring::kReader);
  ASSERT_TRUE(writer.open(topic));
  ASSERT_TRUE(reader.open(topic));
  EXPECT_FALSE(reader.write([](Packet&) { return true; }, false, 0));
  EXPECT_FALSE(writer.read([](Packet&) {}, 0));
}

// A peer that dies holding a list lock, or that leaves an impossible index,
// makes the ring fail instead of hanging or running wild.
TEST(ChannelTest, ADeadPeerOrABadListBreaksTheRing) {
  // One packet is queued (slot 0) before the mapping is spoiled.
  struct Case {
    const char* name;
    std::size_t offset;
    std::int32_t value;
    bool byte;
    bool wrote, read, writerBroken, readerBroken;
  };
  // What still works depends on the end of the list a side touches. With the free lock held, the
  // reader gets its packet from the filled list and returns true, then breaks because it cannot
  // give the slot back. A free head of 50, one past the last index, stops the writer, which takes
  // from the head, but not the reader, which adds at the tail. A filled head of -7 does the
  // reverse; -1 would just mean an empty list.
  const Case cases[] = {
      {"free lock held", 8, 1, true, false, true, true, true},
      {"filled lock held", 20, 1, true, false, false, true, true},
      {"free head out of range", 0, 50, false, false, true, true, false},
      {"filled head out of range", 12, -7, false, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string topic = uniqueTopic("dead");
    Ring writer(Ring::kWriter);
    Ring reader(Ring::kReader);
    ASSERT_TRUE(writer.open(topic));
    ASSERT_TRUE(reader.open(topic));
    ASSERT_TRUE(writeNumber(writer, 1, 0));
    auto view = peek(topic);
    ASSERT_NE(view, nullptr);
    auto* base = static_cast<std::uint8_t*>(view->data());
    if (c.byte) {
      base[c.offset] = 1;
    } else {
      std::memcpy(base + c.offset, &c.value, 4);
    }
    const auto began = platform::Clock::real().steady_now();
    EXPECT_EQ(writeNumber(writer, 2, 0), c.wrote);
    EXPECT_EQ(reader.read([](Packet&) {}, 0), c.read);
    EXPECT_LT(platform::Clock::real().steady_now() - began, 5s);
    EXPECT_EQ(writer.broken(), c.writerBroken);
    EXPECT_EQ(reader.broken(), c.readerBroken);
    // A broken side fails at once from then on.
    if (c.writerBroken) {
      // The unlimited wait shows that this failure is not a time limit running out.
      EXPECT_FALSE(writeNumber(writer, 3, Ring::kWaitForever));
    }
    if (c.readerBroken) {
      EXPECT_FALSE(reader.read([](Packet&) {}, Ring::kWaitForever));
    }
  }
}

// Either side may be the one that creates the ring, so both open at the same time, ten times over
// on new topics. The 5 coming through shows that they ended up on one set of lists.
TEST(ChannelTest, TwoSidesOpeningAtOnceShareOneRing) {
  for (int round = 0; round < 10; ++round) {
    const std::string topic = uniqueTopic("race");
    Ring writer(Ring::kWriter);
    Ring reader(Ring::kReader);
    auto a = std::async(std::launch::async, [&] { return writer.open(topic); });
    auto b = std::async(std::launch::async, [&] { return reader.open(topic); });
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    ASSERT_TRUE(writeNumber(writer, 5, 0));
    EXPECT_EQ(readNumber(reader), 5u);
  }
}

TEST(ChannelTest, BadNamesDoNotOpen) {
  Ring ring(Ring::kWriter);
  EXPECT_FALSE(ring.open("has/slash"));
  EXPECT_FALSE(ring.open(std::string(300, 'x')));
  EXPECT_FALSE(writeNumber(ring, 1, 0));
}

}  // namespace
}  // namespace migration::testing
