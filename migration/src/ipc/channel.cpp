#include "migration/src/ipc/channel.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "headset/foundation/secure_string.h"
#include "migration/src/ipc/log.h"
#include "migration/src/ipc/mempool.h"
#include "platform/named_event.h"
#include "platform/shared_memory.h"

namespace ipc {
namespace {

// How long an opener keeps trying while the other side creates the mapping.
constexpr auto kOpenRaceWindow = std::chrono::milliseconds(500);

// The names are formatted into buffers of 1024 bytes.
std::string objectName(const std::string& topic, const char* suffix) {
  std::string name = topic + suffix;
  if (name.size() > 1023) name.resize(1023);
  return name;
}

// A private copy of one slot, wiped when it goes.
class slot_copy {
 public:
  explicit slot_copy(std::size_t size) : bytes_(size) {}
  ~slot_copy() { dvo::secureWipe(bytes_.data(), bytes_.size()); }
  std::uint8_t* data() { return bytes_.data(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

basic_channel::basic_channel(int mode, std::int32_t slots, std::size_t slot_size)
    : mode_(mode), slots_(slots), slot_size_(slot_size) {}

basic_channel::~basic_channel() { close(); }

std::size_t basic_channel::mapping_size() const { return mempool::mapping_size(slots_, slot_size_); }

bool basic_channel::createEvents(const std::string& topic) {
  const std::string available = objectName(topic, "_evt_avl");
  const std::string filled = objectName(topic, "_evt_fld");
  std::error_code ec;
  auto availableEvent = platform::NamedEvent::create_or_open(available, platform::NamedEvent::Reset::kAuto, false, ec);
  if (!availableEvent) {
    MIGRATION_LOG(DVOLOG_ERROR, "Failed to create event " << available);
    return false;
  }
  auto filledEvent = platform::NamedEvent::create_or_open(filled, platform::NamedEvent::Reset::kAuto, false, ec);
  if (!filledEvent) {
    MIGRATION_LOG(DVOLOG_ERROR, "Failed to create event " << filled);
    return false;
  }
  std::lock_guard lock(events_mutex_);
  available_event_ = std::move(availableEvent);
  filled_event_ = std::move(filledEvent);
  available_event_name_ = available;
  filled_event_name_ = filled;
  return true;
}

bool basic_channel::open(const std::string& topic) {
  if (!createEvents(topic)) {
    close();
    return false;
  }
  std::lock_guard lock(mutex_);
  if (!openMapping(objectName(topic, "_shm"))) {
    close();
    return false;
  }
  return true;
}

bool basic_channel::openMapping(const std::string& name) {
  const std::size_t size = mapping_size();
  const auto giveUp = std::chrono::steady_clock::now() + kOpenRaceWindow;
  bool announced = false;
  for (;;) {
    std::error_code ec;
    if (auto opened = platform::SharedMemory::open(name, size, ec)) {
      // A creator may still be setting the lists up.
      mempool pool(opened->data(), slots_, slot_size_);
      while (!pool.initialised()) {
        if (std::chrono::steady_clock::now() >= giveUp) {
          MIGRATION_LOG(DVOLOG_INFO, "Failed to create shared memory " << name);
          return false;
        }
        std::this_thread::yield();
      }
      memory_.view = opened->data();
      memory_.size = size;
      memory_.handle = std::move(opened);
      mapping_name_ = name;
      return true;
    }
    const bool missing = ec == std::errc::no_such_file_or_directory;
    // Too small: the creator has not sized it yet, or it is not a ring of ours.
    const bool sizing = ec == std::errc::message_size;
    if (missing) {
      if (!announced) {
        MIGRATION_LOG(DVOLOG_INFO, "Shared memory " << name << " does not exist. Will create it.");
        announced = true;
      }
      if (auto created = platform::SharedMemory::create(name, size, ec)) {
        std::memset(created->data(), 0, size);
        mempool(created->data(), slots_, slot_size_).initialise();
        memory_.view = created->data();
        memory_.size = size;
        memory_.handle = std::move(created);
        mapping_name_ = name;
        return true;
      }
    }
    const bool raced = (missing && ec == std::errc::file_exists) || sizing;
    if (!raced || std::chrono::steady_clock::now() >= giveUp) {
      MIGRATION_LOG(DVOLOG_INFO, "Failed to create shared memory " << name);
      return false;
    }
    std::this_thread::yield();
  }
}

std::shared_ptr<platform::NamedEvent> basic_channel::event(bool available) const {
  std::lock_guard lock(events_mutex_);
  return available ? available_event_ : filled_event_;
}

void basic_channel::markBroken(const char* what) {
  if (!broken_.exchange(true)) {
    MIGRATION_LOG(DVOLOG_ERROR, "IPC ring " << mapping_name_ << " is unusable: " << what);
  }
}

namespace {
const char* describe(list_result result) {
  return result == list_result::lock_timeout ? "a list lock stayed taken (peer gone?)" : "a list holds a bad index";
}
}  // namespace

bool basic_channel::read(const packet_function& fn, int wait_ms) {
  if (mode_ != kReader) return false;
  for (;;) {
    slot_copy copy(slot_size_);
    bool taken = false;
    {
      std::lock_guard lock(mutex_);
      if (broken_.load()) return false;
      if (memory_.view != nullptr) {
        mempool pool(memory_.view, slots_, slot_size_);
        std::int32_t node = -1;
        const list_result got = pool.take_head(list_id::filled_list, node);
        if (got == list_result::ok) {
          std::memcpy(copy.data(), pool.slot(node), slot_size_);
          const list_result back = pool.append(list_id::free_list, node);
          if (back != list_result::ok) markBroken(describe(back));
          if (auto available = event(true)) available->set();
          taken = true;
        } else if (got != list_result::empty) {
          markBroken(describe(got));
          return false;
        }
      }
    }
    if (taken) {
      if (fn) fn(copy.data());
      return true;
    }
    if (stopped_.load()) return false;
    auto filled = event(false);
    if (!filled || !filled->wait(wait_ms)) return false;
    if (stopped_.load()) return false;
  }
}

bool basic_channel::write(const packet_filler& filler, bool overwrite, int wait_ms) {
  if (mode_ != kWriter) return false;
  const bool forever = wait_ms < 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : wait_ms);
  for (;;) {
    if (stopped_.load()) return false;
    {
      std::lock_guard lock(mutex_);
      if (broken_.load()) return false;
      if (memory_.view != nullptr) {
        mempool pool(memory_.view, slots_, slot_size_);
        std::int32_t node = -1;
        list_result got = pool.take_head(list_id::free_list, node);
        if (got == list_result::empty && overwrite) got = pool.take_head(list_id::filled_list, node);
        if (got != list_result::ok && got != list_result::empty) {
          markBroken(describe(got));
          return false;
        }
        if (got == list_result::ok) {
          bool filled = false;
          if (filler) {
            slot_copy copy(slot_size_);
            std::memcpy(copy.data(), pool.slot(node), slot_size_);
            filled = filler(copy.data());
            if (filled) std::memcpy(pool.slot(node), copy.data(), slot_size_);
          }
          const list_result queued = pool.append(filled ? list_id::filled_list : list_id::free_list, node);
          if (queued != list_result::ok) {
            markBroken(describe(queued));
            return false;
          }
          if (auto ev = event(!filled)) ev->set();
          return filled || !filler;
        }
      }
    }
    auto available = event(true);
    if (!available) return false;
    int wait = -1;
    if (!forever) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(left.count());
    }
    available->wait(wait);
  }
}

void basic_channel::stop() {
  stopped_.store(true);
  if (auto ev = event(true)) ev->set();
  if (auto ev = event(false)) ev->set();
}

void basic_channel::close() {
  stop();
  {
    std::lock_guard lock(events_mutex_);
    available_event_.reset();
    filled_event_.reset();
    available_event_name_.clear();
    filled_event_name_.clear();
  }
  std::lock_guard lock(mutex_);
  memory_.handle.reset();
  memory_.view = nullptr;
  memory_.size = 0;
}

}  // namespace ipc
