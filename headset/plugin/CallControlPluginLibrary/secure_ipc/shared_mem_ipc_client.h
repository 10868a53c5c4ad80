// The byte transport to the maker's desktop application: one shared area
// that the application creates, polled by one receive thread every 800 ms
// (a task runner of the transport's own; each cycle is a delayed task on the
// options' clock).
// Each cycle maps the area, checks the server's heartbeat, takes the
// cross-process lock (reclaiming one abandoned for over 2000 ms), registers
// this client, writes queued records into free slots, collects the records
// addressed to this client by the configured server and hands them on.
// The connection handshake ("Connection Request V2.0" / "... Established ...")
// runs here in plain text.
//
// Safety: only areas and lock segments of our own user with the expected
// size are used; records are taken only from the configured server id; a
// record whose length exceeds the slot is dropped; slots are changed only
// under the lock; the send queue is bounded (kMaxQueued, the oldest dropped)
// and a record waits in it while the area has no free slot.
//
// Thread rules: SendMessage and Disconnect from any thread (they only queue);
// every listener call is posted to the task executor and holds only a weak
// reference to the listener; the destructor stops and joins the thread and
// must not run on it. A cycle that runs when the destructor stops the thread
// is finished first; one not yet due never runs.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_SHARED_MEM_IPC_CLIENT_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_SHARED_MEM_IPC_CLIENT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/task_runner/task_runner.h"

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/ipc_message.h"
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/shared_mem_layout.h"
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/shared_mem_lock.h"
#include "platform/clock.h"

namespace platform {
class SharedMemory;
}

namespace ostrel_sdk::internal::secure_ipc_client::shared_mem {

using secure_ipc::ISecureIPCLogger;
using secure_ipc::ISecureIPCTaskExecutor;

class ISharedMemIPCClientListener {
 public:
  virtual ~ISharedMemIPCClientListener() = default;
  virtual void OnConnectionStatusChanged(bool connected, bool IPCVersion1ServerConnected) = 0;
  virtual void OnMessageReceived(const std::vector<std::uint8_t>& data) = 0;
};

class ISharedMemIPCClient {
 public:
  virtual ~ISharedMemIPCClient() = default;
  virtual bool Init(const std::vector<std::uint8_t>& clientId) = 0;
  virtual void SendMessage(const std::vector<std::uint8_t>& data) = 0;
  virtual void Disconnect() = 0;
};

struct SharedMemIPCOptions {
  std::string areaName = secure_ipc::layout::kAreaName;
  std::string lockName = secure_ipc::layout::kLockName;
  std::string serverId;  // 16 characters
  platform::Clock* clock = &platform::Clock::real();
};

class CSharedMemIPCClient : public ISharedMemIPCClient {
 public:
  static constexpr std::int64_t kCycleMs = 800;
  static constexpr std::int64_t kHeartbeatLimitMs = 5000;
  static constexpr std::int64_t kLockLimitMs = 2000;
  static constexpr std::size_t kMaxQueued = 256;

  // REQUIRES: `logger` and `executor` outlive the object. No thread yet.
  CSharedMemIPCClient(std::weak_ptr<ISharedMemIPCClientListener> listener, ISecureIPCLogger* logger,
                      ISecureIPCTaskExecutor* executor, SharedMemIPCOptions options);
  ~CSharedMemIPCClient() override;
  CSharedMemIPCClient(const CSharedMemIPCClient&) = delete;
  CSharedMemIPCClient& operator=(const CSharedMemIPCClient&) = delete;

  // Starts the receive thread; false when `clientId` is not 16 bytes, when
  // called twice or when the thread cannot start.
  bool Init(const std::vector<std::uint8_t>& clientId) override;
  // Queues one record; data of 1024 bytes or more is dropped with a line.
  void SendMessage(const std::vector<std::uint8_t>& data) override;
  // Queues "Connection Disconnected".
  void Disconnect() override;

  // For tests: records waiting in the queue; cycles run so far, and a wait
  // (at most `limitMs` of real time) until `count` have run.
  std::size_t QueuedCount();
  std::uint64_t Cycles();
  bool WaitCycles(std::uint64_t count, int limitMs = 10000);

  // Log form of a client id: its first group of hex digits only.
  static std::string IdPrefix(const std::vector<std::uint8_t>& id);

 private:
  // The receive thread's cycle task: one cycle, then the next one queued.
  void ReceiveCycle();
  void Cycle();
  bool OpenArea();
  void ReadServerDataFromSharedMemory(std::int64_t now);
  void OnServerDisconnect(bool lockHeld);
  void ClearOwnSlots();
  void PostStatus(bool connected, bool version1);
  std::int64_t NowMs() const;
  void Log(int level, const std::string& text);

  std::weak_ptr<ISharedMemIPCClientListener> listener_;
  ISecureIPCLogger* logger_;
  SharedMemIPCOptions options_;
  secure_ipc::layout::Id serverId_{};
  std::unique_ptr<platform::SharedMemory> area_;  // receive thread only
  void* m_pClientSharedData = nullptr;             // receive thread only
  secure_ipc::layout::Id clientId_{};
  bool stop_ = false;  // guarded by cycleMutex_
  bool started_ = false;  // Init started the thread; the caller of Init and the destructor only
  std::mutex cycleMutex_;
  parlune::tasks::DelayedTaskId nextCycle_;  // the cycle waiting to come due; guarded by cycleMutex_
  std::uint64_t cycles_ = 0;  // guarded by cycleMutex_
  std::condition_variable cycleDone_;
  ISecureIPCTaskExecutor* executor_;
  std::atomic<std::uint8_t> connected_{0};
  secure_ipc::CSecureIPCSharedMemLock lock_;  // receive thread only (after construction)
  std::mutex queueMutex_;
  std::deque<secure_ipc::layout::Record> queue_;  // guarded by queueMutex_
  bool requestSent_ = false;                       // receive thread only
  // The receive thread; last, so that it is stopped before the members its
  // tasks use go.
  parlune::tasks::TaskRunner thread_{*options_.clock};
};

}  // namespace ostrel_sdk::internal::secure_ipc_client::shared_mem

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_SHARED_MEM_IPC_CLIENT_H_
