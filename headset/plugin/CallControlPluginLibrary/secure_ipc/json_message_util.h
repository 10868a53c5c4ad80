// The JSON text of a CIPCMessage and back. Each message id has one key set,
// whichever side sends it; every value is a JSON string, written in the
// property-tree writer's pretty form.
//
// Thread safety: the map is only read after construction, so one object may
// serve several threads at once.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_JSON_MESSAGE_UTIL_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_JSON_MESSAGE_UTIL_H_

#include <cstdint>
#include <map>
#include <string>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/ipc_message.h"

namespace ostrel_sdk::internal::secure_ipc {

class IJsonMessageUtil {
 public:
  virtual ~IJsonMessageUtil() = default;
  virtual std::string MessageToJsonStr(const CIPCMessage& message) = 0;
  // Never throws: a text that is not one of our messages gives id 0.
  virtual CIPCMessage JsonStrToMessage(const std::string& text) = 0;
};

class CJsonMessageUtil : public IJsonMessageUtil {
 public:
  // `logger` may be null; it must outlive the object.
  explicit CJsonMessageUtil(ISecureIPCLogger* logger);

  std::string MessageToJsonStr(const CIPCMessage& message) override;
  CIPCMessage JsonStrToMessage(const std::string& text) override;

  // The name of ids 1 to 23, else "".
  static std::string MessageIdToName(std::int32_t id);

 private:
  void Log(int level, const std::string& text);

  std::map<std::string, std::int32_t> nameToId_;
  ISecureIPCLogger* logger_;
};

}  // namespace ostrel_sdk::internal::secure_ipc

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_JSON_MESSAGE_UTIL_H_
