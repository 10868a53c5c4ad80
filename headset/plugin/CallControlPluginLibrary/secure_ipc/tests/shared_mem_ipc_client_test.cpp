/*
 * Tests the transport at the level of slots, ids, lengths and times in the shared area. The
 * fixture's server and the transport take turns: a cycle moves the driven clock by 800 ms and lets
 * the transport read its records, check heartbeat and lock, and write what is queued, while
 * ServerStep does the server's share. Many checks read or change the area directly between cycles,
 * when the transport is waiting. Time limits are tested by writing a time stamp that has the
 * wanted age when the next cycle looks at it.
 */
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/shared_mem_ipc_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/shared_mem_lock.h"
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/tests/transport_fixture.h"

namespace secure_ipc_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(const std::string& s) { return {s.begin(), s.end()}; }

// A slot is free when its first 32-bit word is zero, so each non-zero word adds one. The count
// takes no lock and is meant for moments when neither side is running.
int OccupiedSlots(void* area) {
  int n = 0;
  for (std::size_t i = 0; i < layout::kSlotCount; ++i) n += layout::Load<std::uint32_t>(layout::Slot(area, i)) != 0;
  return n;
}

// The request is not queued while there is no area; it is made and written in the first cycle that
// finds one. The answer is then reported by the cycle after the server's step.
TEST_F(TransportTest, NoAreaNoRecordThenTheRequestAtTheFirstCycleWithIt) {
  StartTransport();
  Cycle();
  Cycle();
  EXPECT_TRUE(log_.Has("Sharedmemory (" + area_ + ") not available to communicate with Ulkora Connect... Try again:"));
  EXPECT_EQ(transport_->QueuedCount(), 0u);
  EXPECT_TRUE(listener_->Statuses().empty());

  StartServer();
  ServerStep();  // heartbeat
  Cycle();
  // The request, written by this cycle: client id to server id, plain text.
  void* area = server_->Area();
  ASSERT_EQ(OccupiedSlots(area), 1);
  const std::uint8_t* slot = layout::Slot(area, 0);
  EXPECT_EQ(layout::Load<std::uint32_t>(slot), 1u);
  EXPECT_EQ(std::memcmp(slot + layout::kSenderOffset, clientId_.data(), 16), 0);
  EXPECT_EQ(std::memcmp(slot + layout::kReceiverOffset, kServerId.data(), 16), 0);
  // The length counts the characters of "Connection Request V2.0" without a closing zero: 10 + 1 +
  // 7 + 1 + 4 = 23.
  EXPECT_EQ(layout::Load<std::uint32_t>(slot + layout::kLengthOffset), 23u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot + layout::kRecordDataOffset), 23), "Connection Request V2.0");
  // The rest of the slot must be zero, so that nothing from an earlier record stays behind the
  // text.
  for (std::size_t i = 23; i < layout::kDataSize; ++i) ASSERT_EQ(slot[layout::kRecordDataOffset + i], 0);
  // Registered in the client table.
  const std::uint8_t* entry = static_cast<const std::uint8_t*>(area) + layout::kClientTableOffset;
  // An entry starts with a mark for "in use", then the 16 bytes of the id, and has a 64-bit time
  // at offset 24. The time comes from the driven clock, so it can be compared exactly.
  EXPECT_EQ(entry[0], 1);
  EXPECT_EQ(std::memcmp(entry + 1, clientId_.data(), 16), 0);
  EXPECT_EQ(layout::Load<std::int64_t>(entry + 24), NowMs());

  ServerStep();
  ASSERT_EQ(server_->Handshakes(), 1);
  Cycle();
  // Each status is a pair: connected, then whether the server is version 1.0.
  EXPECT_EQ(listener_->Statuses(), (std::vector<std::pair<bool, bool>>{{true, false}}));
  EXPECT_TRUE(log_.Has("[CSharedMemIPCClient] Server connected version: Connection Established V2.0"));
  EXPECT_TRUE(log_.Has("[CSharedMemIPCClient] Client connected version: Connection Established V2.0"));
  EXPECT_FALSE(log_.Contains("1011121314151617")) << "the client id is logged as a prefix only";
  EXPECT_TRUE(log_.Has("Init secure IPC communication for client: 10111213-..."));
}

