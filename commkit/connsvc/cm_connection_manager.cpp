#include "commkit/connsvc/cm_connection_manager.h"

#include <atomic>
#include <mutex>
#include <new>

#include "commkit/connsvc/cs_adapters.h"
#include "commkit/connsvc/cs_base.h"
#include "commkit/connsvc/cs_pkg.h"
#include "commkit/connsvc/cs_pkg_sender.h"
#include "commkit/connsvc/cs_rlb_tcp.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_http_connector_factory.h"
#include "commkit/http/cm_http_proxy_manager.h"
#include "commkit/transport/cm_acceptor_connector_thread_proxy.h"
#include "commkit/transport/cm_acceptor_tcp.h"
#include "commkit/transport/cm_acceptor_udp.h"
#include "commkit/transport/cm_connector_wrapper.h"
#include "commkit/transport/cm_detection_connector.h"
#include "platform/no_destructor.h"

namespace {

std::mutex& ManagerMutex() {
  static parlune::NoDestructor<std::mutex> mutex;
  return *mutex;
}

constexpr unsigned long kFlagNoRouting = 0x10000;
constexpr unsigned long kFlagThreadProxy = 0x20000;
constexpr unsigned long kCsTypeFloor = 0x100000;

std::atomic<bool> g_bCertVerification{true};
std::atomic<CsPlainConnectorHook> g_plainConnectorHook{nullptr};
std::atomic<CsPlainAcceptorHook> g_plainAcceptorHook{nullptr};

bool IsPlainConnectorType(unsigned long aType) {
  switch (aType) {
    case 1: case 2: case 4: case 8: case 12: case 0x20: case 0x8000:
    case 0x101: case 0x104: case 0x108: case 0x8100:
      return true;
    default:
      return false;
  }
}

// The framed kinds, tested in this order on the word.
enum class CsKind { kReliable, kSender, kPackage, kLength, kNone };

CsKind KindOf(unsigned long aType) {
  if ((aType & 0x70000000u) == 0x70000000u) return CsKind::kReliable;
  if (aType & CTYPE_SEND_NO_PARTIAL_DATA) return CsKind::kSender;
  if (aType & CTYPE_PDU_PACKAGE) return CsKind::kPackage;
  if (aType & CTYPE_PDU_LENGTH) return CsKind::kLength;
  return CsKind::kNone;
}

const char* BaseName(unsigned long aBase) { return aBase == 1 ? "TCP" : "UDP"; }

template <class T>
CmResult MakeConnectorAdapter(ICmConnector* aLow, int aKeepAlive, ICmConnector*& aOut) {
  auto* adapter = new (std::nothrow) CConnConnectorT<T>(aLow, aKeepAlive);
  if (!adapter) return CM_ERROR_OUT_OF_MEMORY;
  adapter->AddReference();
  aOut = adapter;
  return CM_OK;
}

template <class T>
CmResult MakeAcceptorAdapter(ICmAcceptor* aLow, int aKeepAlive, ICmAcceptor*& aOut) {
  auto* sink = new (std::nothrow) CConnAcceptorSinkT<T>();
  if (!sink) return CM_ERROR_OUT_OF_MEMORY;
  sink->AddReference();
  auto* adapter = new (std::nothrow) CConnAcceptorT<T>(aLow, sink, aKeepAlive);
  sink->ReleaseReference();
  if (!adapter) return CM_ERROR_OUT_OF_MEMORY;
  adapter->AddReference();
  aOut = adapter;
  return CM_OK;
}

bool StartNetworkThread() { return CCmConnectionManager::Instance() != nullptr; }
void ForgetNetworkThread() { CCmConnectionManager::CleanupInstance(); }

// The run time starts the network thread through the connection manager;
// registered when the library loads, before any caller can start it.
// The thread proxies make their real objects through the manager.
CmResult ProxyCreateClient(unsigned long aType, ICmConnector*& aOut) {
  CCmConnectionManager* mgr = CCmConnectionManager::Instance();
  return mgr ? mgr->CreateConnectionClient(aType, aOut) : CM_ERROR_NOT_INITIALIZED;
}
CmResult ProxyCreateServer(unsigned long aType, ICmAcceptor*& aOut) {
  CCmConnectionManager* mgr = CCmConnectionManager::Instance();
  return mgr ? mgr->CreateConnectionServer(aType, aOut) : CM_ERROR_NOT_INITIALIZED;
}

// The HTTP acceptor's listeners: the no-partial-data kind comes from here;
// plain TCP stays the HTTP layer's own, which a listener started off the
// network thread also gets.
CmResult HttpCreateListener(uint32_t aType, ICmAcceptor*& aOut) {
  aOut = nullptr;
  if (aType != (CTYPE_SEND_NO_PARTIAL_DATA | 1)) return CmCreatePlainHttpListener(aType, aOut);
  CCmConnectionManager* mgr = CCmConnectionManager::Instance();
  return mgr ? mgr->CreateConnectionServer(aType, aOut) : CM_ERROR_NOT_INITIALIZED;
}

[[maybe_unused]] const bool g_bFactoryRegistered = [] {
  CCmThreadManager::RegisterNetworkThreadFactory({&StartNetworkThread, &ForgetNetworkThread});
  CmSetProxyConnectionFactory({&ProxyCreateClient, &ProxyCreateServer});
  CmSetHttpListenerFactory(&HttpCreateListener);
  return true;
}();

}  // namespace

