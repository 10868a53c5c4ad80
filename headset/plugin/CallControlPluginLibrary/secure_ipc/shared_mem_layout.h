// The layout of the shared area and of its lock segment, as both ends of the
// link (the plug-in and the maker's desktop application) use them. Little-
// endian; the heartbeat, the lock time, the recovery flag and the lock word
// are touched only atomically, the slots and the client table only while the
// lock word is held.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_SHARED_MEM_LAYOUT_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_SHARED_MEM_LAYOUT_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace ostrel_sdk::internal::secure_ipc::layout {

inline constexpr const char* kAreaName = "ZODUZOZUDSharedMemIPC";
inline constexpr const char* kLockName = "ZODUZOZUDSharedMemIPCMutex";

inline constexpr std::size_t kIdSize = 16;
inline constexpr std::size_t kSlotCount = 100;
inline constexpr std::size_t kSlotSize = 1064;
inline constexpr std::size_t kDataSize = 1024;
inline constexpr std::size_t kMaxOwnLength = 1023;  // our own records' data
inline constexpr std::size_t kHeartbeatOffset = 106400;
inline constexpr std::size_t kLockTimeOffset = 106408;
inline constexpr std::size_t kRecoveryOffset = 106416;
inline constexpr std::size_t kClientTableOffset = 106424;
inline constexpr std::size_t kClientCount = 10;
inline constexpr std::size_t kClientEntrySize = 32;
inline constexpr std::size_t kAreaSize = 106744;

// Slot fields.
inline constexpr std::size_t kStateOffset = 0;
inline constexpr std::size_t kSenderOffset = 4;
inline constexpr std::size_t kReceiverOffset = 20;
inline constexpr std::size_t kLengthOffset = 36;
inline constexpr std::size_t kRecordDataOffset = 40;

// Client table entry fields.
inline constexpr std::size_t kEntryInUseOffset = 0;
inline constexpr std::size_t kEntryIdOffset = 1;
inline constexpr std::size_t kEntryLastSeenOffset = 24;

// The lock segment: initialisation word (2 = ready), reserved, lock word.
inline constexpr std::size_t kLockSegmentSize = 12;
inline constexpr std::size_t kInitWordOffset = 0;
inline constexpr std::size_t kLockWordOffset = 8;
inline constexpr std::uint32_t kInitialised = 2;

using Id = std::array<std::uint8_t, kIdSize>;
using Record = std::array<std::uint8_t, kSlotSize>;

static_assert(kSlotCount * kSlotSize == kHeartbeatOffset);
static_assert(kClientTableOffset + kClientCount * kClientEntrySize == kAreaSize);

inline std::uint8_t* Slot(void* area, std::size_t i) { return static_cast<std::uint8_t*>(area) + i * kSlotSize; }

template <typename T>
T Load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void Store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

inline std::atomic_ref<std::int64_t> Heartbeat(void* area) {
  return std::atomic_ref<std::int64_t>(
      *reinterpret_cast<std::int64_t*>(static_cast<std::uint8_t*>(area) + kHeartbeatOffset));
}
inline std::atomic_ref<std::int64_t> LockTime(void* area) {
  return std::atomic_ref<std::int64_t>(
      *reinterpret_cast<std::int64_t*>(static_cast<std::uint8_t*>(area) + kLockTimeOffset));
}
inline std::atomic_ref<std::uint8_t> RecoveryFlag(void* area) {
  return std::atomic_ref<std::uint8_t>(*(static_cast<std::uint8_t*>(area) + kRecoveryOffset));
}
inline std::atomic_ref<std::uint32_t> LockWord(void* segment) {
  return std::atomic_ref<std::uint32_t>(
      *reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(segment) + kLockWordOffset));
}
inline std::atomic_ref<std::uint32_t> InitWord(void* segment) {
  return std::atomic_ref<std::uint32_t>(
      *reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(segment) + kInitWordOffset));
}

// A whole slot record: state 1, sender, receiver, length, data zero-padded.
// REQUIRES: size <= kDataSize.
inline Record MakeRecord(const Id& sender, const Id& receiver, const void* data, std::size_t size) {
  Record r{};
  Store<std::uint32_t>(r.data() + kStateOffset, 1);
  std::memcpy(r.data() + kSenderOffset, sender.data(), kIdSize);
  std::memcpy(r.data() + kReceiverOffset, receiver.data(), kIdSize);
  Store<std::uint32_t>(r.data() + kLengthOffset, static_cast<std::uint32_t>(size));
  if (size > 0) std::memcpy(r.data() + kRecordDataOffset, data, size);
  return r;
}

inline Id IdFromText(const std::string& text) {
  Id id{};
  std::memcpy(id.data(), text.data(), text.size() < kIdSize ? text.size() : kIdSize);
  return id;
}

}  // namespace ostrel_sdk::internal::secure_ipc::layout

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_SHARED_MEM_LAYOUT_H_
