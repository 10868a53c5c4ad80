/*
 * Joins the shared-memory transport, the cipher and the JSON conversion into one process-wide
 * client. An outgoing record becomes text, then cipher text, then a transport message; an incoming
 * one takes the reverse way and ends at the listener. The cipher is made only when the transport
 * reports a connection, since the server's version decides the key, so messages are ignored until
 * then. mutex_ guards the replaceable members: methods copy the pointers under it and make their
 * calls after releasing it. DestroyInstance takes these members away for good, and a later
 * GetInstance builds a new client.
 */
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/secure_ipc_client.h"

#include <stdexcept>
#include <utility>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/cryptor.h"
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/json_message_util.h"
#include "platform/random.h"

namespace ostrel_sdk::internal::secure_ipc_client {
namespace {

// A function-local static is built on first use, and C++ makes that safe between threads, so
// GetInstance does not depend on the initialisation order of globals.
std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}

// The reference is to the shared slot itself, so InstanceMutex must be held for as long as it is
// used.
std::shared_ptr<CSecureIPCClient>& InstanceSlot() {
  static std::shared_ptr<CSecureIPCClient> instance;
  return instance;
}

}  // namespace

// The arguments count only for the call that creates the client. While an instance exists, later
// calls get it back with its first listener, logger and configuration, whatever they pass.
std::shared_ptr<CSecureIPCClient> CSecureIPCClient::GetInstance(ISecureIPCClientListener* listener,
                                                                ISecureIPCLogger* logger,
                                                                ISecureIPCTaskExecutor* executor,
                                                                const SecureIPCClientConfig& config) {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  auto& slot = InstanceSlot();
  if (!slot) {
    std::shared_ptr<CSecureIPCClient> client(new CSecureIPCClient(listener, logger, executor, config));
    // The transport is attached here and not in the constructor because it needs a weak_ptr to the
    // client, which can be had only once a shared_ptr owns it.
    shared_mem::SharedMemIPCOptions options;
    options.areaName = config.areaName;
    options.lockName = config.lockName;
    options.serverId = config.settings.serverId;
    options.clock = config.clock;
    // The transport's posted callbacks reach the client only while it lives.
    client->transport_ = std::make_shared<shared_mem::CSharedMemIPCClient>(
        std::weak_ptr<shared_mem::ISharedMemIPCClientListener>(client), logger, executor, std::move(options));
    // The slot is filled last: if building the client or its transport throws, it stays empty and
    // the next call starts afresh.
    slot = std::move(client);
  }
  return slot;
}

CSecureIPCClient::CSecureIPCClient(ISecureIPCClientListener* listener, ISecureIPCLogger* logger,
                                   ISecureIPCTaskExecutor* executor, const SecureIPCClientConfig& config)
    : logger_(logger), config_(config), listener_(listener) {
  (void)executor;
  Log(1, "Secure IPC client constructor");
  messageUtil_ = std::make_shared<secure_ipc::CJsonMessageUtil>(logger);
  clientId_.resize(16);
  // A failing random source ends construction. The id has to be there from the start, because it
  // is both handed to the transport and mixed into the key.
  if (!platform::random::secure_bytes(clientId_.data(), clientId_.size())) {
    throw std::runtime_error("secure random source failed");
  }
  // Sets the version and variant bits of a random (version 4) UUID and keeps the other bits. Byte
  // 6 goes from 0xA7 to 0x47, and byte 8 from 0xFF to 0xBF.
  clientId_[6] = static_cast<std::uint8_t>((clientId_[6] & 0x0F) | 0x40);
  clientId_[8] = static_cast<std::uint8_t>((clientId_[8] & 0x3F) | 0x80);
}

CSecureIPCClient::~CSecureIPCClient() = default;

// False means that the link was not started or that the transport's Init refused. True does not
// yet allow sending: that waits for OnConnectionStatusChanged to install a cipher.
bool CSecureIPCClient::Connect() {
  std::shared_ptr<shared_mem::ISharedMemIPCClient> transport;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    transport = transport_;
  }
  if (!transport) return false;
  // Constant A goes into both kinds of key, so without it no server could be talked to. Constant B
  // matters only for a version 1.0 server and is checked when one answers.
  if (!secure_ipc::CCryptor::ValidKeyConstant(config_.settings.keyConstantA)) {
    Log(3, "[CSecureIPCClient] key_constant_a is not configured: the link is not started");
    return false;
  }
  return transport->Init(clientId_);
}

void CSecureIPCClient::SendMessage(const CIPCMessage& message) {
  std::shared_ptr<secure_ipc::ICryptor> cipher;
  std::shared_ptr<secure_ipc::IJsonMessageUtil> util;
  std::shared_ptr<shared_mem::ISharedMemIPCClient> transport;
  {
    // The copied shared_ptrs keep the three objects alive to the end of this call, even if
    // DestroyInstance empties the members meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    cipher = cipher_;
    util = messageUtil_;
    transport = transport_;
  }
  if (!cipher || !util || !transport) {
    Log(3, "Ignoring message since no valid encryptor engine found");
    return;
  }
  const std::string text = util->MessageToJsonStr(message);
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  std::vector<std::uint8_t> sealed = cipher->Encrypt(bytes);
  // Besides an engine failure, this is where a message whose JSON text is longer than 1023 bytes
  // ends: it is logged and dropped, and the caller is not told.
  if (sealed.empty()) {
    Log(3, "[CSecureIPCClient] message not sent: no cipher text");
    return;
  }
  transport->SendMessage(sealed);
}

