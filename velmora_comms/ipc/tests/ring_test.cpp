/*
 * Checks the ring from its bytes up: segment layout, first-in first-out order, full and empty
 * rings, kept slots, both kinds of close, and opening against a racing, undersized or killed
 * partner. Many tests open a reader and a writer pipe on one fresh name in the same process, so
 * both map the same segment; the last two put the writer in a peer process. Test values travel in
 * payload.size, with no payload bytes filled in. Small helpers write and read single packets, and
 * pool_of looks at the lists directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/shared_memory.h"
#include "velmora_comms/controller/velmora_packet.h"
#include "velmora_comms/ipc/mempool.h"
#include "velmora_comms/ipc/pipe.h"
#include "velmora_comms/ipc/tests/support.h"

namespace velmora::ipc {
namespace {

using comms::VelmoraPacket;
using testing::unique_topic;
using Clock = std::chrono::steady_clock;

using small_slot = packet<VelmoraPacket<64>>;
using small_pipe = pipe<small_slot, 6>;
using single_pipe = pipe<small_slot, 1>;

// Mode 0 opens a reader and mode 1 a writer. A failed open is reported, but the pipe is returned
// all the same and the test goes on.
template <typename Pipe>
std::shared_ptr<Pipe> open_pipe(std::int32_t mode, const std::string& name) {
  auto ring = std::make_shared<Pipe>(mode);
  EXPECT_TRUE(ring->open(name)) << name;
  return ring;
}

// The temporary mapping pointer is gone on return, so the ring must keep its view while the pool
// is in use. Once the view is released the mapping is null and this must not be called.
mempool pool_of(const std::shared_ptr<ring>& core) {
  return mempool(core->mapping()->data(), core->geometry());
}

bool write_value(small_pipe& ring, std::uint64_t value, bool overwrite = false, std::int32_t timeout = 500) {
  return ring.write([value](small_slot& slot) { slot.payload.size = value; }, overwrite, timeout);
}

// Reads one packet and returns its value, -1 when nothing was read.
long long read_value(small_pipe& ring, std::int32_t timeout = 0) {
  // -1 works as the mark for nothing read because the tests send small non-negative values. With
  // the default time-out of 0 the read tries once and does not wait.
  long long value = -1;
  ring.read(
      [&](small_slot& slot, const small_pipe::release_function&) {
        value = static_cast<long long>(slot.payload.size);
        return true;
      },
      nullptr, timeout);
  return value;
}

// Each ring of the system maps to the stated size, and a fresh segment holds
// exactly the initial lists and nodes, with zero slot bytes.
template <std::size_t N, std::int32_t D>
void check_fresh_ring(std::size_t expected_size, std::size_t expected_slots_offset) {
  using slot_t = packet<VelmoraPacket<N>>;
  using pipe_t = pipe<slot_t, D>;
  // A slot adds 144 bytes to its payload capacity. For N = 1048576 that is 1048720, and with a
  // single slot starting at byte 40 the mapping comes to 1048760 bytes.
  static_assert(sizeof(slot_t) == N + 88 + 56);
  EXPECT_EQ(pipe_t::geometry.mapping_size(), expected_size);
  EXPECT_EQ(pipe_t::geometry.slots_offset(), expected_slots_offset);

  const std::string name = unique_topic("geo");
  auto ring = open_pipe<pipe_t>(0, name);
  ASSERT_TRUE(ring->core()->mapping());
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm/" + name + "_shm").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), expected_size);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto* bytes = static_cast<const unsigned char*>(ring->core()->mapping()->data());
  // Six 32-bit words cover the 24 header bytes. Words 2 and 5 each hold a spin byte and three
  // unused bytes, so those are checked as bytes instead.
  std::int32_t words[6];
  std::memcpy(words, bytes, sizeof(words));
  EXPECT_EQ(words[0], 0);      // available head
  EXPECT_EQ(words[1], D - 1);  // available tail
  EXPECT_EQ(bytes[8], 0);      // spin byte
  EXPECT_EQ(words[3], -1);     // filled head
  EXPECT_EQ(words[4], -1);     // filled tail
  EXPECT_EQ(bytes[20], 0);
  for (std::size_t unused : {9u, 10u, 11u, 21u, 22u, 23u}) EXPECT_EQ(bytes[unused], 0) << unused;
  // Each node is next, previous and its own index, 12 bytes in all. At depth 6 node 0 is {1, -1,
  // 0} and node 5 is {-1, 4, 5}, so every slot starts out available, in index order.
  for (std::int32_t i = 0; i < D; ++i) {
    std::int32_t node[3];
    std::memcpy(node, bytes + 24 + 12 * i, sizeof(node));
    EXPECT_EQ(node[0], i + 1 < D ? i + 1 : -1) << "node " << i;
    EXPECT_EQ(node[1], i - 1) << "node " << i;
    EXPECT_EQ(node[2], i) << "node " << i;
  }
  // The nodes end at 24 + 12 * D: at depth 1 that is 36, leaving four pad bytes before the slots
  // at 40; at depth 6 it is 96 and there is no padding.
  for (std::size_t pad = 24 + 12 * D; pad < expected_slots_offset; ++pad) EXPECT_EQ(bytes[pad], 0);
  for (std::int32_t i = 0; i < D; ++i) {
    const unsigned char* slot = bytes + expected_slots_offset + static_cast<std::size_t>(i) * sizeof(slot_t);
    EXPECT_EQ(slot[0], 0);
    EXPECT_EQ(slot[55], 0);
    EXPECT_EQ(slot[sizeof(slot_t) - 1], 0);
  }
  // Depth 1: node 0 is {-1, -1, 0} and the available head and tail are both 0.
  mempool pool = pool_of(ring->core());
  EXPECT_EQ(pool.head(slot_list_id::available), 0);
  EXPECT_EQ(pool.tail(slot_list_id::available), D - 1);
}

TEST(Ring, EveryRingGeometryMapsToItsSizeAndStartsFresh) {
  check_fresh_ring<1048576, 1>(1048760, 40);
  check_fresh_ring<2073600, 6>(12442560, 96);
  check_fresh_ring<8294400, 6>(49767360, 96);
  check_fresh_ring<8294400, 10>(82945584, 144);
}

TEST(Ring, ListsStayFirstInFirstOutUnderTwoWriterThreads) {
  const std::string name = unique_topic("fifo");
  auto reader = open_pipe<small_pipe>(0, name);
  auto writer = open_pipe<small_pipe>(1, name);
  constexpr std::uint64_t kPerThread = 400;
  std::atomic<int> failures{0};
  // The thread's tag sits in the high 32 bits and its sequence number in the low ones, so the
  // reader can check each thread's order separately; how the two interleave is left open. Sending
  // 800 packets through 6 slots means the slots are reused many times.
  auto produce = [&](std::uint64_t thread_tag) {
    for (std::uint64_t i = 0; i < kPerThread; ++i) {
      if (!write_value(*writer, (thread_tag << 32) | i, false, 2000)) ++failures;
    }
  };
  std::thread a(produce, 1);
  std::thread b(produce, 2);
  std::map<std::uint64_t, std::uint64_t> next{{1, 0}, {2, 0}};
  std::uint64_t received = 0;
  bool in_order = true;
  while (received < 2 * kPerThread) {
    const bool got = reader->read(
        [&](small_slot& slot, const small_pipe::release_function&) {
          const std::uint64_t tag = slot.payload.size >> 32;
          const std::uint64_t seq = slot.payload.size & 0xffffffffu;
          if (next[tag] != seq) in_order = false;
          next[tag] = seq + 1;
          ++received;
          return true;
        },
        nullptr, 2000);
    if (!got) break;
  }
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(received, 2 * kPerThread);
  EXPECT_TRUE(in_order);
  mempool pool = pool_of(writer->core());
  EXPECT_EQ(pool.head(slot_list_id::filled), -1);
}

TEST(Ring, OverwriteDropsTheOldestUnreadPacket) {
  const std::string name = unique_topic("ovw");
  auto reader = open_pipe<small_pipe>(0, name);
  auto writer = open_pipe<small_pipe>(1, name);
  for (std::uint64_t i = 0; i < 6; ++i) ASSERT_TRUE(write_value(*writer, i));
  const auto start = Clock::now();
  // The six slots hold 0 to 5, so this write takes the one with 0; the reader then gets 1 to 5
  // followed by 100.
  ASSERT_TRUE(write_value(*writer, 100, true));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // no wait for a slot (generous: only a hang fails)
  std::vector<long long> seen;
  for (long long v; (v = read_value(*reader)) >= 0;) seen.push_back(v);
  EXPECT_EQ(seen, (std::vector<long long>{1, 2, 3, 4, 5, 100}));
}

TEST(Ring, FullRingWithoutOverwriteTimesOutAfterItsWait) {
  const std::string name = unique_topic("full");
  auto reader = open_pipe<single_pipe>(0, name);
  auto writer = open_pipe<single_pipe>(1, name);
  ASSERT_TRUE(writer->write([](small_slot& s) { s.payload.size = 1; }, false, 500));
  const auto start = Clock::now();
  EXPECT_FALSE(writer->write([](small_slot& s) { s.payload.size = 2; }, false, 500));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(450));

  // Read with time-out 0 on an empty ring does not wait.
  auto empty_reader = open_pipe<single_pipe>(0, unique_topic("empty"));
  const auto empty_start = Clock::now();
  EXPECT_FALSE(empty_reader->read([](small_slot&, const single_pipe::release_function&) { return true; }, nullptr, 0));
  EXPECT_LT(Clock::now() - empty_start, std::chrono::seconds(5));  // generous: only a hang fails
}

TEST(Ring, KeptSlotsRaiseTheInUseCountAndBlockWriters) {
  const std::string name = unique_topic("kept");
  auto reader = open_pipe<small_pipe>(0, name);
  auto writer = open_pipe<small_pipe>(1, name);
  std::vector<small_pipe::release_function> kept;
  for (std::uint64_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(write_value(*writer, i));
    ASSERT_TRUE(reader->read(
        [&](small_slot&, const small_pipe::release_function& release) {
          // Copying release and returning false keeps the slot, so after round i the count is i +
          // 1, and after six rounds both lists are empty.
          kept.push_back(release);
          return false;
        },
        nullptr, 0));
    EXPECT_EQ(reader->in_use_count(), static_cast<std::int32_t>(i + 1));
  }
  EXPECT_FALSE(writer->write([](small_slot&) {}, false, 20));
  kept.front()();
  kept.front()();  // a second call changes nothing
  EXPECT_EQ(reader->in_use_count(), 5);
  // The one released slot takes the 9 and nothing more, so the double call did not list its node
  // twice.
  EXPECT_TRUE(write_value(*writer, 9, false, 20));
  EXPECT_FALSE(write_value(*writer, 10, false, 20));
  for (std::size_t i = 1; i < kept.size(); ++i) kept[i]();
  // The 9 is still unread, but a filled slot is not in use, so the count reaches zero.
  EXPECT_EQ(reader->in_use_count(), 0);
}

TEST(Ring, DeferredCloseKeepsTheViewUntilTheLastKeptSlotReturns) {
  const std::string name = unique_topic("defer");
  auto reader = open_pipe<small_pipe>(0, name);
  auto writer = open_pipe<small_pipe>(1, name);
  ASSERT_TRUE(write_value(*writer, 1));
  ASSERT_TRUE(write_value(*writer, 2));
  small_pipe::release_function kept;
  const small_slot* kept_slot = nullptr;
  ASSERT_TRUE(reader->read(
      [&](small_slot& slot, const small_pipe::release_function& release) {
        kept = release;
        kept_slot = &slot;
        return false;
      },
      nullptr, 0));
  const auto start = Clock::now();
  reader->close(false);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // generous: only a hang fails
  EXPECT_TRUE(testing::shm_objects(name).empty());
  // Still mapped: a written slot can still be read.
  EXPECT_EQ(read_value(*reader), 2);
  EXPECT_TRUE(reader->core()->mapping());
  EXPECT_EQ(kept_slot->payload.size, 1u);
  kept();
  EXPECT_FALSE(reader->core()->mapping());
  EXPECT_EQ(read_value(*reader), -1);
  reader->close(false);  // a second close does nothing
}

TEST(Ring, ImmediateCloseUnmapsButKeptSlotBytesStayValid) {
  const std::string name = unique_topic("imm");
  auto reader = open_pipe<small_pipe>(0, name);
  auto writer = open_pipe<small_pipe>(1, name);
  ASSERT_TRUE(write_value(*writer, 42));
  small_pipe::release_function kept;
  const small_slot* kept_slot = nullptr;
  ASSERT_TRUE(reader->read(
      [&](small_slot& slot, const small_pipe::release_function& release) {
        kept = release;
        kept_slot = &slot;
        return false;
      },
      nullptr, 0));
  reader->close(true);
  EXPECT_FALSE(reader->core()->mapping());
  reader.reset();
  writer.reset();
  // The release function still owns the mapping.
  EXPECT_EQ(kept_slot->payload.size, 42u);
  kept();
  EXPECT_TRUE(testing::shm_objects(name).empty());
}

TEST(Ring, WriteAfterCloseFailsAtOnceAndEmptyWriterReturnsTheSlot) {
  const std::string name = unique_topic("after");
  auto reader = open_pipe<small_pipe>(0, name);
  auto writer = open_pipe<small_pipe>(1, name);
  ASSERT_TRUE(writer->write(nullptr, false, 0));
  mempool pool = pool_of(writer->core());
  EXPECT_EQ(pool.head(slot_list_id::filled), -1);
  EXPECT_EQ(pool.tail(slot_list_id::available), 0);  // slot 0 went to the back
  writer->close(true);
  const auto start = Clock::now();
  // The stop flag is checked before any wait, so the default time-out of 500 ms is not spent.
  EXPECT_FALSE(write_value(*writer, 1));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // generous: only a hang fails
  // A reader-mode pipe never writes.
  EXPECT_FALSE(write_value(*reader, 1, false, 10));
}

TEST(Ring, OpeningAnExistingSegmentDoesNotReinitialiseIt) {
  const std::string name = unique_topic("exist");
  auto writer = open_pipe<small_pipe>(1, name);
  EXPECT_TRUE(writer->core()->created_segment());
  ASSERT_TRUE(write_value(*writer, 5));
  ASSERT_TRUE(write_value(*writer, 6));
  auto reader = open_pipe<small_pipe>(0, name);
  EXPECT_FALSE(reader->core()->created_segment());
  // Had the second open set the lists up again, the filled list would be empty and 5 and 6 lost.
  EXPECT_EQ(read_value(*reader), 5);
  EXPECT_EQ(read_value(*reader), 6);
}

TEST(Ring, SidesOpeningANewNameAtTheSameMomentShareOneSegment) {
  for (int round = 0; round < 20; ++round) {
    const std::string name = unique_topic("race");
    std::atomic<int> ready{0};
    std::shared_ptr<small_pipe> reader;
    std::shared_ptr<small_pipe> writer;
    auto opener = [&](std::shared_ptr<small_pipe>& out, std::int32_t mode) {
      ++ready;
      // Spins until both threads are here, so the two opens start close together and are likely to
      // race for the create.
      while (ready.load() < 2) {
      }
      out = std::make_shared<small_pipe>(mode);
      EXPECT_TRUE(out->open(name));
    };
    std::thread a(opener, std::ref(reader), 0);
    std::thread b(opener, std::ref(writer), 1);
    a.join();
    b.join();
    // Exactly one side may have created the segment, so the flags must differ; the packet then
    // shows that the two share it.
    EXPECT_NE(reader->core()->created_segment(), writer->core()->created_segment()) << round;
    ASSERT_TRUE(write_value(*writer, 1000 + static_cast<std::uint64_t>(round)));
    EXPECT_EQ(read_value(*reader, 1000), 1000 + round) << round;
  }
}

TEST(Ring, OpenRefusesASegmentSmallerThanItsGeometry) {
  const std::string name = unique_topic("small");
  std::error_code ec;
  // 64 bytes are too few for the six-slot mapping, so the open keeps retrying until its 500 ms
  // window ends and then fails.
  auto squatter = platform::SharedMemory::create(name + "_shm", 64, ec);
  ASSERT_TRUE(squatter);
  auto ring = std::make_shared<small_pipe>(0);
  EXPECT_FALSE(ring->open(name));
  EXPECT_FALSE(write_value(*ring, 1));
}

TEST(Ring, SpinByteHeldByADeadPeerFailsTheOperationInsteadOfHanging) {
  const std::string name = unique_topic("spin");
  auto reader = open_pipe<small_pipe>(0, name);
  auto writer = open_pipe<small_pipe>(1, name);
  ASSERT_TRUE(write_value(*writer, 1));
  auto* bytes = static_cast<unsigned char*>(writer->core()->mapping()->data());
  bytes[8] = 1;   // available spin byte, as a peer that died holding it left it
  bytes[20] = 1;  // filled spin byte
  const auto start = Clock::now();
  // Each operation has to give up on the spin byte within a bound: the write fails and the read
  // yields nothing, although packet 1 is still queued.
  EXPECT_FALSE(write_value(*writer, 2, false, 50));
  EXPECT_EQ(read_value(*reader), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(Ring, PacketsCrossProcessesInOrder) {
  const std::string name = unique_topic("xproc");
  auto reader = open_pipe<small_pipe>(0, name);
  // The reader opened first, so the peer attaches to its segment. Fifty packets through six slots
  // also need the slots returned by this process to reach the peer.
  testing::PeerProcess peer(VELMORA_RING_PEER, {"write", name, "50"});
  ASSERT_TRUE(peer.started());
  std::vector<long long> seen;
  while (seen.size() < 50) {
    const long long v = read_value(*reader, 3000);
    if (v < 0) break;
    seen.push_back(v);
  }
  EXPECT_EQ(peer.wait(), 0);
  ASSERT_EQ(seen.size(), 50u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<long long>(i));
}

TEST(Ring, KilledWriterLeavesNoObjectBehindOnceTheReaderCloses) {
  const std::string name = unique_topic("kill");
  testing::PeerProcess peer(VELMORA_RING_PEER, {"hold", name});
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(testkit::wait_until([&] { return platform::shared_memory_exists(name + "_shm"); }));
  // The name can exist before the peer has set the lists up; open waits for that, so no further
  // synchronisation is needed here.
  auto reader = open_pipe<small_pipe>(0, name);
  EXPECT_EQ(read_value(*reader, 3000), 7);
  peer.kill_now();
  EXPECT_EQ(peer.wait(), testing::PeerProcess::kKilled);
  EXPECT_EQ(read_value(*reader, 50), -1);
  // A killed peer cleans up nothing itself, so the reader's close has to remove the names that are
  // left.
  reader->close(true);
  EXPECT_TRUE(testing::shm_objects(name).empty());
}

}  // namespace
}  // namespace velmora::ipc
