/*
 * Plays the server end of a shared memory area made of record slots. Step runs one cycle: it takes
 * the records addressed to this server, handles them and writes queued records into free slots. A
 * connection request creates a cipher for its sender and makes that sender the target of the send
 * functions, which only queue, so nothing reaches the area before a later Step. Start has to
 * succeed first, as Step does nothing without an area. One mutex guards the state, so one thread
 * can run the cycles while others send, wait and query.
 */
#include "testkit/fake_ulkora_connect/fake_ulkora_server.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/cryptor.h"
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/shared_mem_lock.h"
#include "platform/shared_memory.h"

namespace testkit {
namespace {

namespace layout = ostrel_sdk::internal::secure_ipc::layout;
using ostrel_sdk::internal::secure_ipc::CCryptor;

// Compared with the whole data of a record, so one extra byte makes it an ordinary message.
constexpr const char* kRequest = "Connection Request V2.0";

}  // namespace

// serverId_ is built from options_ because the parameter has been moved from by then; this relies
// on options_ being declared before serverId_.
FakeUlkoraServer::FakeUlkoraServer(Options options)
    : options_(std::move(options)), serverId_(layout::IdFromText(options_.serverId)) {}

FakeUlkoraServer::~FakeUlkoraServer() = default;

bool FakeUlkoraServer::Start(std::error_code& ec) {
  std::lock_guard<std::mutex> lock(mutex_);
  platform::remove_shared_memory(options_.areaName);
  area_ = platform::SharedMemory::create(options_.areaName, options_.areaSize, ec);
  if (!area_) return false;
  // Set under the same mutex hold as area_, so Step may use lock_ once it has seen an area.
  lock_ = std::make_unique<ostrel_sdk::internal::secure_ipc::CSecureIPCSharedMemLock>(options_.lockName, nullptr);
  return true;
}

void FakeUlkoraServer::SetHeartbeat(bool running) {
  std::lock_guard<std::mutex> lock(mutex_);
  heartbeat_ = running;
}

void FakeUlkoraServer::WriteHeartbeat(std::int64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An area made smaller than the layout is left untouched, as the write could fall outside it.
  if (area_ && area_->size() >= layout::kAreaSize) layout::Heartbeat(area_->data()).store(value);
}

void FakeUlkoraServer::SetAnswerVersion1(bool v1) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.answerVersion1 = v1;
}

void* FakeUlkoraServer::Area() {
  std::lock_guard<std::mutex> lock(mutex_);
  return area_ ? area_->data() : nullptr;
}

void FakeUlkoraServer::Step(std::int64_t nowMs) {
  std::vector<layout::Record> taken;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!area_ || area_->size() < layout::kAreaSize) return;
    void* base = area_->data();
    // Written before the lock is tried, so the heartbeat advances even while another party holds
    // the lock.
    if (heartbeat_) layout::Heartbeat(base).store(nowMs);
    if (!lock_->TryLock()) {
      auto lockTime = layout::LockTime(base);
      const std::int64_t seen = lockTime.load();
      // A lock stamped up to 2000 ms ago counts as in use, and the cycle is skipped. Stamped at
      // 10000, it is left alone at 11500 and considered for recovery at 12100.
      if (nowMs - seen <= 2000) return;
      std::uint8_t expected = 0;
      // Changing the flag from 0 to 1 lets one party at a time try the recovery; whoever finds it
      // set gives up this cycle.
      if (!layout::RecoveryFlag(base).compare_exchange_strong(expected, 1)) return;
      // The time is read again because the lock may have changed hands before the flag was won; a
      // new stamp means a live holder.
      const bool recovered = lockTime.load() == seen && lock_->Recover();
      // Cleared after a failed recovery too, otherwise no later attempt could start.
      layout::RecoveryFlag(base).exchange(0);
      if (!recovered) return;
    }
    layout::LockTime(base).store(nowMs);
    for (std::size_t i = 0; i < layout::kSlotCount; ++i) {
      std::uint8_t* slot = layout::Slot(base, i);
      // A zero first word marks a free slot. Records for other receivers stay where they are.
      if (layout::Load<std::uint32_t>(slot) == 0 ||
          std::memcmp(slot + layout::kReceiverOffset, serverId_.data(), layout::kIdSize) != 0) {
        continue;
      }
      layout::Record r;
      std::memcpy(r.data(), slot, layout::kSlotSize);
      // Frees the slot, so it must come after the copy. The answers below can reuse it in this
      // same cycle.
      layout::Store<std::uint32_t>(slot, 0);
      taken.push_back(r);
    }
    // Answers go out in the same cycle.
    for (const auto& r : taken) DeliverLocked(r);
    std::size_t slot = 0;
    while (!outgoing_.empty()) {
      while (slot < layout::kSlotCount && layout::Load<std::uint32_t>(layout::Slot(base, slot)) != 0) ++slot;
      // With no free slot left, the remaining records stay queued in order for the next Step.
      if (slot == layout::kSlotCount) break;
      std::memcpy(layout::Slot(base, slot), outgoing_.front().data(), layout::kSlotSize);
      outgoing_.pop_front();
    }
    lock_->Release();
  }
  // Notified after the mutex is let go, so a woken WaitReceived can take it at once.
  changed_.notify_all();
}

