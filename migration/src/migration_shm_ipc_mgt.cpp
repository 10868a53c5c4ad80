/*
 * Carries a run's messages over a pair of shared-memory rings and derives the key that enciphers
 * them. startIpc opens both rings, puts the decipher into the receive chain and starts the receive
 * thread. There a message passes acceptMessage and then onIpcMessage, which calls the callback
 * directly or, for an announced text, adds a receiver that collects the chunks and calls back when
 * complete. open_streams_ tracks the announced names under streams_mutex_, from the announcement
 * until streamClosed or stopIpc.
 */
#include "migration/src/migration_shm_ipc_mgt.h"

#include <pwd.h>
#include <unistd.h>

#include <typeinfo>
#include <vector>

#include "common/encoding/secure_string.h"
#include "hostlibs/dvounified/roster_service.h"
#include "hostlibs/dvounified/service_factory.h"
#include "migration/src/channel_settings.h"
#include "migration/src/ipc/guid.h"
#include "migration/src/ipc/log.h"
#include "migration/src/network_utils.h"

namespace migration {
namespace {

// Changes the bytes both strings have and keeps the target's length: a target of 5 bytes and a
// mask of 3 changes bytes 0 to 2.
void xorInto(std::string& target, const std::string& with) {
  const std::size_t n = target.size() < with.size() ? target.size() : with.size();
  for (std::size_t i = 0; i < n; ++i) target[i] = static_cast<char>(target[i] ^ with[i]);
}

// Leaves the length as it was, so a wiped string is not empty and must not be tested or read as
// text afterwards.
void wipe(std::string& text) { dvo::secureWipe(text.data(), text.size()); }

// Services are looked up by their type's name. The cast gives null for a missing service or one of
// another type, and a failed step yields an empty account, not an error.
std::string selfAccount(const std::shared_ptr<DVOUnified::ServiceFactory>& factory) {
  if (!factory) return {};
  auto roster = std::dynamic_pointer_cast<DVOUnified::RosterService>(
      factory->getService(typeid(DVOUnified::RosterService).name()));
  if (!roster) return {};
  auto self = roster->getSelfContact();
  return self ? self->getAccount() : std::string();
}

using StringReceiver = ipc::string_data_receiver<IpcPacket>;

}  // namespace

// Takes E, U and N by value because they are working copies, masked in place and wiped at the end.
// The order counts: N is masked with the already masked E, and U with the already masked N. With E
// empty, N "B" and U "a", N stays 0x42, U becomes 0x61 ^ 0x42 = 0x23, and the first two bytes of K
// are XORed with 0x42 and 0x23. The result is as long as K, so a K of 32 characters gives the 32
// bytes startIpc asks for.
std::string deriveChannelKey(const std::string& K, std::string E, std::string U, const std::string& M,
                             std::string N) {
  std::string result = K;
  if (!E.empty()) xorInto(E, M);
  if (!N.empty()) {
    xorInto(N, E);
    xorInto(U, N);
  }
  std::string T = N + U + E;
  if (!T.empty()) xorInto(result, T);
  wipe(E);
  wipe(U);
  wipe(N);
  wipe(T);
  return result;
}

bool systemUserName(std::string& name) {
  name.clear();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return false;
  }
  // pw_name points into the local buffer, so the text is copied out before the function returns.
  const std::string text = found->pw_name;
  // The name is read into a buffer of 100 bytes, its zero byte included.
  if (text.empty() || text.size() >= 100) return false;
  name = text;
  return true;
}

MigrationShmIpcMgt::MigrationShmIpcMgt(IMigrationIpcMgtCallback* callback)
    : MigrationShmIpcMgt(callback, ChannelSettings::handlerIdOrDefault()) {}

MigrationShmIpcMgt::MigrationShmIpcMgt(IMigrationIpcMgtCallback* callback, std::string handlerId)
    : callback_(callback), handler_id_(std::move(handlerId)) {}

MigrationShmIpcMgt::~MigrationShmIpcMgt() {
  if (started_.load()) stopIpc();
  ipc_id_.clear();
  // Needed even when started_ is false: startIpc may have opened the send ring and then failed on
  // the receive ring.
  channel_.sender().close();
  channel_.receiver().close();
}

void MigrationShmIpcMgt::setIpcId(const std::string& id) { ipc_id_ = id; }

