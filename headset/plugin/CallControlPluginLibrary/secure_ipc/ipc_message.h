// One application message exchanged with the maker's desktop application,
// and the logging and task hooks that every object of the secure link uses.
// Records are values; a new record has id 0, empty texts and false flags.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_IPC_MESSAGE_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_IPC_MESSAGE_H_

#include <cstdint>
#include <functional>
#include <string>

namespace ostrel_sdk::internal::secure_ipc {

enum MessageId : std::int32_t {
  MSG_SP_LOGIN = 1,
  MSG_SP_LOG_OUT = 2,
  MSG_INCOMING_CALL = 3,
  MSG_OUTGOING_CALL = 4,
  MSG_ACTIVE_CALL = 5,
  MSG_SP_MUTE = 6,
  MSG_HOLD_CALL = 7,
  MSG_END_CALL = 8,
  MSG_SP_ACTIVE_DEVICE_CHANGED = 9,
  MSG_SP_LOGIN_STATUS = 10,
  MSG_HS_ACCEPT_CALL = 11,
  MSG_HS_END_CALL = 12,
  MSG_HS_RESUME_CALL = 13,
  MSG_HS_REJECT_CALL = 14,
  MSG_HS_HOLD_CALL = 15,
  MSG_HS_CALL_MUTE = 16,
  MSG_HS_REDIAL = 17,
  MSG_HS_AVAILABLE = 18,
  MSG_HS_REMOVED = 19,
  MSG_HS_CONNECTED = 20,
  MSG_HS_DISCONNECTED = 21,
  MSG_HS_OFFHOOK = 22,
  MSG_SYSTEM_INFO = 23,
};

class CIPCMessage {
 public:
  struct DeviceDetails {
    std::string deviceInstanceId;
    std::string deviceSerialNo;
    std::string headsetName;
    std::string headsetPath;
    std::string pid;  // decimal text
    std::string vid;  // decimal text
  };
  struct ProductDetails {
    std::string productName;
    std::string version;
  };

  virtual ~CIPCMessage() = default;

  std::int32_t messageId = 0;
  std::string softphoneName;
  std::string callId;
  bool muteStatus = false;
  bool status = false;
  DeviceDetails deviceDetails;
  bool offhookSupport = false;
  bool redialSupport = false;
  bool supportedDevice = false;
  ProductDetails productDetails;
};

// Log levels of the link: 0 warning, 1 information, 2 debug, 3 error.
class ISecureIPCLogger {
 public:
  virtual ~ISecureIPCLogger() = default;
  // Thread safety: called from every thread of the link.
  virtual void Log(int level, const std::string& text) = 0;
};

class ISecureIPCTaskExecutor {
 public:
  virtual ~ISecureIPCTaskExecutor() = default;
  // Runs `task` later on the library's worker; may drop it when there is none.
  virtual void Post(std::function<void()> task) = 0;
};

}  // namespace ostrel_sdk::internal::secure_ipc

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_IPC_MESSAGE_H_
