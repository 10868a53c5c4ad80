// The one process-wide endpoint of the link to the maker's desktop
// application: records become enciphered JSON for the shared-memory
// transport and back; the cipher is rebuilt with the answering server's key
// at every established connection. Two adapters join it to the library: the
// logger adapter and the task adapter, which posts the transport's callbacks
// to the library's task executor.
//
// Lifetime: GetInstance makes the instance on first use; DestroyInstance
// stops the transport (joining its thread) and releases the members, after
// which the object only refuses to send. Posted callbacks hold weak
// references, and the listener is forgotten at DestroyInstance, so a task
// still queued then reaches nothing. The listener and logger are not owned
// and must outlive DestroyInstance plus one task of the executor (the
// call-control interface waits for a barrier task before dropping them).
//
// Thread safety: every operation may be called from any thread; listener
// calls run on the task executor's worker.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_SECURE_IPC_CLIENT_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_SECURE_IPC_CLIENT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/ipc_message.h"
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/shared_mem_ipc_client.h"
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/vendor_link_settings.h"

namespace zoduzozud {
class ILogger;
}

namespace ostrel_sdk::internal::secure_ipc {
class ICryptor;
class IJsonMessageUtil;
}  // namespace ostrel_sdk::internal::secure_ipc

namespace ostrel_sdk::internal::secure_ipc_client {

using secure_ipc::CIPCMessage;
using secure_ipc::ISecureIPCLogger;
using secure_ipc::ISecureIPCTaskExecutor;

class ISecureIPCClientListener {
 public:
  virtual ~ISecureIPCClientListener() = default;
  virtual void OnConnectionStateChanged(bool connected) = 0;
  virtual void OnMessageReceived(const CIPCMessage& message) = 0;
};

class ISecureIPCClient {
 public:
  virtual ~ISecureIPCClient() = default;
  virtual bool Connect() = 0;
  virtual void SendMessage(const CIPCMessage& message) = 0;
  virtual void Disconnect() = 0;
  virtual void DestroyInstance() = 0;
};

// What the link needs besides its three collaborators.
struct SecureIPCClientConfig {
  secure_ipc::VendorLinkSettings settings;
  std::string areaName = secure_ipc::layout::kAreaName;
  std::string lockName = secure_ipc::layout::kLockName;
  platform::Clock* clock = &platform::Clock::real();
};

class CSecureIPCClient : public ISecureIPCClient,
                         public shared_mem::ISharedMemIPCClientListener,
                         public std::enable_shared_from_this<CSecureIPCClient> {
 public:
  // The process-wide instance, made with these arguments on first use (later
  // calls ignore them). Throws std::runtime_error when the random source
  // fails (no instance is made).
  static std::shared_ptr<CSecureIPCClient> GetInstance(ISecureIPCClientListener* listener, ISecureIPCLogger* logger,
                                                       ISecureIPCTaskExecutor* executor,
                                                       const SecureIPCClientConfig& config);

  ~CSecureIPCClient() override;
  CSecureIPCClient(const CSecureIPCClient&) = delete;
  CSecureIPCClient& operator=(const CSecureIPCClient&) = delete;

  // Starts the transport; false without key constant A or after DestroyInstance.
  bool Connect() override;
  void SendMessage(const CIPCMessage& message) override;
  void Disconnect() override;
  void DestroyInstance() override;

  void OnConnectionStatusChanged(bool connected, bool IPCVersion1ServerConnected) override;
  void OnMessageReceived(const std::vector<std::uint8_t>& data) override;

  const std::vector<std::uint8_t>& ClientId() const { return clientId_; }
  // For tests: the transport (empty after DestroyInstance).
  std::shared_ptr<shared_mem::ISharedMemIPCClient> Transport();

 private:
  CSecureIPCClient(ISecureIPCClientListener* listener, ISecureIPCLogger* logger, ISecureIPCTaskExecutor* executor,
                   const SecureIPCClientConfig& config);
  void Log(int level, const std::string& text);

  ISecureIPCLogger* logger_;
  SecureIPCClientConfig config_;
  std::vector<std::uint8_t> clientId_;
  std::mutex mutex_;  // guards the four below
  ISecureIPCClientListener* listener_;
  std::shared_ptr<secure_ipc::IJsonMessageUtil> messageUtil_;
  std::shared_ptr<shared_mem::ISharedMemIPCClient> transport_;
  std::shared_ptr<secure_ipc::ICryptor> cipher_;
};

}  // namespace ostrel_sdk::internal::secure_ipc_client

namespace zoduzozud {

// Hands the link's lines to the library's logger; levels outside 0..3 become 3.
class CSecureIPCLogger : public ostrel_sdk::internal::secure_ipc::ISecureIPCLogger {
 public:
  // `logger` may be null; it must outlive the object.
  explicit CSecureIPCLogger(ILogger* logger) : logger_(logger) {}
  void Log(int level, const std::string& text) override;

 private:
  ILogger* logger_;
  std::mutex mutex_;
};

// Posts to the process-wide task executor; drops the task when there is none.
class CSecureIPCTaskExecutor : public ostrel_sdk::internal::secure_ipc::ISecureIPCTaskExecutor {
 public:
  void Post(std::function<void()> task) override;
};

}  // namespace zoduzozud

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_SECURE_IPC_CLIENT_H_