bool MigrationShmIpcMgt::startIpc(const std::string& key) {
  if (started_.load()) {
    MIGRATION_LOG(DVOLOG_ERROR, "Migration IPC channel is open already");
    return false;
  }
  std::string keyText = key.size() == crypto::kKeySize ? crypto::encodeKeyText(key) : std::string();
  if (keyText.empty()) {
    MIGRATION_LOG(DVOLOG_ERROR, "Migration IPC channel key is missing or not 32 bytes");
    MIGRATION_LOG(DVOLOG_ERROR, "Migration open IPC channel failed!");
    return false;
  }
  // With the default id the topics are "P2O_shm" and "O2P_shm".
  if (ipc_id_.empty()) ipc_id_ = kDefaultIpcId;
  const std::string sendTopic = kSendTopicPrefix + ipc_id_;
  const std::string receiveTopic = kReceiveTopicPrefix + ipc_id_;

  // The channel is a member and holds this handler, so a strong pointer would be a cycle that
  // keeps the manager alive for good. It also means that a manager not owned by a shared pointer
  // would receive nothing.
  std::weak_ptr<MigrationShmIpcMgt> weak = weak_from_this();
  auto onMessage = [weak](const std::string& id, IpcMessage& message) {
    if (auto self = weak.lock()) {
      if (self->acceptMessage(id, message)) self->onIpcMessage(id, message);
    }
  };

  bool started = false;
  if (channel_.sender().open(sendTopic)) {
    channel_.sender().setOverwrite(false);
    if (channel_.receiver().open(receiveTopic)) {
      // The decipher goes into the chain before the receive thread starts, so
      // a packet that is already waiting is deciphered too.
      channel_.receiver().addHandler(std::make_shared<ipc::decrypt_handler<IpcPacket>>(keyText));
      channel_.sender().enableEncryption(keyText);
      channel_.receiver().start(channel_.receiver().chainCallback(onMessage));
      started = true;
    }
  }
  wipe(keyText);
  started_.store(started);
  if (!started) {
    MIGRATION_LOG(DVOLOG_ERROR, "Migration open IPC channel failed!");
    return false;
  }
  // Sent after enableEncryption, so this first message is enciphered as well.
  channel_.sender().sendMessage(handler_id_, [](IpcMessage& message) { message.type = IpcMessage::Ready; });
  return true;
}

void MigrationShmIpcMgt::stopIpc() {
  // The exchange turns a second call, such as the destructor's after an explicit stop, into a
  // no-op.
  if (!started_.exchange(false)) return;
  channel_.sender().close();
  channel_.receiver().close();
  // Taken after the receiver is closed, not before: the receive thread needs this mutex in
  // acceptMessage and streamClosed, so a close that waits for it must not hold the mutex.
  std::lock_guard lock(streams_mutex_);
  open_streams_.clear();
}

bool MigrationShmIpcMgt::sendData(std::int16_t type, const std::string& text) {
  return channel_.sender().sendString(handler_id_, type, text);
}

bool MigrationShmIpcMgt::sendFinished() {
  return channel_.sender().sendMessage(handler_id_,
                                       [](IpcMessage& message) { message.type = IpcMessage::Finished; });
}

// True means the message goes on to onIpcMessage, which includes types this side does not know.
// Announcements get the further checks on name, length and open streams.
bool MigrationShmIpcMgt::acceptMessage(const std::string& id, const IpcMessage& message) {
  if (id != handler_id_) {
    MIGRATION_LOG(DVOLOG_WARNING, "Dropped an IPC packet that belongs to no open stream and no known sender");
    return false;
  }
  const std::int16_t type = message.type;
  if (type < IpcMessage::Ready || type > IpcMessage::Finished) {
    // The agreed sender speaks a message this side does not know: the run
    // treats that as a peer of another account (onUnknowMessage).
    MIGRATION_LOG(DVOLOG_WARNING, "IPC message of unknown type " << type);
    return true;
  }
  if (type != IpcMessage::DataKey && type != IpcMessage::DataPath) return true;
  const std::string name = message.nameText();
  // A stream named like the handler id could not be told from ordinary messages, which carry that
  // id.
  if (!lumo::isGuidText(name) || name == handler_id_) {
    MIGRATION_LOG(DVOLOG_WARNING, "Dropped an IPC stream announcement with a malformed name");
    return false;
  }
  // A length of 65536 passes, 65537 is refused.
  if (message.value > kMaxStreamLength) {
    MIGRATION_LOG(DVOLOG_WARNING, "Refused an IPC stream of " << message.value << " bytes (at most "
                                                              << kMaxStreamLength << ")");
    return false;
  }
  std::lock_guard lock(streams_mutex_);
  // With 8 streams open a ninth is refused. The name is inserted later, in onIpcMessage, under a
  // second lock; nothing can slip in between, because both methods run one after the other on the
  // receive thread.
  if (open_streams_.count(name) != 0 || open_streams_.size() >= kMaxOpenStreams) {
    MIGRATION_LOG(DVOLOG_WARNING, "Refused an IPC stream that is open already or one too many");
    return false;
  }
  return true;
}

