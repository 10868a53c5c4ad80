/*
 * Puts the migration's logging, mode checks and private slot copies around the shared ring
 * template. The ring reports its events through the ring_traits functions, while basic_channel
 * forwards opening, waiting and stopping to it. Packet code is handed a slot_copy, not the shared
 * slot itself.
 */
#include "migration/src/ipc/channel.h"

#include <cstring>
#include <vector>

#include "common/shm_ring/ring.h"
#include "common/encoding/secure_string.h"
#include "migration/src/ipc/log.h"
#include "migration/src/ipc/mempool.h"

namespace ipc {

void ring_traits::event_failed(const std::string& name) {
  MIGRATION_LOG(DVOLOG_ERROR, "Failed to create event " << name);
}
void ring_traits::segment_missing(const std::string& name) {
  MIGRATION_LOG(DVOLOG_INFO, "Shared memory " << name << " does not exist. Will create it.");
}
void ring_traits::segment_failed(const std::string& name) {
  MIGRATION_LOG(DVOLOG_INFO, "Failed to create shared memory " << name);
}
void ring_traits::ring_broken(const std::string& name, const char* what) {
  MIGRATION_LOG(DVOLOG_ERROR, "IPC ring " << name << " is unusable: " << what);
}

namespace {

// A private copy of one slot, wiped when it goes.
class slot_copy {
 public:
  explicit slot_copy(std::size_t size) : bytes_(size) {}
  // The vector keeps its first size, so no outgrown buffer is left behind unwiped.
  ~slot_copy() { dvo::secureWipe(bytes_.data(), bytes_.size()); }
  std::uint8_t* data() { return bytes_.data(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

basic_channel::basic_channel(int mode, std::int32_t slots, std::size_t slot_size)
    : mode_(mode), slots_(slots), slot_size_(slot_size), ring_(core::make(mode, ring_geometry{slots, slot_size})) {}

basic_channel::~basic_channel() { close(); }

std::size_t basic_channel::mapping_size() const { return ring_->geometry().mapping_size(); }

bool basic_channel::stopped() const { return ring_->stopped(); }
bool basic_channel::broken() const { return ring_->broken(); }

bool basic_channel::createEvents(const std::string& topic) { return ring_->open_events(topic); }

bool basic_channel::open(const std::string& topic) { return ring_->open(topic); }

bool basic_channel::read(const packet_function& fn, int wait_ms) {
  if (mode_ != kReader) return false;
  slot_copy copy(slot_size_);
  // Copying once means that later changes to the slot by the other side cannot reach the packet
  // function. With an empty fn the packet is still taken and dropped, and the result is true.
  const bool taken = ring_->read_and_return(
      [&](unsigned char* slot) { std::memcpy(copy.data(), slot, slot_size_); }, nullptr, wait_ms);
  // The slot is free again before the packet function sees the copy.
  if (taken && fn) fn(copy.data());
  return taken;
}

bool basic_channel::write(const packet_filler& filler, bool overwrite, int wait_ms) {
  if (mode_ != kWriter) return false;
  if (!filler) return ring_->write(nullptr, overwrite, wait_ms);
  return ring_->write(
      [&](unsigned char* slot) {
        slot_copy copy(slot_size_);
        // The whole slot is copied back on success, so bytes the filler leaves alone keep the
        // slot's earlier content.
        std::memcpy(copy.data(), slot, slot_size_);
        const bool filled = filler(copy.data());
        if (filled) std::memcpy(slot, copy.data(), slot_size_);
        return filled;
      },
      overwrite, wait_ms);
}

void basic_channel::stop() { ring_->stop(); }

void basic_channel::close() {
  // Waiters are woken before the ring is closed under them. The destructor runs this again after
  // an explicit close, so both calls must bear repeating.
  ring_->stop();
  ring_->close(true);
}

}  // namespace ipc
