/*
 * Keeps one word in a small named segment as a lock between processes: 0 is free, 1 is taken.
 * TryLock attaches the segment afresh and swaps 0 for 1 without waiting, Release swaps it back,
 * and Recover removes the segment's name and tries again on a new one. held_ records this object's
 * own hold and is not atomic, so these calls belong on one thread.
 */
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/shared_mem_lock.h"

#include <system_error>
#include <utility>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/shared_mem_layout.h"
#include "platform/shared_memory.h"

namespace ostrel_sdk::internal::secure_ipc {

CSecureIPCSharedMemLock::CSecureIPCSharedMemLock(std::string name, ISecureIPCLogger* logger)
    : name_(std::move(name)), logger_(logger) {
  Log(1, "Open/create secure IPC shared mem lock");
  Open();
}

CSecureIPCSharedMemLock::~CSecureIPCSharedMemLock() = default;

void CSecureIPCSharedMemLock::Open() {
  std::error_code ec;
  auto segment = platform::SharedMemory::attach(name_, layout::kLockSegmentSize, ec);
  if (!segment && ec == std::errc::no_such_file_or_directory) {
    Log(3, "[CSecureIPCSharedMemLockUnlock]creat secure IPC shared mem mutex");
    segment = platform::SharedMemory::create(name_, layout::kLockSegmentSize, ec);
    if (segment) {
      segment->keep_name();
      layout::InitWord(segment->data()).store(layout::kInitialised);
    } else if (ec == std::errc::file_exists) {
      // Another process made it between our two calls.
      segment = platform::SharedMemory::attach(name_, layout::kLockSegmentSize, ec);
    }
  }
  if (!segment) {
    // Also a segment of another user or of the wrong size: never used.
    Log(3, "[CSecureIPCSharedMemLockUnlock]Faild to open/create secure IPC shared mem mutex " + ec.message());
  }
  segment_ = std::move(segment);
}

bool CSecureIPCSharedMemLock::TryLock() {
  if (held_) return true;
  // Another process may have replaced the segment in a recovery; the old mapping would then show a
  // word that newcomers no longer look at.
  Open();
  if (segment_ == nullptr) return false;
  std::uint32_t expected = 0;
  held_ = layout::LockWord(segment_->data()).compare_exchange_strong(expected, 1);
  return held_;
}

void CSecureIPCSharedMemLock::Release() {
  held_ = false;
  if (segment_ == nullptr) return;
  std::uint32_t expected = 1;
  // Swapped, not stored, so a word that is not 1 stays as it is.
  layout::LockWord(segment_->data()).compare_exchange_strong(expected, 0);
}

bool CSecureIPCSharedMemLock::Recover() {
  Log(2, "Secure IPC shared mem lock recovery start");
  // If the removal fails, TryLock below finds the old segment again, and a word still at 1 makes
  // it return false.
  const std::error_code ec = platform::remove_shared_memory(name_);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    Log(3, "Exception on secure IPC shared mem mutex lock remove: " + ec.message());
  }
  Log(2, "Secure IPC shared mem lock recovery end");
  if (!held_) {
    segment_.reset();
    return TryLock();
  }
  return held_;
}

void CSecureIPCSharedMemLock::Log(int level, const std::string& text) {
  if (logger_ != nullptr) logger_->Log(level, text);
}

}  // namespace ostrel_sdk::internal::secure_ipc
