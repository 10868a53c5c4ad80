// A shared pointer that several threads load, store and exchange: the
// endpoints' rings and listeners and the event holders' handles. Guarded by a
// mutex (held only for the pointer copy), which the thread sanitizer
// understands, unlike the lock bit of the standard library's atomic shared
// pointer.
#ifndef VELMORA_COMMS_IPC_SHARED_HANDLE_H_
#define VELMORA_COMMS_IPC_SHARED_HANDLE_H_

#include <memory>
#include <mutex>
#include <utility>

namespace velmora::ipc {

template <typename T>
class shared_handle {
 public:
  shared_handle() = default;
  shared_handle(std::shared_ptr<T> value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  shared_handle(const shared_handle&) = delete;
  shared_handle& operator=(const shared_handle&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(value_, std::move(value));
    }
    // `old` is released outside the lock: its destructor may do real work.
  }
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace velmora::ipc

#endif  // VELMORA_COMMS_IPC_SHARED_HANDLE_H_
