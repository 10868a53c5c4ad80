/*
 * Exchanges fixed-size records with a server process through a shared area, polled on one thread.
 * Callers append to queue_; a cycle that finds a live heartbeat and gets the lock moves the queue
 * into free slots, empties the slots addressed to this client and posts what came to the executor.
 * A request is queued when the area appears, the server's reply sets connected_, and a stale
 * heartbeat or a disconnect text clears it and queues a new request. Init has to come before
 * SendMessage, which stamps clientId_ into the record at once.
 */
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/shared_mem_ipc_client.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/shared_memory.h"

namespace ostrel_sdk::internal::secure_ipc_client::shared_mem {
namespace {

namespace layout = secure_ipc::layout;

constexpr std::string_view kRequest = "Connection Request V2.0";
constexpr std::string_view kEstablished = "Connection Established";
constexpr std::string_view kVersion1 = "Connection Established V1.0";
constexpr std::string_view kOwnVersion = "Connection Established V2.0";
constexpr std::string_view kDisconnected = "Connection Disconnected";

bool SameId(const std::uint8_t* field, const layout::Id& id) { return std::memcmp(field, id.data(), id.size()) == 0; }

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

// Four bytes give eight digits: 0a 1b 2c 3d becomes "0a1b2c3d-...".
std::string CSharedMemIPCClient::IdPrefix(const std::vector<std::uint8_t>& id) {
  std::string text;
  char hex[3];
  for (std::size_t i = 0; i < id.size() && i < 4; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", id[i]);
    text += hex;
  }
  return text + "-...";
}

// A server id under 16 characters is padded with zero bytes and a longer one is cut. Building
// lock_ already opens or creates the lock segment, on the constructing thread.
CSharedMemIPCClient::CSharedMemIPCClient(std::weak_ptr<ISharedMemIPCClientListener> listener,
                                         ISecureIPCLogger* logger, ISecureIPCTaskExecutor* executor,
                                         SharedMemIPCOptions options)
    : listener_(std::move(listener)),
      logger_(logger),
      options_(std::move(options)),
      serverId_(layout::IdFromText(options_.serverId)),
      executor_(executor),
      lock_(options_.lockName, logger) {}

CSharedMemIPCClient::~CSharedMemIPCClient() {
  Log(2, "[CSharedMemIPCClient] destructor start");
  bool waiting;
  {
    std::lock_guard<std::mutex> lock(cycleMutex_);
    // Set under the mutex that ReceiveCycle holds when it queues the next cycle, so either that
    // cycle sees the flag or nextCycle_ names a task to cancel here.
    stop_ = true;
    // True while the thread waits for its next cycle; a cycle that has come
    // due or runs sees the stop flag itself.
    waiting = thread_.cancel_delayed(nextCycle_);
  }
  if (waiting) {
    thread_.post([this] {
      Log(1, "thread exit notifcation from main thread");
      Log(1, "[CSharedMemIPCClient-shared mem process]thread End");
    });
  }
  thread_.stop();
  m_pClientSharedData = nullptr;
  area_.reset();
  Log(2, "[CSharedMemIPCClient] destructor end");
}

bool CSharedMemIPCClient::Init(const std::vector<std::uint8_t>& clientId) {
  Log(1, "Init secure IPC communication for client: " + IdPrefix(clientId));
  if (clientId.size() != layout::kIdSize || started_) return false;
  std::memcpy(clientId_.data(), clientId.data(), layout::kIdSize);
  try {
    thread_.start(true);
  } catch (const std::system_error& e) {
    Log(3, std::string("[CSharedMemIPCClient] receive thread not started: ") + e.what());
    return false;
  }
  started_ = true;
  thread_.post([this] { Log(1, "[CSharedMemIPCClient-shared mem process]thread start"); });
  // Held so that the first cycle, which starts by taking this mutex, cannot replace nextCycle_
  // before it is assigned.
  std::lock_guard<std::mutex> lock(cycleMutex_);
  nextCycle_ = thread_.post_delayed([this] { ReceiveCycle(); }, std::chrono::milliseconds(kCycleMs));
  return true;
}

void CSharedMemIPCClient::SendMessage(const std::vector<std::uint8_t>& data) {
  // 1023 bytes pass and 1024 are refused although a slot has room for them, so the last data byte
  // of our records stays zero.
  if (data.size() > layout::kMaxOwnLength) {
    Log(3, "[CSharedMemIPCClient-SendMessage]Can't send, buffer size exceeds fixed maximum message size");
    return;
  }
  if (data.empty()) {
    // Nothing a peer could read; an empty record would only take a slot.
    Log(3, "[CSharedMemIPCClient-SendMessage]Can't send an empty message");
    return;
  }
  Log(2, "[CSharedMemIPCClient] Add message to queue");
  layout::Record record = layout::MakeRecord(clientId_, serverId_, data.data(), data.size());
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (queue_.size() >= kMaxQueued) {
    queue_.pop_front();
    Log(3, "[CSharedMemIPCClient-SendMessage] send queue full, oldest message dropped");
  }
  queue_.push_back(record);
}

void CSharedMemIPCClient::Disconnect() { SendMessage(Bytes(kDisconnected)); }

std::size_t CSharedMemIPCClient::QueuedCount() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queue_.size();
}

std::uint64_t CSharedMemIPCClient::Cycles() {
  std::lock_guard<std::mutex> lock(cycleMutex_);
  return cycles_;
}

// `count` is a total since construction: after Cycles() returned 3, waiting for two more takes a
// count of 5. False means the time ran out.
bool CSharedMemIPCClient::WaitCycles(std::uint64_t count, int limitMs) {
  std::unique_lock<std::mutex> lock(cycleMutex_);
  return cycleDone_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return cycles_ >= count; });
}

