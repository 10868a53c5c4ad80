// What the ring template does beyond what the effects and migration ring
// tests pin for their own traits: the slot array's alignment on an odd depth,
// index checks on the lists, and a stop that wakes every waiter.
#include "common/shm_ring/ring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/shm_ring/slot_lists.h"
#include "platform/shared_memory.h"
#include "platform/testing/fake_clock.h"
#include "testkit/wait/wait.h"

namespace parlune::shm_ring {
namespace {

using namespace std::chrono_literals;

std::string unique_name(const char* stem) {
  static std::atomic<int> counter{0};
  return std::string("st") + stem + std::to_string(::getpid()) + "x" + std::to_string(++counter) + "z";
}

template <std::size_t Alignment, bool Latch, write_wait Waits, std::int64_t SpinMs = 50>
struct test_traits : quiet_hooks {
  static constexpr std::size_t slot_alignment = Alignment;
  static constexpr std::chrono::milliseconds spin_bound{SpinMs};
  static constexpr bool latch_faults = Latch;
  static constexpr write_wait write_waits = Waits;
  static constexpr bool wrong_mode_write_waits = false;
  static constexpr bool negative_timeout_waits_forever = true;
};

using packed = test_traits<1, true, write_wait::whole_write>;
using aligned = test_traits<8, false, write_wait::each_wait>;
using patient = test_traits<8, true, write_wait::whole_write, 3600000>;  // an hour's spin bound

template <class Traits>
bool write_byte(ring<Traits>& r, unsigned char value, std::int32_t timeout_ms) {
  return r.write(
      [value](unsigned char* slot) {
        slot[0] = value;
        return true;
      },
      false, timeout_ms);
}

template <class Traits>
void check_slot_array(std::int32_t depth, std::size_t slot_size, std::size_t expected_offset) {
  SCOPED_TRACE(testing::Message() << "alignment " << Traits::slot_alignment << ", depth " << depth);
  const ring_geometry<Traits> shape{depth, slot_size};
  EXPECT_EQ(shape.slots_offset(), expected_offset);
  EXPECT_EQ(shape.mapping_size(), expected_offset + static_cast<std::size_t>(depth) * slot_size);
  const std::string name = unique_name("geo");
  auto writer = ring<Traits>::make(ring<Traits>::kWriter, shape);
  ASSERT_TRUE(writer->open(name));
  ASSERT_TRUE(write_byte(*writer, 0xA5, 0));
  std::error_code ec;
  auto view = platform::SharedMemory::open(name + "_shm", shape.mapping_size(), ec);
  ASSERT_NE(view, nullptr);
  const auto* bytes = static_cast<const unsigned char*>(view->data());
  EXPECT_EQ(bytes[expected_offset], 0xA5);  // slot 0, the first one taken
  for (std::size_t at = 24 + 12 * static_cast<std::size_t>(depth); at < expected_offset; ++at) {
    EXPECT_EQ(bytes[at], 0) << at;
  }
}

TEST(ShmRing, SlotArrayStartsAfterTheNodesAtTheTraitsAlignment) {
  check_slot_array<packed>(3, 10, 60);
  check_slot_array<aligned>(3, 10, 64);
  check_slot_array<packed>(2, 10, 48);
  check_slot_array<aligned>(2, 10, 48);
}

// Index checks: a list word that names no node is refused, never followed.
TEST(ShmRing, ListsRefuseIndexesThatNameNoNode) {
  struct Case {
    const char* what;
    std::size_t offset;  // word spoiled after one slot was queued
    std::int32_t value;
    list pop_from;
    list_result expected;
  };
  const Case cases[] = {
      {"head of the free list beyond the depth", 0, 4, list::available, list_result::corrupt},
      {"next of the free head negative", 24 + 12 * 1, -3, list::available, list_result::corrupt},
      {"head of the filled list negative", 12, -2, list::filled, list_result::corrupt},
      {"intact filled list", 100000, 0, list::filled, list_result::ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ring_geometry<aligned> shape{4, 16};
    std::vector<unsigned char> bytes(shape.mapping_size(), 0);
    slot_lists<aligned> lists(bytes.data(), shape);
    lists.initialise();
    std::int32_t node = -1;
    ASSERT_EQ(lists.pop_front(list::available, node), list_result::ok);
    ASSERT_EQ(lists.push_back(node, list::filled), list_result::ok);
    if (c.offset < bytes.size()) std::memcpy(bytes.data() + c.offset, &c.value, 4);
    const std::int32_t head = lists.head(c.pop_from);
    EXPECT_EQ(lists.pop_front(c.pop_from, node), c.expected);
    if (c.expected != list_result::ok) {
      EXPECT_EQ(node, -1);
      EXPECT_EQ(lists.head(c.pop_from), head);  // the list is left as it was
    }
    EXPECT_EQ(lists.push_back(7, list::available), list_result::corrupt);
  }
}

// A stop must end the waits of every thread of this process, not only of the
// first one a single signal releases.
TEST(ShmRing, StopWakesEveryWaiterOfThisProcess) {
  const std::string name = unique_name("stop");
  const ring_geometry<packed> shape{1, 8};
  auto writer = ring<packed>::make(ring<packed>::kWriter, shape);
  auto reader = ring<packed>::make(ring<packed>::kReader, shape);
  auto idle = ring<packed>::make(ring<packed>::kReader, shape);
  ASSERT_TRUE(writer->open(name));
  ASSERT_TRUE(reader->open(name));
  ASSERT_TRUE(idle->open(unique_name("idle")));
  ASSERT_TRUE(write_byte(*writer, 1, 0));  // the one slot is taken

  std::vector<std::future<bool>> writes;
  std::vector<std::future<bool>> reads;
  for (int i = 0; i < 3; ++i) {
    writes.push_back(std::async(std::launch::async, [&] { return write_byte(*writer, 2, -1); }));
    reads.push_back(std::async(std::launch::async, [&] {
      return idle->read_and_return([](unsigned char*) {}, nullptr, -1);
    }));
  }
  // Every one of them waits before the stop (a late waiter is the next test's).
  ASSERT_TRUE(testkit::wait_until([&] { return writer->waiting_threads() == 3 && idle->waiting_threads() == 3; }));
  writer->stop();
  idle->stop();
  for (auto& f : writes) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
  for (auto& f : reads) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
  // The stopped writer never queued more; the queued packet is still there.
  unsigned char seen = 0;
  EXPECT_TRUE(reader->read_and_return([&](unsigned char* slot) { seen = slot[0]; }, nullptr, 0));
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(write_byte(*writer, 3, -1));
}

// The spin bound is read on the ring's clock: a list whose spin byte stays
// taken (a peer died holding it) is given up only when that clock has passed
// the bound. The bound here is an hour, so a ring that read the real clock
// would hold the test until its hang limit.
TEST(ShmRing, SpinBoundIsReadOnTheRingsClock) {
  platform::testing::FakeClock clock;
  {
    SCOPED_TRACE("slot lists");
    const ring_geometry<patient> shape{2, 8};
    std::vector<unsigned char> bytes(shape.mapping_size(), 0);
    slot_lists<patient> lists(bytes.data(), shape, clock);
    lists.initialise();
    bytes[8] = 1;  // the free list's spin byte, held by nobody alive
    auto pop = std::async(std::launch::async, [&] {
      std::int32_t node = -1;
      return lists.pop_front(list::available, node);
    });
    ASSERT_TRUE(testkit::wait_until(clock, patient::spin_bound,
                                    [&] { return pop.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_EQ(pop.get(), list_result::lock_timeout);
    bytes[8] = 0;
    std::int32_t node = -1;
    EXPECT_EQ(lists.pop_front(list::available, node), list_result::ok);
  }
  {
    SCOPED_TRACE("ring");
    const ring_geometry<patient> shape{2, 8};
    auto writer = ring<patient>::make(ring<patient>::kWriter, shape, clock);
    ASSERT_TRUE(writer->open(unique_name("clk")));
    static_cast<unsigned char*>(writer->mapping()->data())[8] = 1;
    auto write = std::async(std::launch::async, [&] { return writer->try_write(nullptr, false); });
    ASSERT_TRUE(testkit::wait_until(clock, patient::spin_bound,
                                    [&] { return write.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_FALSE(write.get());
    EXPECT_TRUE(writer->broken());  // latched: later writes fail at once
    EXPECT_FALSE(write_byte(*writer, 1, 0));
  }
}

// A slot handed to `read_and_return` is free again when the read returns, and
// a refused write leaves its slot free.
TEST(ShmRing, ReturnedAndRefusedSlotsGoBackToTheFreeList) {
  const std::string name = unique_name("back");
  const ring_geometry<aligned> shape{2, 8};
  auto writer = ring<aligned>::make(ring<aligned>::kWriter, shape);
  auto reader = ring<aligned>::make(ring<aligned>::kReader, shape);
  ASSERT_TRUE(writer->open(name));
  ASSERT_TRUE(reader->open(name));
  slot_lists<aligned> lists(writer->mapping()->data(), shape);
  EXPECT_FALSE(writer->write([](unsigned char*) { return false; }, false, 0));
  EXPECT_EQ(lists.head(list::available), 1);
  EXPECT_EQ(lists.tail(list::available), 0);  // the refused slot went to the back
  EXPECT_EQ(lists.head(list::filled), -1);
  ASSERT_TRUE(write_byte(*writer, 9, 0));  // takes slot 1
  EXPECT_TRUE(reader->read_and_return(
      [&](unsigned char*) { EXPECT_EQ(reader->in_use_count(), 1); }, nullptr, 0));
  EXPECT_EQ(reader->in_use_count(), 0);
  EXPECT_EQ(lists.head(list::filled), -1);
  EXPECT_EQ(lists.tail(list::available), 1);
}

}  // namespace
}  // namespace parlune::shm_ring