// Keeps the transport, the cipher and the instance in place; DestroyInstance is what gives them
// up.
void CSecureIPCClient::Disconnect() {
  std::shared_ptr<shared_mem::ISharedMemIPCClient> transport;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    transport = transport_;
  }
  if (transport) transport->Disconnect();
}

// Lock order: the instance mutex first, then mutex_. Code that holds mutex_ must therefore not
// call GetInstance or DestroyInstance.
void CSecureIPCClient::DestroyInstance() {
  Log(2, "[CSecureIPCClient] DestroyInstance");
  std::lock_guard<std::mutex> instanceLock(InstanceMutex());
  std::shared_ptr<shared_mem::ISharedMemIPCClient> transport;
  std::shared_ptr<secure_ipc::IJsonMessageUtil> util;
  std::shared_ptr<secure_ipc::ICryptor> cipher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The members are moved out under the lock but released after it. Releasing the transport
    // waits for its receive thread, and a thread that was itself waiting for mutex_ could never be
    // joined.
    transport = std::move(transport_);
    util = std::move(messageUtil_);
    cipher = std::move(cipher_);
    listener_ = nullptr;
  }
  Log(2, "[CSecureIPCClient] CSharedMemClient reset");
  transport.reset();  // joins the receive thread
  Log(2, "[CSecureIPCClient] CJsonMessageUtil reset");
  util.reset();
  Log(2, "[CSecureIPCClient] Reset cryptor engine");
  cipher.reset();
  Log(2, "CSecureIPCClient reset");
  auto& slot = InstanceSlot();
  // The comparison matters when an old client is destroyed a second time: the slot may by then
  // hold its successor, which must stay.
  if (slot.get() == this) slot.reset();
  Log(2, "[CSecureIPCClient] DestroyInstance completed");
}

void CSecureIPCClient::OnConnectionStatusChanged(bool connected, bool IPCVersion1ServerConnected) {
  Log(1, std::string("[CSecureIPCClient]connection status changed: ") + (connected ? "1" : "0"));
  bool refused = false;
  if (connected) {
    Log(1, std::string("[CSecureIPCClient]Create cryptor engine based on server connected version "
                       "(IPCVersion1ServerConnected: ") +
               (IPCVersion1ServerConnected ? "1" : "0") + ")");
    std::shared_ptr<secure_ipc::ICryptor> cipher;
    // A refusal leaves `cipher` null, and storing that below also removes the cipher of an earlier
    // connection, so SendMessage and OnMessageReceived ignore messages.
    if (IPCVersion1ServerConnected && !secure_ipc::CCryptor::ValidKeyConstant(config_.settings.keyConstantB)) {
      // Without the second constant a version 1.0 key cannot be built: a
      // server that answers so is not talked to.
      Log(3, "[CSecureIPCClient] version 1.0 server refused: key_constant_b is not configured");
      refused = true;
    } else {
      // The first argument picks the key: an empty vector makes CCryptor mix constants A and B,
      // while the 16-byte client id is mixed with A alone.
      cipher = std::make_shared<secure_ipc::CCryptor>(
          IPCVersion1ServerConnected ? std::vector<std::uint8_t>{} : clientId_, logger_,
          config_.settings.keyConstantA, config_.settings.keyConstantB);
    }
    // This guard ends with the if block. It must be gone before the next one, since a std::mutex
    // cannot be locked twice by the same thread.
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty transport_ marks a destroyed client; without this test a late callback would put a
    // cipher back into it.
    if (!transport_) return;  // destroyed meanwhile
    cipher_ = std::move(cipher);
  }
  ISecureIPCClientListener* listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listener = listener_;
  }
  // Called without the lock, so the listener may send a message from inside the callback. A
  // refused server is reported as not connected, although the transport itself is.
  if (listener != nullptr) listener->OnConnectionStateChanged(connected && !refused);
}

// Runs the receiving half of the link. Data that Decrypt rejects becomes an empty text and then a
// message with id 0, which is still passed on, so the listener has to cope with that id.
void CSecureIPCClient::OnMessageReceived(const std::vector<std::uint8_t>& data) {
  std::shared_ptr<secure_ipc::ICryptor> cipher;
  std::shared_ptr<secure_ipc::IJsonMessageUtil> util;
  ISecureIPCClientListener* listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cipher = cipher_;
    util = messageUtil_;
    listener = listener_;
  }
  if (!cipher || !util) {
    Log(3, "Ignoring message since no valid decryptor engine found");
    return;
  }
  Log(1, "[CSecureIPCClient]Message from server");
  const std::vector<std::uint8_t> plain = cipher->Decrypt(data);
  const CIPCMessage message = util->JsonStrToMessage(std::string(plain.begin(), plain.end()));
  if (listener != nullptr) listener->OnMessageReceived(message);
}

// Gives the caller a share in the transport, which can outlast DestroyInstance while it is held;
// null once the client has been destroyed.
std::shared_ptr<shared_mem::ISharedMemIPCClient> CSecureIPCClient::Transport() {
  std::lock_guard<std::mutex> lock(mutex_);
  return transport_;
}

void CSecureIPCClient::Log(int level, const std::string& text) {
  if (logger_ != nullptr) logger_->Log(level, text);
}

}  // namespace ostrel_sdk::internal::secure_ipc_client