std::int64_t CSharedMemIPCClient::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->steady_now().time_since_epoch())
      .count();
}

void CSharedMemIPCClient::ReceiveCycle() {
  {
    std::lock_guard<std::mutex> lock(cycleMutex_);
    if (stop_) {
      // Came due as the destructor stopped the thread.
      Log(1, "thread exit notifcation from main thread");
      Log(1, "[CSharedMemIPCClient-shared mem process]thread End");
      return;
    }
  }
  try {
    Cycle();
  } catch (const std::exception& e) {
    // An exception may leave the locked part halfway; without this, other processes would find the
    // lock taken until they reclaimed it.
    if (lock_.Held()) lock_.Release();
    Log(3, std::string("Exception in CSharedMemIPCClient-ReceiveThread: ") + e.what());
  }
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(cycleMutex_);
    ++cycles_;
    stopped = stop_;
    // The delay starts when the work is done, so a cycle of 50 ms gives a period of about 850 ms.
    if (!stopped) {
      nextCycle_ = thread_.post_delayed([this] { ReceiveCycle(); }, std::chrono::milliseconds(kCycleMs));
    }
  }
  cycleDone_.notify_all();
  if (stopped) Log(1, "[CSharedMemIPCClient-shared mem process]thread End");
}

void CSharedMemIPCClient::Cycle() {
  if (!OpenArea()) return;
  const std::int64_t now = NowMs();
  // With a heartbeat of 10000 the server counts as alive at 14999 and as gone at 15000. Tested
  // before the lock, so no queued record is written for a stopped server.
  if (now - layout::Heartbeat(m_pClientSharedData).load() >= kHeartbeatLimitMs) {
    OnServerDisconnect(false);
    return;
  }
  if (lock_.TryLock()) {
    // Other processes judge from this time whether the lock was abandoned, so it is stored before
    // the longer work starts.
    layout::LockTime(m_pClientSharedData).store(now);
    ReadServerDataFromSharedMemory(now);
    return;
  }
  auto lockTime = layout::LockTime(m_pClientSharedData);
  const std::int64_t seen = lockTime.load();
  // A lock stamped 10000 is left alone up to 12000 and may be reclaimed from 12001.
  if (now - seen <= kLockLimitMs) return;
  auto recovery = layout::RecoveryFlag(m_pClientSharedData);
  std::uint8_t expected = 0;
  // Several clients may find the lock stale together; the flag lets one of them replace it, and
  // the others try again in their next cycle.
  if (!recovery.compare_exchange_strong(expected, 1)) return;
  // The holder stores its time only after taking the word: a time that moved
  // since we read it belongs to a live holder.
  if (lockTime.load() == seen && lock_.Recover()) {
    const std::int64_t at = NowMs();
    lockTime.store(at);
    ReadServerDataFromSharedMemory(at);
  }
  // Cleared whether or not the lock was won; otherwise no client could start a later recovery.
  recovery.exchange(0);
}