// Called with mutex_ held. Every record ends up in received_, including handshakes and those that
// could not be deciphered.
void FakeUlkoraServer::DeliverLocked(const layout::Record& record) {
  Received got;
  std::memcpy(got.sender.data(), record.data() + layout::kSenderOffset, layout::kIdSize);
  std::uint32_t length = layout::Load<std::uint32_t>(record.data() + layout::kLengthOffset);
  // The length comes from the client; limiting it keeps the copy inside the record.
  if (length > layout::kDataSize) length = layout::kDataSize;
  got.data.assign(reinterpret_cast<const char*>(record.data() + layout::kRecordDataOffset), length);
  if (got.data == kRequest) {
    got.handshake = true;
    got.plain = got.data;
    ++handshakes_;
    // For version 2.0 the sender's id goes into the cipher, for version 1.0 an empty input does. A
    // repeated request replaces the sender's cipher.
    const std::vector<std::uint8_t> input =
        options_.answerVersion1 ? std::vector<std::uint8_t>{}
                                : std::vector<std::uint8_t>(got.sender.begin(), got.sender.end());
    ciphers_[got.sender] =
        std::make_shared<CCryptor>(input, nullptr, options_.keyConstantA, options_.keyConstantB);
    latest_ = got.sender;
    const std::string answer =
        options_.answerVersion1 ? "Connection Established V1.0" : "Connection Established V2.0";
    outgoing_.push_back(layout::MakeRecord(serverId_, got.sender, answer.data(), answer.size()));
  } else if (got.data == "Connection Disconnected") {
    got.handshake = true;
    got.plain = got.data;
    // latest_ is not reset: after the latest client disconnects, SendJson fails for want of a
    // cipher, while SendPlain still queues.
    ciphers_.erase(got.sender);
  } else {
    const auto c = ciphers_.find(got.sender);
    // Without a cipher for the sender, plain stays empty, and Messages lists the record as an
    // empty text.
    if (c != ciphers_.end()) {
      const std::vector<std::uint8_t> plain =
          c->second->Decrypt(std::vector<std::uint8_t>(got.data.begin(), got.data.end()));
      got.plain.assign(plain.begin(), plain.end());
    }
  }
  received_.push_back(std::move(got));
}

// True means queued, not yet written to the area or read by the client.
bool FakeUlkoraServer::SendJson(const std::string& json) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!latest_) return false;
  const auto c = ciphers_.find(*latest_);
  if (c == ciphers_.end()) return false;
  const std::vector<std::uint8_t> sealed = c->second->Encrypt(std::vector<std::uint8_t>(json.begin(), json.end()));
  if (sealed.empty()) return false;
  outgoing_.push_back(layout::MakeRecord(serverId_, *latest_, sealed.data(), sealed.size()));
  return true;
}

bool FakeUlkoraServer::SendPlain(const std::string& text) { return SendRaw(text, std::nullopt, std::nullopt, false); }

bool FakeUlkoraServer::SendRaw(const std::string& text, const std::optional<std::string>& senderOverride,
                               std::optional<std::uint32_t> lengthOverride, bool encipher) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!latest_ || text.size() > layout::kDataSize) return false;
  std::vector<std::uint8_t> data(text.begin(), text.end());
  if (encipher) {
    const auto c = ciphers_.find(*latest_);
    if (c == ciphers_.end()) return false;
    data = c->second->Encrypt(data);
  }
  const layout::Id sender = senderOverride ? layout::IdFromText(*senderOverride) : serverId_;
  layout::Record r = layout::MakeRecord(sender, *latest_, data.data(), data.size());
  // Changes only the length field of the finished record, so it can claim more or fewer bytes than
  // the record carries.
  if (lengthOverride) layout::Store<std::uint32_t>(r.data() + layout::kLengthOffset, *lengthOverride);
  outgoing_.push_back(r);
  return true;
}

bool FakeUlkoraServer::WaitReceived(std::size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts all records since the start, handshakes included, and returns at once if enough are
  // there. Waiting releases the mutex, so Step must run on another thread.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() >= count; });
}

std::vector<FakeUlkoraServer::Received> FakeUlkoraServer::ReceivedRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<std::string> FakeUlkoraServer::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : received_) {
    if (!r.handshake) out.push_back(r.plain);
  }
  return out;
}

// Counts requests, not clients: one client asking twice adds two.
int FakeUlkoraServer::Handshakes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handshakes_;
}

std::optional<layout::Id> FakeUlkoraServer::LatestClient() {
  std::lock_guard<std::mutex> lock(mutex_);
  return latest_;
}

}  // namespace testkit
