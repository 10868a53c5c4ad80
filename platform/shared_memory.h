// Named shared-memory segments shared between processes of the same user.
//
// A segment named N lives as the POSIX object "/N" (mode 0600). `create` is
// exclusive: it fails with errc::file_exists when the name is taken, so a
// caller always knows whether it found an existing object. `open` maps an
// existing segment and refuses one that belongs to another user or is smaller
// than the caller expects (so no access past its end can fault later).
//
// Names: 1 to 250 characters, no '/'.
//
// No name outlives both sides: closing a segment removes its name when the
// name still refers to this very segment, whichever side created it; the
// mapping itself stays valid until the object is destroyed. A side that comes
// back later uses a fresh name.
//
// Names fixed by a peer (a well-known area that another program creates and
// several processes use) must never go away with one user: `attach` maps such
// a segment without owning its name, and `keep_name` gives up the name of a
// segment this side created. `remove_shared_memory` removes a name outright.
//
// Thread safety: the mapped bytes may be used from any thread; `unlink_name`
// and the destructor must not race with other calls on the same object.
#ifndef PLATFORM_SHARED_MEMORY_H_
#define PLATFORM_SHARED_MEMORY_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

class SharedMemory {
 public:
  // Creates a new zero-filled segment of `size` bytes and maps all of it.
  // errc::file_exists when the name exists, errc::invalid_argument for a bad
  // name or a size of 0.
  static std::unique_ptr<SharedMemory> create(std::string_view name, std::size_t size,
                                              std::error_code& ec);

  // Opens and maps the first `size` bytes of an existing segment.
  // errc::no_such_file_or_directory when it does not exist,
  // errc::permission_denied when another user owns it, errc::message_size
  // when it is smaller than `size`.
  static std::unique_ptr<SharedMemory> open(std::string_view name, std::size_t size,
                                            std::error_code& ec);

  // As open, but the segment must be exactly `size` bytes (errc::message_size
  // otherwise), and closing it never removes its name.
  static std::unique_ptr<SharedMemory> attach(std::string_view name, std::size_t size,
                                              std::error_code& ec);

  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  const std::string& name() const { return name_; }
  // True when this object created the segment.
  bool created() const { return created_; }

  // Removes the name when it still refers to this segment (idempotent). The
  // mapping stays valid.
  void unlink_name();

  // From now on closing this object leaves the name in place.
  void keep_name() { owns_name_ = false; }

  // True when `name` is acceptable as a segment name.
  static bool valid_name(std::string_view name);

 private:
  SharedMemory(std::string name, void* data, std::size_t size, bool created,
               unsigned long long device, unsigned long long inode);

  std::string name_;
  void* data_;
  std::size_t size_;
  bool created_;
  bool unlinked_ = false;
  bool owns_name_ = true;
  std::size_t object_size_ = 0;  // the object's size when opened
  unsigned long long device_;
  unsigned long long inode_;
};

// The POSIX object name of a platform name ("/" + name); exposed for tests.
std::string shared_memory_object_name(std::string_view name);

// True when a POSIX shared-memory object of that platform name exists.
bool shared_memory_exists(std::string_view name);

// Removes the name (mappings stay valid). Empty when removed;
// errc::no_such_file_or_directory when there was none.
std::error_code remove_shared_memory(std::string_view name);

}  // namespace platform

#endif  // PLATFORM_SHARED_MEMORY_H_
