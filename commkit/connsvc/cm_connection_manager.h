// The factory of all connections. For now it owns what the library's
// start-up needs: the network thread, which the thread manager asks for
// through the network-thread factory this service registers at load time.
#ifndef COMMKIT_CONNSVC_CM_CONNECTION_MANAGER_H_
#define COMMKIT_CONNSVC_CM_CONNECTION_MANAGER_H_

#include "commkit/core/cm_defines.h"

class ACmThread;

class CM_EXPORT CCmConnectionManager {
 public:
  // The process-wide manager. While it has no network thread it starts one
  // (a select reactor on a thread of type 1); NULL when that fails (a later
  // call tries again).
  static CCmConnectionManager* Instance();
  // Forgets the network thread without stopping it (the thread manager
  // stops, joins and destroys it), so the next Instance() starts a new one.
  static void CleanupInstance();

  ACmThread* GetNetworkThread() const { return m_pThreadNetwork; }

 private:
  CCmConnectionManager() = default;
  static CCmConnectionManager* Instance_NoSpawn();
  CmResult SpawnNetworkThread_i();

  ACmThread* m_pThreadNetwork = nullptr;  // guarded by the manager's mutex
};

#endif  // COMMKIT_CONNSVC_CM_CONNECTION_MANAGER_H_