bool CSharedMemIPCClient::OpenArea() {
  std::error_code ec;
  // Attached anew in each cycle, so an area removed and made again under the same name is picked
  // up. Pointers into the area last until the next call.
  auto area = platform::SharedMemory::attach(options_.areaName, layout::kAreaSize, ec);
  if (!area) {
    if (ec == std::errc::no_such_file_or_directory) {
      Log(2, "Sharedmemory (" + options_.areaName + ") not available to communicate with Ulkora Connect... Try again:");
    } else {
      // Also an area of another user or of the wrong size.
      Log(3, "Sharedmemory (" + options_.areaName + ") failed to open: " + ec.message());
    }
    m_pClientSharedData = nullptr;
    area_.reset();
    // The flag tells that the area was there before, so its loss is reported once, even if no
    // connection had been established, and its return queues a new request.
    if (requestSent_) {
      PostStatus(false, false);
      requestSent_ = false;
    }
    return false;
  }
  area_ = std::move(area);
  m_pClientSharedData = area_->data();
  if (!requestSent_) {
    SendMessage(Bytes(kRequest));
    requestSent_ = true;
  }
  return true;
}

// Runs with lock_ held and gives it back at the end.
void CSharedMemIPCClient::ReadServerDataFromSharedMemory(std::int64_t now) {
  auto* base = static_cast<std::uint8_t*>(m_pClientSharedData);
  // Register, or refresh our entry's last-seen time.
  std::uint8_t* table = base + layout::kClientTableOffset;
  std::uint8_t* entry = nullptr;
  // The whole table is searched for our id before a free entry is taken; otherwise a free entry
  // ahead of ours would register this client twice.
  for (std::size_t i = 0; i < layout::kClientCount && entry == nullptr; ++i) {
    std::uint8_t* e = table + i * layout::kClientEntrySize;
    if (SameId(e + layout::kEntryIdOffset, clientId_)) entry = e;
  }
  if (entry == nullptr) {
    for (std::size_t i = 0; i < layout::kClientCount && entry == nullptr; ++i) {
      std::uint8_t* e = table + i * layout::kClientEntrySize;
      if (e[layout::kEntryInUseOffset] == 0) {
        entry = e;
        e[layout::kEntryInUseOffset] = 1;
        std::memcpy(e + layout::kEntryIdOffset, clientId_.data(), layout::kIdSize);
      }
    }
  }
  if (entry != nullptr) layout::Store<std::int64_t>(entry + layout::kEntryLastSeenOffset, now);

  // Write what the slots take; the rest waits for the next cycle.
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Moves forward only, since a copied record carries state 1 and is stepped over. With slots 0
    // and 2 in use, two queued records go to 1 and 3.
    std::size_t slot = 0;
    while (!queue_.empty()) {
      while (slot < layout::kSlotCount && layout::Load<std::uint32_t>(layout::Slot(base, slot)) != 0) ++slot;
      if (slot == layout::kSlotCount) {
        Log(3, "[CSharedMemIPCClient-SendDataToServer] Can't send, message queue is full.");
        break;
      }
      Log(2, "[CSharedMemIPCClient] Write message into shared memory");
      std::memcpy(layout::Slot(base, slot), queue_.front().data(), layout::kSlotSize);
      queue_.pop_front();
    }
  }

  std::vector<layout::Record> received;
  for (std::size_t i = 0; i < layout::kSlotCount; ++i) {
    std::uint8_t* slot = layout::Slot(base, i);
    if (layout::Load<std::uint32_t>(slot) == 0 || !SameId(slot + layout::kReceiverOffset, clientId_)) continue;
    layout::Record record;
    std::memcpy(record.data(), slot, layout::kSlotSize);
    // Freed right after copying, so a record rejected below does not keep its slot, and the checks
    // read a copy that other processes cannot change.
    layout::Store<std::uint32_t>(slot, 0);
    if (!SameId(record.data() + layout::kSenderOffset, serverId_)) {
      Log(0, "[CSharedMemIPCClient] record from a foreign sender dropped");
      continue;
    }
    // Data starts at byte 40 of a 1064-byte record, so 1024 is the longest length whose view below
    // stays inside the record.
    if (layout::Load<std::uint32_t>(record.data() + layout::kLengthOffset) > layout::kDataSize) {
      Log(0, "[CSharedMemIPCClient] record with a length above the slot's size dropped");
      continue;
    }
    received.push_back(record);
  }

  for (const layout::Record& record : received) {
    const std::uint32_t length = layout::Load<std::uint32_t>(record.data() + layout::kLengthOffset);
    const std::string_view text(reinterpret_cast<const char*>(record.data() + layout::kRecordDataOffset), length);
    if (text.size() > 21 && text.find(kEstablished) != std::string_view::npos) {
      // The handshake texts are plain and fixed; an unknown one is cut short.
      Log(1, "[CSharedMemIPCClient] Server connected version: " + std::string(text.substr(0, 64)));
      Log(1, "[CSharedMemIPCClient] Client connected version: " + std::string(kOwnVersion));
      // "Connection Established V2.0" posts (true, false), and the same text with V1.0 posts
      // (true, true).
      PostStatus(true, text == kVersion1);
      connected_.store(1);
    } else if (text == kDisconnected) {
      // The lock is still held, so the slots are cleared directly, including records written
      // earlier in this cycle. Records collected after this one are still handed on.
      OnServerDisconnect(true);
    } else {
      std::vector<std::uint8_t> data(text.begin(), text.end());
      auto weak = listener_;
      executor_->Post([weak, data = std::move(data)] {
        if (auto listener = weak.lock()) listener->OnMessageReceived(data);
      });
    }
  }
  lock_.Release();
}

