// The cross-process lock word that serialises every access to the shared
// area's slots and client table. It lives in a 12-byte segment of its own,
// made owner-only by the first side that needs it and never removed on close
// (other processes keep using it); only Recover removes it, to get rid of a
// word left held by a dead process.
//
// Thread safety: one object is used by one thread (the transport's receive
// thread or the simulator's loop).
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_SHARED_MEM_LOCK_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_SHARED_MEM_LOCK_H_

#include <memory>
#include <string>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/ipc_message.h"

namespace platform {
class SharedMemory;
}

namespace ostrel_sdk::internal::secure_ipc {

class CSecureIPCSharedMemLock {
 public:
  // Opens (or makes) the segment at once. `logger` may be null.
  CSecureIPCSharedMemLock(std::string name, ISecureIPCLogger* logger);
  // Unmaps the segment; a held word stays held.
  virtual ~CSecureIPCSharedMemLock();
  CSecureIPCSharedMemLock(const CSecureIPCSharedMemLock&) = delete;
  CSecureIPCSharedMemLock& operator=(const CSecureIPCSharedMemLock&) = delete;

  // True when held afterwards (also when it already was).
  bool TryLock();
  void Release();
  // Removes the segment, makes a fresh one and tries it once.
  bool Recover();
  bool Held() const { return held_; }
  bool IsOpen() const { return segment_ != nullptr; }

 private:
  void Open();
  void Log(int level, const std::string& text);

  std::string name_;
  ISecureIPCLogger* logger_;
  std::unique_ptr<platform::SharedMemory> segment_;
  bool held_ = false;
};

}  // namespace ostrel_sdk::internal::secure_ipc

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_SHARED_MEM_LOCK_H_
