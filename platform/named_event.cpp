/*
 * Builds an event that works across processes from a few words of shared memory and the futex
 * system call. A setter changes the words first and wakes afterwards; a waiter checks the state,
 * then sleeps only if the futex word still holds the value it expects, so a set that falls between
 * check and sleep is not lost. The reset mode is kept in each NamedEvent and not in the shared
 * words, so everyone opening a name must pass the same mode.
 */
#include "platform/named_event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

#include "platform/clock.h"
#include "platform/shared_memory.h"

namespace platform {
namespace {

// The object's layout; zero bytes are a valid, unsignalled event.
struct EventWords {
  // Auto-reset waiters sleep on this word, manual-reset waiters on generation.
  std::uint32_t state;       // 1 signalled, 0 not
  std::uint32_t generation;  // manual reset: bumped by every set
  std::uint32_t reserved[2];
};
constexpr std::size_t kEventSize = sizeof(EventWords);
// Every process using the event maps these bytes, so a change of size or offsets breaks peers
// built with another layout.
static_assert(kEventSize == 16);

// How long a side that finds the object still being created keeps trying.
constexpr auto kCreateRaceWindow = std::chrono::milliseconds(200);

std::atomic_ref<std::uint32_t> word(void* base, std::size_t offset) {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(static_cast<char*>(base) + offset));
}

long futex(std::uint32_t* address, int op, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, address, op, value, timeout, nullptr, 0);
}

std::uint32_t* raw(void* base, std::size_t offset) {
  return reinterpret_cast<std::uint32_t*>(static_cast<char*>(base) + offset);
}

// Waits while *address == expected, at most until `deadline` (none when
// `forever`). Returns false on time-out.
bool futex_wait_until(std::uint32_t* address, std::uint32_t expected,
                      platform::Clock::SteadyTime deadline, bool forever, const Clock& clock) {
  timespec ts{};
  const timespec* timeout = nullptr;
  if (!forever) {
    // FUTEX_WAIT takes a relative time, so the remainder is worked out afresh at each call: 1.5 s
    // left becomes tv_sec 1 and tv_nsec 500000000.
    const auto left = deadline - clock.steady_now();
    if (left <= std::chrono::nanoseconds(0)) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    timeout = &ts;
  }
  // Not FUTEX_PRIVATE: the word is shared with other processes.
  if (futex(address, FUTEX_WAIT, expected, timeout) != 0 && errno == ETIMEDOUT) return false;
  // Also reached when the word had already changed or a signal arrived, so callers must test their
  // condition again.
  return true;
}

}  // namespace

NamedEvent::NamedEvent(std::unique_ptr<SharedMemory> memory, Reset reset, bool existed)
    : memory_(std::move(memory)), reset_(reset), existed_(existed) {}

NamedEvent::~NamedEvent() = default;

const std::string& NamedEvent::name() const { return memory_->name(); }

std::unique_ptr<NamedEvent> NamedEvent::create_or_open(std::string_view name, Reset reset,
                                                       bool initially_set, std::error_code& ec,
                                                       const Clock& clock) {
  const auto give_up = clock.steady_now() + kCreateRaceWindow;
  for (;;) {
    std::unique_ptr<SharedMemory> memory = SharedMemory::create(name, kEventSize, ec);
    if (memory) {
      std::unique_ptr<NamedEvent> event(new NamedEvent(std::move(memory), reset, false));
      if (initially_set) event->set();
      return event;
    }
    if (ec != std::errc::file_exists) return nullptr;
    memory = SharedMemory::open(name, kEventSize, ec);
    if (memory) return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(memory), reset, true));
    // The creator may not have sized it yet, or may just have removed it.
    const bool racing = ec == std::errc::message_size || ec == std::errc::no_such_file_or_directory;
    // Another round starts with create again, which succeeds if the object was removed in the
    // meantime.
    if (!racing || clock.steady_now() >= give_up) return nullptr;
    std::this_thread::yield();
  }
}

void NamedEvent::set() {
  void* base = memory_->data();
  if (reset_ == Reset::kAuto) {
    // Setting an event that is already set leaves the state at 1, so two sets before any wait
    // release one waiter. Waking one is enough, since only one can take it.
    word(base, offsetof(EventWords, state)).store(1);
    futex(raw(base, offsetof(EventWords, state)), FUTEX_WAKE, 1, nullptr);
    return;
  }
  // Stored before the bump: in the other order a waiter could read the new generation with the old
  // state and sleep through this set.
  word(base, offsetof(EventWords, state)).store(1);
  word(base, offsetof(EventWords, generation)).fetch_add(1);
  futex(raw(base, offsetof(EventWords, generation)), FUTEX_WAKE, INT_MAX, nullptr);
}

void NamedEvent::reset() { word(memory_->data(), offsetof(EventWords, state)).store(0); }

bool NamedEvent::wait(int timeout_ms, const Clock& clock) {
  void* base = memory_->data();
  auto state = word(base, offsetof(EventWords, state));
  auto generation = word(base, offsetof(EventWords, generation));
  const bool forever = timeout_ms < 0;
  const auto deadline = clock.steady_now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  for (;;) {
    if (reset_ == Reset::kAuto) {
      std::uint32_t expected = 1;
      // Tests and consumes the event in one atomic step, so of several waiters woken or arriving
      // together only one returns true.
      if (state.compare_exchange_strong(expected, 0)) return true;
      if (!forever && clock.steady_now() >= deadline) return false;
      futex_wait_until(raw(base, offsetof(EventWords, state)), 0, deadline, forever, clock);
    } else {
      // Read before the state: if it were read after, a set and reset in between would go
      // unnoticed and the waiter would sleep on the new value.
      const std::uint32_t seen = generation.load();
      if (state.load() == 1) return true;
      // Tested after the state, so a timeout of 0 polls once without sleeping.
      if (!forever && clock.steady_now() >= deadline) return false;
      futex_wait_until(raw(base, offsetof(EventWords, generation)), seen, deadline, forever, clock);
      // A set followed at once by a reset still releases the waiters it found.
      if (generation.load() != seen) return true;
    }
  }
}

}  // namespace platform