// The length decides first: a text of more than 21 bytes can be an answer, a shorter one goes to
// the listener as a message. "Connection Established" has 10 + 1 + 11 = 22 bytes and so just
// qualifies. Of the answers here, only the one with V1.0 counts as version 1.0; no version or an
// unknown one counts as the newer kind.
TEST_F(TransportTest, AnswersGiveTheServerVersion) {
  const struct {
    std::string answer;
    bool connected;
    bool v1;
  } cases[] = {
      {"Connection Established V1.0", true, true},
      {"Connection Established V2.0", true, false},
      {"Server says: Connection Established, V7", true, false},
      {"Connection Established", false, false},  // 22 bytes: above 21, so it counts
      {"Connection Establishe", false, false},   // 21 bytes: a message
  };
  StartServer();
  StartTransport();
  Connect();
  ASSERT_EQ(listener_->Statuses().size(), 1u);
  for (const auto& c : cases) {
    // The link stays up through all cases and the lists keep growing, so each case is measured
    // against the counts taken just before it.
    const std::size_t before = listener_->Statuses().size();
    const std::size_t messages = listener_->Messages().size();
    ASSERT_TRUE(server_->SendPlain(c.answer));
    Round();
    const auto statuses = listener_->Statuses();
    if (c.answer.size() > 21) {
      ASSERT_EQ(statuses.size(), before + 1) << c.answer;
      EXPECT_TRUE(statuses.back().first);
      EXPECT_EQ(statuses.back().second, c.v1) << c.answer;
    } else {
      EXPECT_EQ(statuses.size(), before) << c.answer;
      EXPECT_EQ(listener_->Messages().size(), messages + 1);
    }
  }
}

// No cycle runs in this test, so nothing leaves the queue and the counts are exact.
TEST_F(TransportTest, OutgoingSizesAndTheQueueBound) {
  StartServer();
  StartTransport();
  transport_->SendMessage(Bytes(1023, 'x'));
  EXPECT_EQ(transport_->QueuedCount(), 1u);
  transport_->SendMessage(Bytes(1024, 'x'));
  EXPECT_TRUE(log_.Has("[CSharedMemIPCClient-SendMessage]Can't send, buffer size exceeds fixed maximum message size"));
  transport_->SendMessage({});
  EXPECT_EQ(transport_->QueuedCount(), 1u) << "an empty message takes no slot";
  // One message is already waiting, so these go one beyond the bound: the oldest is dropped and
  // the count stays at kMaxQueued.
  for (std::size_t i = 0; i < sm::CSharedMemIPCClient::kMaxQueued; ++i) transport_->SendMessage(B("m"));
  EXPECT_EQ(transport_->QueuedCount(), sm::CSharedMemIPCClient::kMaxQueued);
  EXPECT_TRUE(log_.Has("[CSharedMemIPCClient-SendMessage] send queue full, oldest message dropped"));
}

TEST_F(TransportTest, AFullAreaKeepsRecordsQueuedUntilSlotsFree) {
  StartServer();
  StartTransport();
  Connect();
  // With 100 slots, the first cycle writes messages 0 to 99 and keeps 100 to 119 queued. Once the
  // server has emptied the slots, the next cycle writes the remaining 20.
  for (int i = 0; i < 120; ++i) transport_->SendMessage(B("message " + std::to_string(i)));
  Cycle();  // the server has not read yet: 100 slots, 20 wait
  EXPECT_EQ(OccupiedSlots(server_->Area()), 100);
  EXPECT_EQ(transport_->QueuedCount(), 20u);
  EXPECT_TRUE(log_.Has("[CSharedMemIPCClient-SendDataToServer] Can't send, message queue is full."));
  ServerStep();
  Cycle();
  ServerStep();
  EXPECT_EQ(transport_->QueuedCount(), 0u);
  const auto records = server_->ReceivedRecords();
  ASSERT_EQ(records.size(), 121u);  // the request and every message, in order
  // The index is shifted by one because record 0 is the connection request. Equality at every
  // place shows that waiting for free slots does not change the order.
  for (int i = 0; i < 120; ++i) EXPECT_EQ(records[static_cast<std::size_t>(i) + 1].data, "message " + std::to_string(i));
}

