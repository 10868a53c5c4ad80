// Owner of a ring's mapped segment inside one process.
//
// The mapping is held through a shared pointer: whoever still refers to bytes
// of the segment (a kept slot, an image over a slot's payload) holds a copy,
// so the bytes stay mapped until the last holder lets go, whatever `close`
// did meanwhile.
//
// Thread safety: `mutex()` guards the view; callers take it around open,
// create, close and every use of `view()`.
#ifndef COMMON_SHM_RING_SEGMENT_H_
#define COMMON_SHM_RING_SEGMENT_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

namespace platform {
class SharedMemory;
}

namespace parlune::shm_ring {

class segment {
 public:
  segment();
  virtual ~segment();
  segment(const segment&) = delete;
  segment& operator=(const segment&) = delete;

  // Maps an existing segment of at least `size` bytes.
  bool open(const std::string& name, std::size_t size, std::error_code& ec);
  // Creates and maps a new zero-filled segment; fails when the name exists.
  bool create(const std::string& name, std::size_t size, std::error_code& ec);
  // Drops this owner's reference to the mapping (and removes the name).
  void close();
  // Removes the name now; the mapping stays until close.
  void unlink_name();

  // The mapped view, null while closed.
  unsigned char* view() const;
  // A reference that keeps the mapping alive; empty while closed.
  std::shared_ptr<platform::SharedMemory> mapping() const { return mapping_; }
  bool created() const { return created_; }

  std::recursive_mutex& mutex() { return mutex_; }

 private:
  std::recursive_mutex mutex_;
  std::shared_ptr<platform::SharedMemory> mapping_;
  bool created_ = false;
};

}  // namespace parlune::shm_ring

#endif  // COMMON_SHM_RING_SEGMENT_H_