void CSharedMemIPCClient::OnServerDisconnect(bool lockHeld) {
  std::uint8_t expected = 1;
  // Lets one call per connection through: a stale heartbeat leads here in each cycle, but the loss
  // is reported and the request queued once.
  if (!connected_.compare_exchange_strong(expected, 0)) return;
  Log(2, "[CSharedMemIPCClient-OnServerDisconnect] clear shared memory data and send connection request");
  if (lockHeld) {
    ClearOwnSlots();
  } else if (lock_.TryLock()) {
    ClearOwnSlots();
    lock_.Release();
  } else {
    // The slots are shared: without the lock they stay as they are.
    Log(2, "[CSharedMemIPCClient-OnServerDisconnect] lock busy, slots left as they are");
  }
  PostStatus(false, false);
  // requestSent_ is still true, so OpenArea would not ask again while the area stays. The request
  // waits in the queue for a cycle that gets the lock.
  SendMessage(Bytes(kRequest));
}

void CSharedMemIPCClient::ClearOwnSlots() {
  for (std::size_t i = 0; i < layout::kSlotCount; ++i) {
    std::uint8_t* slot = layout::Slot(m_pClientSharedData, i);
    if (layout::Load<std::uint32_t>(slot) == 0) continue;
    if (SameId(slot + layout::kSenderOffset, clientId_) || SameId(slot + layout::kReceiverOffset, clientId_)) {
      // Clearing the state word is enough to free a slot, since our writer overwrites all of it.
      layout::Store<std::uint32_t>(slot, 0);
    }
  }
}

// The task captures no `this`, so it may run after the transport is gone.
void CSharedMemIPCClient::PostStatus(bool connected, bool version1) {
  auto weak = listener_;
  executor_->Post([weak, connected, version1] {
    if (auto listener = weak.lock()) listener->OnConnectionStatusChanged(connected, version1);
  });
}

void CSharedMemIPCClient::Log(int level, const std::string& text) {
  if (logger_ != nullptr) logger_->Log(level, text);
}

}  // namespace ostrel_sdk::internal::secure_ipc_client::shared_mem