// For an empty text the name was not inserted, and the erase does nothing.
void MigrationShmIpcMgt::streamClosed(const std::string& name) {
  std::lock_guard lock(streams_mutex_);
  open_streams_.erase(name);
}

void MigrationShmIpcMgt::onIpcMessage(const std::string&, IpcMessage& message) {
  const std::int16_t type = message.type;
  switch (type) {
    case IpcMessage::Ready:
      if (callback_) callback_->onOrvialIpcReady();
      break;
    case IpcMessage::DataKey:
    case IpcMessage::DataPath: {
      const std::string name = message.nameText();
      std::weak_ptr<MigrationShmIpcMgt> weak = weak_from_this();
      // Captures type and name by value because it may run long after this message is gone. The
      // stream is closed before the callback, so its name and slot are free again by then.
      auto completion = [weak, type, name](const std::string& text) {
        auto self = weak.lock();
        if (!self) return;
        self->streamClosed(name);
        if (!self->callback_) return;
        if (type == IpcMessage::DataKey) {
          self->callback_->onOrvialDataKey(text);
        } else {
          self->callback_->onOrvialDataPath(text);
        }
      };
      if (message.value == 0) {
        // An empty text comes without chunks: it is complete at once.
        completion(std::string());
        break;
      }
      {
        // The name goes in before the receiver exists, so that completion cannot erase it too
        // early. The lock ends before addHandler because completion takes the same mutex, which is
        // not recursive.
        std::lock_guard lock(streams_mutex_);
        open_streams_.insert(name);
      }
      channel_.receiver().addHandler(std::make_shared<StringReceiver>(name, message.value, completion));
      break;
    }
    case IpcMessage::OrvialState:
      // The state is in the low 16 bits: a value of 0x00010002 is read as 2.
      if (callback_) callback_->onOrvialState(static_cast<IpcMessage::OrvialStates>(message.value & 0xFFFFu));
      break;
    case IpcMessage::Finished:
      if (callback_) callback_->onOrvialIpcFinished();
      break;
    default:
      if (callback_) callback_->onUnknowMessage();
      break;
  }
}

std::string MigrationShmIpcMgt::getMacAddress() { return dvo::NetworkUtils().getMacAddress(); }

// Unreadable settings are the one failure that returns an empty key. A missing account or user
// name is logged and goes into the derivation as an empty input, so the key matches the peer's if
// the peer uses the same inputs. deriveChannelKey wipes its own copies; the originals are wiped
// here.
std::string MigrationShmIpcMgt::generateIpcEncryptKey(const std::shared_ptr<DVOUnified::ServiceFactory>& factory,
                                                      const std::string& channelId) {
  ChannelSettings settings;
  std::string error;
  if (!ChannelSettings::load(settings, &error)) {
    MIGRATION_LOG(DVOLOG_ERROR, "The channel key cannot be built: " << error);
    return {};
  }
  std::string email = selfAccount(factory);
  if (email.empty()) MIGRATION_LOG(DVOLOG_INFO, "fail to get email address");
  std::string user;
  if (!systemUserName(user)) MIGRATION_LOG(DVOLOG_INFO, "fail to get os user name");
  const std::string mac = dvo::NetworkUtils().getMacAddress();
  std::string key = deriveChannelKey(settings.keyConstant, email, user, mac, channelId);
  wipe(email);
  wipe(user);
  return key;
}

}  // namespace migration