// A record is taken when it is addressed to this client, comes from the server's id and has a
// length that fits the slot. One for another client must stay where it is, since its owner still
// has to read it; one addressed to this client but failing the other checks is dropped and its
// slot freed.
TEST_F(TransportTest, TakesOnlyItsOwnRecordsFromTheServer) {
  StartServer();
  StartTransport();
  Connect();
  void* area = server_->Area();
  // Addressed to another client: left alone.
  const layout::Id other = layout::IdFromText("another-client-1");
  const layout::Record foreign = layout::MakeRecord(layout::IdFromText(kServerId), other, "hi", 2);
  // Written straight into slot 50, well away from the first slots, so it can be found again at the
  // end.
  std::memcpy(layout::Slot(area, 50), foreign.data(), layout::kSlotSize);
  // From another sender: a disconnect, a downgrade and a message, all dropped.
  ASSERT_TRUE(server_->SendRaw("Connection Disconnected", std::string("Intruder16bytes!"), std::nullopt, false));
  ASSERT_TRUE(server_->SendRaw("Connection Established V1.0", std::string("Intruder16bytes!"), std::nullopt, false));
  ASSERT_TRUE(server_->SendRaw("hello", std::string("Intruder16bytes!"), std::nullopt, false));
  // Lengths beyond the slot: dropped, slot freed.
  ASSERT_TRUE(server_->SendRaw("long", std::nullopt, 1025u, false));
  // The largest 32-bit length is tried besides 1025 because adding any offset to it would wrap
  // round to a small number.
  ASSERT_TRUE(server_->SendRaw("long", std::nullopt, 0xffffffffu, false));
  // At the limit: taken.
  ASSERT_TRUE(server_->SendRaw("full", std::nullopt, 1024u, false));
  Round();
  EXPECT_EQ(listener_->Statuses().size(), 1u) << "no disconnect, no downgrade";
  const auto messages = listener_->Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The stated length counts, not the text: four characters sent with a length of 1024 arrive as
  // 1024 bytes.
  EXPECT_EQ(messages[0].size(), 1024u);
  EXPECT_EQ(messages[0].substr(0, 4), "full");
  EXPECT_TRUE(log_.Has("[CSharedMemIPCClient] record from a foreign sender dropped"));
  EXPECT_TRUE(log_.Has("[CSharedMemIPCClient] record with a length above the slot's size dropped"));
  // The one slot left is slot 50, so the dropped records have freed theirs too.
  EXPECT_EQ(OccupiedSlots(area), 1);
  EXPECT_NE(layout::Load<std::uint32_t>(layout::Slot(area, 50)), 0u);
}

// Every table entry is taken before the client starts, so it cannot register. The link still
// works, because records are matched by the ids in the slots and not through the table.
TEST_F(TransportTest, AnEleventhClientStillExchangesRecords) {
  StartServer();
  std::uint8_t* table = static_cast<std::uint8_t*>(server_->Area()) + layout::kClientTableOffset;
  for (std::size_t i = 0; i < layout::kClientCount; ++i) {
    table[i * layout::kClientEntrySize] = 1;
    table[i * layout::kClientEntrySize + 1] = static_cast<std::uint8_t>(0xA0 + i);
  }
  StartTransport();
  Connect();
  EXPECT_EQ(listener_->Statuses().size(), 1u);
  // The first id byte of each entry is unchanged, so the client has not pushed out another one to
  // make room.
  for (std::size_t i = 0; i < layout::kClientCount; ++i) {
    EXPECT_EQ(table[i * layout::kClientEntrySize + 1], 0xA0 + i);
  }
}

// The server counts as lost once its heartbeat is 5000 ms old. Cycle moves the clock by 800 ms
// before the check, so the stamps are written relative to now + 800.
TEST_F(TransportTest, HeartbeatLimitOnTheDrivenClock) {
  StartServer();
  StartTransport();
  Connect();
  // Turned off so that the server does not overwrite the stamps set by hand below.
  server_->SetHeartbeat(false);
  // Next cycle at now + 800: a heartbeat 4999 ms old then is still alive.
  server_->WriteHeartbeat(NowMs() + 800 - 4999);
  Cycle();
  EXPECT_EQ(listener_->Statuses().size(), 1u);
  // One millisecond older than before: at exactly 5000 ms the link is reported as lost.
  server_->WriteHeartbeat(NowMs() + 800 - 5000);
  Cycle();
  EXPECT_EQ(listener_->Statuses(), (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}}));
  EXPECT_TRUE(log_.Has(
      "[CSharedMemIPCClient-OnServerDisconnect] clear shared memory data and send connection request"));
  // Still stale: no second report; the new request waits in the queue.
  Cycle();
  EXPECT_EQ(listener_->Statuses().size(), 2u);
  EXPECT_EQ(transport_->QueuedCount(), 1u);
  // Back: the request goes out, a new answer follows.
  server_->SetHeartbeat(true);
  Connect();
  EXPECT_EQ(listener_->Statuses().back(), (std::pair<bool, bool>{true, false}));
  // One handshake at the start and one after the heartbeat came back; the cycles in between added
  // none.
  EXPECT_EQ(server_->Handshakes(), 2);
}