CCmConnectionManager* CCmConnectionManager::Instance_NoSpawn() {
  static parlune::NoDestructor<CCmConnectionManager> s_instance;
  return s_instance.get();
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

// ------------------------------------------------------------- the creators

CmResult CCmConnectionManager::CreateConnectionClient(unsigned long aType, ICmConnector*& aOut) {
  aOut = nullptr;
  CCmThreadManager* tm = CCmThreadManager::InstanceIfExists();
  ACmThread* pNetwork = tm ? tm->GetThread(CCmThreadManager::TT_NETWORK) : nullptr;
  CM_ASSERTE_RETURN(pNetwork, CM_ERROR_NOT_INITIALIZED);
  if (pNetwork->GetThreadId() == CCmThreadManager::GetThreadSelfId() && !(aType & kFlagThreadProxy)) {
    return CreateConnectionClient_i(aType, aOut);
  }
  CM_INFO_TRACE("CCmConnectionManager::CreateConnectionClient, create CCmConnectorThreadProxy. aType="
                << aType << " this=" << static_cast<const void*>(this));
  auto* proxy = new (std::nothrow) CCmConnectorThreadProxy(aType, pNetwork, nullptr);
  if (!proxy) return CM_ERROR_OUT_OF_MEMORY;
  proxy->AddReference();
  aOut = proxy;
  return CM_OK;
}

CmResult CCmConnectionManager::CreateConnectionServer(unsigned long aType, ICmAcceptor*& aOut) {
  aOut = nullptr;
  CCmThreadManager* tm = CCmThreadManager::InstanceIfExists();
  ACmThread* pNetwork = tm ? tm->GetThread(CCmThreadManager::TT_NETWORK) : nullptr;
  CM_ASSERTE_RETURN(pNetwork, CM_ERROR_NOT_INITIALIZED);
  if (pNetwork->GetThreadId() == CCmThreadManager::GetThreadSelfId() && !(aType & kFlagThreadProxy)) {
    return CreateConnectionServer_i(aType, aOut);
  }
  CM_INFO_TRACE("CCmConnectionManager::CreateConnectionServer, create CCmAcceptorThreadProxy. aType="
                << aType << " this=" << static_cast<const void*>(this));
  auto* proxy = new (std::nothrow) CCmAcceptorThreadProxy(aType, pNetwork, nullptr);
  if (!proxy) return CM_ERROR_OUT_OF_MEMORY;
  proxy->AddReference();
  aOut = proxy;
  return CM_OK;
}

CmResult CCmConnectionManager::CreateDetectionConnectionClient(ICmDetectionConnector*& aOut) {
  aOut = nullptr;
  auto* detector = new (std::nothrow) CCmDetectionConnector();
  if (!detector) return CM_ERROR_OUT_OF_MEMORY;
  detector->AddReference();
  aOut = detector;
  return CM_OK;
}

CmResult CCmConnectionManager::CreateConnectionClient_i(unsigned long aType, ICmConnector*& aOut) {
  aOut = nullptr;
  unsigned long type = aType & ~(kFlagNoRouting | kFlagThreadProxy);
  if (type >= kCsTypeFloor) return CreateCsConnectionClient(type, aOut);
  if (const CsPlainConnectorHook hook = g_plainConnectorHook.load()) {
    const CmResult rv = hook(type, aOut);
    if (rv != CM_OK || aOut) return rv;
  }
  if (IsPlainConnectorType(type)) {
    auto* wrapper = new (std::nothrow) CCmConnectorWrapper();
    if (!wrapper) return CM_ERROR_OUT_OF_MEMORY;
    wrapper->AddReference();
    const long rv = wrapper->Init(type);
    if (rv != CM_OK) {
      wrapper->ReleaseReference();
      return static_cast<CmResult>(rv);
    }
    aOut = wrapper;
    return CM_OK;
  }
  if (type == 0x8001) {
    // Direct TCP first, then TCP through a proxy; AsycConnect gives both
    // the real peer.
    auto* detector = new (std::nothrow) CCmDetectionConnector();
    if (!detector) return CM_ERROR_OUT_OF_MEMORY;
    detector->AddReference();
    CCmTimeValue zero;
    const CCmInetAddr any;
    CmResult rv = detector->AddConnection(1, any, &zero);
    if (CM_SUCCEEDED(rv)) rv = detector->AddConnection(0x8000, any, &zero);
    if (CM_FAILED(rv)) {
      detector->ReleaseReference();
      return rv;
    }
    aOut = detector;
    return CM_OK;
  }
  CM_WARNING_TRACE("CCmConnectionManager::CreateConnectionClient_i, wrong type=" << aType << " this="
                                                                                 << static_cast<const void*>(this));
  return CM_ERROR_INVALID_ARG;
}

CmResult CCmConnectionManager::CreateConnectionServer_i(unsigned long aType, ICmAcceptor*& aOut) {
  aOut = nullptr;
  unsigned long type = aType & ~(kFlagNoRouting | kFlagThreadProxy);
  if (type >= kCsTypeFloor) return CreateCsConnectionServer(type, aOut);
  if (const CsPlainAcceptorHook hook = g_plainAcceptorHook.load()) {
    const CmResult rv = hook(type, aOut);
    if (rv != CM_OK || aOut) return rv;
  }
  ICmAcceptor* acceptor = nullptr;
  if (type == 1) {
    acceptor = new (std::nothrow) CCmAcceptorTcp();
  } else if (type == 2) {
    acceptor = new (std::nothrow) CCmAcceptorUdp();
  } else {
    CM_WARNING_TRACE("CCmConnectionManager::CreateConnectionServer, wrong type=" << aType << " this="
                                                                                 << static_cast<const void*>(this));
    return CM_ERROR_INVALID_ARG;
  }
  if (!acceptor) return CM_ERROR_NOT_INITIALIZED;
  acceptor->AddReference();
  aOut = acceptor;
  return CM_OK;
}

CmResult CCmConnectionManager::CreateCsConnectionClient(unsigned long& aType, ICmConnector*& aOut) {
  aOut = nullptr;
  const unsigned long base = aType & 0xFFFF;
  const CsKind kind = KindOf(aType);
  if (kind == CsKind::kNone) return CM_ERROR_FAILURE;
  ICmConnector* low = nullptr;
  CmResult rv = CreateConnectionClient_i(base, low);
  if (CM_FAILED(rv)) return rv;
  switch (kind) {
    case CsKind::kReliable:
      CM_INFO_TRACE("CCmConnectionManager::CreateCsConnectionClient(), CTYPE_PDU_RELIABLE, BaseType = "
                    << base << " this=" << static_cast<const void*>(this));
      rv = MakeConnectorAdapter<CRlbConnTCPClient>(low, 0, aOut);
      aType = CTYPE_PDU_RELIABLE;
      break;
    case CsKind::kSender:
      CM_INFO_TRACE("CCmConnectionManager::CreateCsConnectionClient(), CTYPE_SEND_NO_PARTIAL_DATA, BaseType = "
                    << base << " this=" << static_cast<const void*>(this));
      rv = MakeConnectorAdapter<CPkgSender>(low, 0, aOut);
      aType = CTYPE_SEND_NO_PARTIAL_DATA;
      break;
    case CsKind::kPackage: {
      const int keepAlive = (aType & CTYPE_PDU_PACKAGE_KEEPALIVE) ? 1 : 0;
      CM_INFO_TRACE("CCmConnectionManager::CreateCsConnectionClient(), CTYPE_PDU_PACKAGE, bNeedKeepAlive = "
                    << keepAlive << ", BaseType = " << BaseName(base) << " this=" << static_cast<const void*>(this));
      rv = MakeConnectorAdapter<CPkgConnClient>(low, keepAlive, aOut);
      aType = CTYPE_PDU_PACKAGE;
      break;
    }
    default:
      CM_INFO_TRACE("CCmConnectionManager::CreateCsConnectionClient(), CTYPE_PDU_LENGTH, BaseType = "
                    << BaseName(base) << " this=" << static_cast<const void*>(this));
      rv = MakeConnectorAdapter<CLenPkgConn>(low, 0, aOut);
      aType = CTYPE_PDU_LENGTH;
      break;
  }
  low->ReleaseReference();
  return rv;
}

CmResult CCmConnectionManager::CreateCsConnectionServer(unsigned long& aType, ICmAcceptor*& aOut) {
  aOut = nullptr;
  const unsigned long base = aType & 0xFFFF;
  const CsKind kind = KindOf(aType);
  if (kind == CsKind::kNone) return CM_ERROR_FAILURE;
  ICmAcceptor* low = nullptr;
  CmResult rv = CreateConnectionServer_i(base, low);
  if (CM_FAILED(rv)) return rv;
  switch (kind) {
    case CsKind::kReliable:
      CM_INFO_TRACE("CCmConnectionManager::CreateCsConnectionServer(), CTYPE_PDU_RELIABLE"
                    << " this=" << static_cast<const void*>(this));
      rv = MakeAcceptorAdapter<CRlbConnTCPServer>(low, 1, aOut);
      aType = CTYPE_PDU_RELIABLE;
      break;
    case CsKind::kSender:
      CM_INFO_TRACE("CCmConnectionManager::CreateCsConnectionServer(), CTYPE_SEND_NO_PARTIAL_DATA, BaseType = "
                    << BaseName(base) << " this=" << static_cast<const void*>(this));
      rv = MakeAcceptorAdapter<CPkgSender>(low, 1, aOut);
      aType = CTYPE_SEND_NO_PARTIAL_DATA;
      break;
    case CsKind::kPackage: {
      const int keepAlive = (aType & CTYPE_PDU_PACKAGE_KEEPALIVE) ? 1 : 0;
      CM_INFO_TRACE("CCmConnectionManager::CreateCsConnectionServer(), CTYPE_PDU_PACKAGE, bNeedKeepAlive = "
                    << keepAlive << ", BaseType = " << BaseName(base) << " this=" << static_cast<const void*>(this));
      rv = MakeAcceptorAdapter<CPkgConnServer>(low, keepAlive, aOut);
      aType = CTYPE_PDU_PACKAGE;
      break;
    }
    default:
      CM_INFO_TRACE("CCmConnectionManager::CreateCsConnectionServer(), CTYPE_PDU_LENGTH, BaseType = "
                    << BaseName(base) << " this=" << static_cast<const void*>(this));
      rv = MakeAcceptorAdapter<CLenPkgConn>(low, 1, aOut);
      aType = CTYPE_PDU_LENGTH;
      break;
  }
  low->ReleaseReference();
  return rv;
}

// ---------------------------------------------------------- plain functions

void CsSetPlainFactoryForTesting(CsPlainConnectorHook aConnector, CsPlainAcceptorHook aAcceptor) {
  g_plainConnectorHook.store(aConnector);
  g_plainAcceptorHook.store(aAcceptor);
}

void EnableCertVerification(bool aEnable) { g_bCertVerification.store(aEnable); }

bool IsCertVerificationEnabled() { return g_bCertVerification.load(); }

long InitProxy(int aReload) {
  CM_INFO_TRACE("Global::InitProxy() Reload = " << aReload);
  CCmHttpProxyManager* pInstance = CCmHttpProxyManager::Instance();
  CM_ASSERTE_RETURN(pInstance, CM_ERROR_UNEXPECTED);
  if (aReload) return pInstance->InitGetterArray(aReload);
  pInstance->Rewind();
  return CM_OK;
}

void SetBrowserType(int aBrowserType) {
  CM_INFO_TRACE("::SetBrowserType abrowserType = " << aBrowserType);
  CCmHttpProxyManager::SetBrowserType(static_cast<ICmHttpProxySetting::BrowseType>(aBrowserType));
}

int GetBrowserType() { return static_cast<int>(CCmHttpProxyManager::GetBrowerType()); }

void SetGetAuthFromUpper(int aGetter) {
  CM_INFO_TRACE("::SetGetAuthFromUpper bGetter = " << aGetter);
  CCmHttpProxyManager* pManager = CCmHttpProxyManager::Instance();
  CM_ASSERTE_RETURN_VOID(pManager);
  pManager->SetGetAuthFromUpper(aGetter);
}

int IsAuthDialogPopup() {
  CM_INFO_TRACE("Global::IsAuthDialogPopup()");
  CCmHttpProxyManager* pManager = CCmHttpProxyManager::Instance();
  return pManager ? pManager->IsAuthDialogPopup() : 0;
}
