// The factory of all connections: it turns a connection-type word into a
// connector or listener, plain (TCP, UDP, TLS) or framed by this service,
// and owns the network thread, which the thread manager asks for through
// the network-thread factory this service registers at load time.
//
// The type word: the low 16 bits name the plain type (for a framed kind,
// the lower transport: 1 TCP, 2 UDP); 0x10000 has no effect on the routing;
// 0x20000 asks for a thread proxy; 0x100000 and up name the framed kinds.
//
// Thread rules: connectors and listeners are made, used and released on the
// network thread; the creators answer 10004 on other threads and for
// 0x20000 until thread proxies exist. Every object handed out carries one
// reference that the caller owns.
#ifndef COMMKIT_CONNSVC_CM_CONNECTION_MANAGER_H_
#define COMMKIT_CONNSVC_CM_CONNECTION_MANAGER_H_

#include "commkit/core/cm_defines.h"
#include "platform/no_destructor.h"

class ACmThread;
class ICmAcceptor;
class ICmConnector;
class ICmDetectionConnector;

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

  // A connector or listener for the word; 0 with aOut holding a reference,
  // else the code with aOut null (10001 no network thread, 10004 a kind or
  // thread not offered yet, 10008 an unsupported word).
  CmResult CreateConnectionClient(unsigned long aType, ICmConnector*& aOut);
  CmResult CreateConnectionServer(unsigned long aType, ICmAcceptor*& aOut);
  // Not offered yet: 10004, aOut null.
  CmResult CreateDetectionConnectionClient(ICmDetectionConnector*& aOut);

 private:
  CmResult CreateConnectionClient_i(unsigned long aType, ICmConnector*& aOut);
  CmResult CreateConnectionServer_i(unsigned long aType, ICmAcceptor*& aOut);
  CmResult CreateCsConnectionClient(unsigned long& aType, ICmConnector*& aOut);
  CmResult CreateCsConnectionServer(unsigned long& aType, ICmAcceptor*& aOut);
  friend class parlune::NoDestructor<CCmConnectionManager>;
  CCmConnectionManager() = default;
  static CCmConnectionManager* Instance_NoSpawn();
  CmResult SpawnNetworkThread_i();

  ACmThread* m_pThreadNetwork = nullptr;  // guarded by the manager's mutex
};

// Test seam (see commkit/connsvc/testing/): called on the network thread
// with every plain word the manager makes a connector or listener for, the
// lower transports of the framed kinds included. 0 with aOut set: that
// object is used; 0 with aOut null: the real one is made; another code is
// the creator's result. Null hooks (the default) make the real ones.
using CsPlainConnectorHook = CmResult (*)(unsigned long aType, ICmConnector*& aOut);
using CsPlainAcceptorHook = CmResult (*)(unsigned long aType, ICmAcceptor*& aOut);
CM_EXPORT void CsSetPlainFactoryForTesting(CsPlainConnectorHook aConnector, CsPlainAcceptorHook aAcceptor);

// Whether TLS connections set up from now on verify the server certificate
// (true until changed). The TLS transport verifies always; the switch only
// reports.
CM_EXPORT void EnableCertVerification(bool aEnable);
CM_EXPORT bool IsCertVerificationEnabled();

// The proxy settings' entry points, forwarded to the process's proxy
// manager (made on first use). InitProxy(non-zero) reads the settings again
// and rebuilds the proxy sources (the reload's result); InitProxy(0) starts
// every cached host again from its first candidate (0). SetBrowserType sets
// the browser whose settings the next read consults (5 until set).
// Without a proxy manager: InitProxy answers 10006, SetGetAuthFromUpper does
// nothing, IsAuthDialogPopup answers 0.
CM_EXPORT long InitProxy(int aReload);
CM_EXPORT void SetBrowserType(int aBrowserType);
CM_EXPORT int GetBrowserType();
CM_EXPORT void SetGetAuthFromUpper(int aGetter);
CM_EXPORT int IsAuthDialogPopup();

#endif  // COMMKIT_CONNSVC_CM_CONNECTION_MANAGER_H_