// After losing the server, the client clears its own unread records, but it must hold the lock to
// touch the slots. If another holder is alive, the records stay and the loss is reported all the
// same.
TEST_F(TransportTest, ADropClearsOurSlotsOnlyUnderTheLock) {
  for (const bool lockBusy : {false, true}) {
    StartServer();
    StartTransport(ClientId(lockBusy ? 3 : 2));
    Connect();
    transport_->SendMessage(B("unread"));
    Cycle();  // written; the server does not read it
    void* area = server_->Area();
    ASSERT_EQ(OccupiedSlots(area), 1);
    // A second lock object on the same name acts as another process that competes for the word.
    ostrel_sdk::internal::secure_ipc::CSecureIPCSharedMemLock other(lock_, nullptr);
    if (lockBusy) {
      ASSERT_TRUE(other.TryLock());
      // The stamp equals the time of the next cycle. The drop happens one cycle later, when the
      // lock is 800 ms old and so under the 2000 ms limit; the client must not recover it.
      layout::LockTime(area).store(NowMs() + 800);  // a live holder
    }
    server_->SetHeartbeat(false);
    Cycle();  // heartbeat 1600 ms old: alive
    server_->WriteHeartbeat(NowMs() + 800 - 5000);
    Cycle();
    ASSERT_EQ(listener_->Statuses().back(), (std::pair<bool, bool>{false, false}));
    EXPECT_EQ(OccupiedSlots(area), lockBusy ? 1 : 0) << lockBusy;
    // Destroying a lock object does not free the word, so it has to be released by hand.
    if (lockBusy) other.Release();
    transport_.reset();
    server_.reset();
  }
}

// A lock held for more than 2000 ms is taken to belong to a dead process. The client then replaces
// the lock segment and goes on in the same cycle.
TEST_F(TransportTest, LockTimeLimitOnTheDrivenClock) {
  StartServer();
  StartTransport();
  Connect();
  // A holder that died with the word taken.
  ostrel_sdk::internal::secure_ipc::CSecureIPCSharedMemLock dead(lock_, nullptr);
  ASSERT_TRUE(dead.TryLock());
  transport_->SendMessage(B("waiting"));
  void* area = server_->Area();
  // The server does not run in this test, so its heartbeat is renewed by hand before each cycle;
  // otherwise its age could end the link and mix a second cause into the result.
  layout::Heartbeat(area).store(NowMs() + 800);
  layout::LockTime(area).store(NowMs() + 800 - 2000);
  Cycle();
  EXPECT_EQ(transport_->QueuedCount(), 1u) << "exactly 2000 ms: still the holder's";
  EXPECT_FALSE(log_.Has("Secure IPC shared mem lock recovery start"));
  layout::Heartbeat(area).store(NowMs() + 800);
  layout::LockTime(area).store(NowMs() + 800 - 2001);
  Cycle();
  EXPECT_TRUE(log_.Has("Secure IPC shared mem lock recovery start"));
  EXPECT_TRUE(log_.Has("Secure IPC shared mem lock recovery end"));
  // The waiting message went out in the cycle that did the recovery, not in a later one.
  EXPECT_EQ(transport_->QueuedCount(), 0u);
  // The recovery flag has to be cleared again, and the lock time now shows when this client took
  // the fresh word.
  EXPECT_EQ(layout::RecoveryFlag(area).load(), 0);
  EXPECT_EQ(layout::LockTime(area).load(), NowMs());
  // The fresh segment is owner-only, and it is free again after the cycle.
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm/" + lock_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The probe opens the segment by name and so gets the new one. `dead` still maps the removed
  // segment, where its word stays held without blocking anyone.
  ostrel_sdk::internal::secure_ipc::CSecureIPCSharedMemLock probe(lock_, nullptr);
  EXPECT_TRUE(probe.TryLock());
  probe.Release();
}

