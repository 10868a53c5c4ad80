// The channel to the team-messaging client over two shared-memory rings:
// "P2O_" + channel id (written here) and "O2P_" + channel id (read here),
// enciphered under the run's 32-byte channel key.
//
// What the peer sends is checked before it reaches the callback: a message
// packet must carry the agreed handler id and a well-formed message (for a
// stream announcement a UUID stream name that is not in use and a length of at
// most kMaxStreamLength); chunks are taken only for streams that were
// announced and are still open. Anything else is dropped and logged. A message
// of a type this side does not know, from the agreed sender, reaches the
// callback as onUnknowMessage.
//
// Owned by a shared pointer. setIpcId, startIpc, stopIpc, sendData and
// sendFinished are called by one thread (the migration worker); the callback
// runs on the receive thread and must not call stopIpc. The callback object
// must outlive the manager.
#ifndef MIGRATION_SRC_MIGRATION_SHM_IPC_MGT_H_
#define MIGRATION_SRC_MIGRATION_SHM_IPC_MGT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "migration/src/ipc/endpoint.h"
#include "migration/src/ipc/ipc_message.h"
#include "migration/src/migration_ipc_mgt.h"

namespace DVOUnified {
class ServiceFactory;
}

namespace migration {

inline constexpr const char kDefaultIpcId[] = "shm";
inline constexpr const char kSendTopicPrefix[] = "P2O_";
inline constexpr const char kReceiveTopicPrefix[] = "O2P_";

using IpcChannel = ipc::send_receive_channel<IpcMessage, 50, 4096>;
using IpcPacket = IpcChannel::sender_type::packet_type;
static_assert(sizeof(IpcPacket) == 4152);

// The channel key from its inputs: K the agreed 32-character constant, E the
// user's e-mail address, U the system user name, M the adapter-address text,
// N the channel id. X ^= Y means X[i] ^= Y[i] for every i below both lengths.
//   E ^= M (when E is not empty); when N is not empty: N ^= E, then U ^= N;
//   result := K ^ (N + U + E).
std::string deriveChannelKey(const std::string& K, std::string E, std::string U, const std::string& M,
                             std::string N);

// The system user name, false when it cannot be had (or needs more than 99
// characters).
bool systemUserName(std::string& name);

class MigrationShmIpcMgt : public IMigrationIpcMgt, public std::enable_shared_from_this<MigrationShmIpcMgt> {
 public:
  static constexpr std::uint32_t kMaxStreamLength = 64 * 1024;
  static constexpr std::size_t kMaxOpenStreams = 8;

  // The handler id comes from the channel settings.
  explicit MigrationShmIpcMgt(IMigrationIpcMgtCallback* callback);
  MigrationShmIpcMgt(IMigrationIpcMgtCallback* callback, std::string handlerId);
  ~MigrationShmIpcMgt() override;
  MigrationShmIpcMgt(const MigrationShmIpcMgt&) = delete;
  MigrationShmIpcMgt& operator=(const MigrationShmIpcMgt&) = delete;

  void setIpcId(const std::string& id) override;
  // Opens both rings and starts receiving; refuses a key that is not 32 bytes.
  bool startIpc(const std::string& key) override;
  void stopIpc() override;
  bool sendData(std::int16_t type, const std::string& text) override;
  bool sendFinished() override;

  // The channel key for this user, machine and channel id; empty when the
  // channel settings cannot be read (there is no built-in constant).
  static std::string generateIpcEncryptKey(const std::shared_ptr<DVOUnified::ServiceFactory>& factory,
                                           const std::string& channelId);
  static std::string getMacAddress();

  bool started() const { return started_.load(); }
  const std::string& handlerId() const { return handler_id_; }
  std::string sendTopic() const { return channel_.sender().topic(); }
  std::string receiveTopic() const { return channel_.receiver().topic(); }

 private:
  bool acceptMessage(const std::string& id, const IpcMessage& message);
  void onIpcMessage(const std::string& id, IpcMessage& message);
  void streamClosed(const std::string& name);

  std::atomic<bool> started_{false};
  IpcChannel channel_;
  IMigrationIpcMgtCallback* callback_;
  std::string ipc_id_;
  const std::string handler_id_;

  std::mutex streams_mutex_;
  std::set<std::string> open_streams_;  // guarded by streams_mutex_
};

}  // namespace migration

#endif  // MIGRATION_SRC_MIGRATION_SHM_IPC_MGT_H_
