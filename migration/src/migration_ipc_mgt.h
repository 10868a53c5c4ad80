// The migration run's view of its channel to the team-messaging client, and
// the callbacks through which the client's messages reach the run.
#ifndef MIGRATION_SRC_MIGRATION_IPC_MGT_H_
#define MIGRATION_SRC_MIGRATION_IPC_MGT_H_

#include <cstdint>
#include <string>

#include "migration/src/ipc/ipc_message.h"

namespace migration {

// Called on the channel's receive thread; the bodies here do nothing.
class IMigrationIpcMgtCallback {
 public:
  virtual ~IMigrationIpcMgtCallback() = default;
  virtual void onOrvialIpcReady() {}
  virtual void onOrvialIpcFinished() {}
  virtual void onOrvialState(IpcMessage::OrvialStates) {}
  virtual void onOrvialDataKey(const std::string&) {}
  virtual void onOrvialDataPath(const std::string&) {}
  virtual void onUnknowMessage() {}
};

class IMigrationIpcMgt {
 public:
  virtual ~IMigrationIpcMgt() = default;
  virtual void setIpcId(const std::string& id) = 0;
  virtual bool startIpc(const std::string& key) = 0;
  virtual void stopIpc() = 0;
  virtual bool sendData(std::int16_t type, const std::string& text) = 0;
  virtual bool sendFinished() = 0;
};

}  // namespace migration

#endif  // MIGRATION_SRC_MIGRATION_IPC_MGT_H_
