// The secure link's logger and task adapters (declared with the link's
// client); they live in the library because they reach its executor.
#include "headset/devices/dci/ilogger.h"
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/secure_ipc_client.h"
#include "headset/plugin/CallControlPluginLibrary/task_executor.h"

namespace zoduzozud {

void CSecureIPCLogger::Log(int level, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (logger_ == nullptr) return;
  logger_->Log(level >= 0 && level <= 3 ? level : 3, text);
}

void CSecureIPCTaskExecutor::Post(std::function<void()> task) { ccpluginlibrary::CTaskExecutor::PostTask(task); }

}  // namespace zoduzozud