TEST_F(TransportTest, DisconnectRecordsAndReconnection) {
  StartServer();
  StartTransport();
  Connect();
  // Our records still in the area are cleared at a drop, under the lock.
  transport_->SendMessage(B("pending"));
  // Puts our record into a slot, where it stays unread because the server takes no step before its
  // notice is sent.
  Cycle();
  ASSERT_TRUE(server_->SendPlain("Connection Disconnected"));
  // The server writes its notice without reading ours.
  {
    void* area = server_->Area();
    // The one occupied slot is ours: the notice is not in the area yet and is written by the
    // server's next step.
    EXPECT_EQ(OccupiedSlots(area), 1);
  }
  server_->SetHeartbeat(true);
  ServerStep();
  // Two notices in a row: heartbeat loss, then the record.
  server_->SetHeartbeat(false);
  Cycle();
  const auto statuses = listener_->Statuses();
  // The first status is the connection and the second its loss, so the drop is reported once.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1], (std::pair<bool, bool>{false, false}));
  EXPECT_EQ(transport_->QueuedCount(), 1u) << "one new request";
  server_->SetHeartbeat(true);
  Connect();
  EXPECT_EQ(listener_->Statuses().size(), 3u);
  EXPECT_EQ(server_->Handshakes(), 2);
}

// Disconnect just queues its notice. The transport is destroyed before another cycle could write
// it, and destruction does not send what is left.
TEST_F(TransportTest, DisconnectThenDestructionSendsNothing) {
  StartServer();
  StartTransport();
  Connect();
  transport_->Disconnect();
  EXPECT_EQ(transport_->QueuedCount(), 1u);
  transport_.reset();
  // Gives the server the chance to read anything that did reach the area, so that the check below
  // means something.
  ServerStep();
  for (const auto& r : server_->ReceivedRecords()) EXPECT_NE(r.data, "Connection Disconnected");
  EXPECT_TRUE(log_.Has("[CSharedMemIPCClient] destructor end"));
}

// An area is refused before anything is written to it if its size or its owner is wrong, which is
// why the slots must still be empty each time.
TEST_F(TransportTest, RefusesAreasOfTheWrongSizeOrOwner) {
  auto o = ServerOptions();
  o.areaSize = layout::kAreaSize + 8;
  StartServer(o);
  StartTransport();
  Cycle();
  EXPECT_TRUE(log_.HasPrefix("Sharedmemory (" + area_ + ") failed to open: "));
  EXPECT_EQ(OccupiedSlots(server_->Area()), 0);
  server_.reset();

  // The skip comes after the size check, so that part runs for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the area to another user";
  StartServer();
  // Changing the owner does not disturb the server's existing mapping; it matters to the client,
  // which has yet to open the area.
  ASSERT_EQ(::chown(("/dev/shm/" + area_).c_str(), 65534, 65534), 0);
  // The size check logged a line with the same beginning, which would otherwise satisfy the check
  // below.
  log_.Clear();
  ServerStep();
  Cycle();
  EXPECT_TRUE(log_.HasPrefix("Sharedmemory (" + area_ + ") failed to open: "));
  EXPECT_EQ(OccupiedSlots(server_->Area()), 0);
  EXPECT_TRUE(listener_->Statuses().empty());
}

TEST_F(TransportTest, ALockSegmentOfAnotherUserIsNeverUsed) {
  // Root is not held back by file permissions, so the refusal checked here has to come from
  // comparing the owner.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the segment to another user";
  {
    std::error_code ec;
    auto seg = platform::SharedMemory::create(lock_, layout::kLockSegmentSize, ec);
    ASSERT_TRUE(seg);
    // The name must outlive `seg`, which ends with this block; otherwise the lock would find no
    // segment and make one of its own.
    seg->keep_name();
  }
  ASSERT_EQ(::chown(("/dev/shm/" + lock_).c_str(), 65534, 65534), 0);
  TestLogger log;
  ostrel_sdk::internal::secure_ipc::CSecureIPCSharedMemLock lock(lock_, &log);
  EXPECT_FALSE(lock.IsOpen());
  EXPECT_FALSE(lock.TryLock());
  EXPECT_TRUE(log.HasPrefix("[CSecureIPCSharedMemLockUnlock]Faild to open/create secure IPC shared mem mutex"));
}

}  // namespace
}  // namespace secure_ipc_test
