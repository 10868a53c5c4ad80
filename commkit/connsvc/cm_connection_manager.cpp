#include "commkit/connsvc/cm_connection_manager.h"

#include <mutex>

#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/kvotrace.h"

namespace {

std::mutex& ManagerMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

bool StartNetworkThread() { return CCmConnectionManager::Instance() != nullptr; }
void ForgetNetworkThread() { CCmConnectionManager::CleanupInstance(); }

// The run time starts the network thread through the connection manager;
// registered when the library loads, before any caller can start it.
[[maybe_unused]] const bool g_bFactoryRegistered = [] {
  CCmThreadManager::RegisterNetworkThreadFactory({&StartNetworkThread, &ForgetNetworkThread});
  return true;
}();

}  // namespace

CCmConnectionManager* CCmConnectionManager::Instance_NoSpawn() {
  static CCmConnectionManager* const s_instance = new CCmConnectionManager;
  return s_instance;
}

CCmConnectionManager* CCmConnectionManager::Instance() {
  CCmConnectionManager* const s_instance = Instance_NoSpawn();
  std::lock_guard<std::mutex> lock(ManagerMutex());
  if (!s_instance->m_pThreadNetwork) {
    const CmResult rv = s_instance->SpawnNetworkThread_i();
    if (CM_FAILED(rv)) {
      CM_WARNING_TRACE("CCmConnectionManager::Instance, SpawnNetworkThread_i() failed! rv=" << rv);
      return nullptr;
    }
  }
  return s_instance;
}

void CCmConnectionManager::CleanupInstance() {
  std::lock_guard<std::mutex> lock(ManagerMutex());
  CCmConnectionManager* mgr = Instance_NoSpawn();
  if (mgr) mgr->m_pThreadNetwork = nullptr;
}

CmResult CCmConnectionManager::SpawnNetworkThread_i() {
  CCmThreadManager* tm = CCmThreadManager::InstanceIfExists();
  if (!tm) return CM_ERROR_NOT_INITIALIZED;
  ICmReactor* reactor = CCmThreadManager::CreateNetworkReactor();
  if (!reactor) return CM_ERROR_OUT_OF_MEMORY;
  ACmThread* thread = nullptr;
  const CmResult rv = tm->CreateReactorThread(CCmThreadManager::TT_NETWORK, reactor, thread);
  if (CM_FAILED(rv)) return rv;
  m_pThreadNetwork = thread;
  return CM_OK;
}
