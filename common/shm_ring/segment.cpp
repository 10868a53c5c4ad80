/*
 * Holds one shared reference to a named mapping; open and create replace it only on success, so a
 * failed call leaves the earlier mapping and created_ as they were.
 */
#include "common/shm_ring/segment.h"

#include "platform/shared_memory.h"

namespace parlune::shm_ring {

segment::segment() = default;

// Removes the name too, even when this side only opened the segment.
segment::~segment() { close(); }

bool segment::open(const std::string& name, std::size_t size, std::error_code& ec) {
  std::shared_ptr<platform::SharedMemory> mapping = platform::SharedMemory::open(name, size, ec);
  if (!mapping) return false;
  mapping_ = std::move(mapping);
  created_ = false;
  return true;
}

bool segment::create(const std::string& name, std::size_t size, std::error_code& ec) {
  std::shared_ptr<platform::SharedMemory> mapping = platform::SharedMemory::create(name, size, ec);
  if (!mapping) return false;
  mapping_ = std::move(mapping);
  created_ = true;
  return true;
}

void segment::close() {
  if (!mapping_) return;
  // Nobody opens this name again; holders of the mapping keep the bytes.
  mapping_->unlink_name();
  // From here view() gives null, while created_ keeps its last value.
  mapping_.reset();
}

void segment::unlink_name() {
  if (mapping_) mapping_->unlink_name();
}

// The raw pointer holds no reference; to use the bytes past close, copy mapping() first.
unsigned char* segment::view() const {
  return mapping_ ? static_cast<unsigned char*>(mapping_->data()) : nullptr;
}

}  // namespace parlune::shm_ring
