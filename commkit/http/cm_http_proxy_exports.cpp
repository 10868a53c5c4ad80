/*
 * Bridges plain function calls to the proxy manager and carries late answers back through function
 * pointers that the host registers. A query goes to the manager at once. If it has to wait, the
 * notices installed at load time attach an observer, which later repeats the same query without a
 * reload and passes the result to the registered function. The registrations and the optional
 * replacement for the host-supplied source share one mutex, and code here copies what it needs
 * under that lock and calls out only after releasing it. A host should register its functions
 * before it asks, because an observer looks the function up only when its notice arrives.
 */
#include "commkit/http/cm_http_proxy_exports.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_http_auth_getter.h"
#include "commkit/http/cm_http_proxy_getter_upper_layer.h"
#include "commkit/http/cm_http_proxy_info.h"
#include "commkit/http/cm_http_proxy_manager.h"
#include "platform/no_destructor.h"

namespace {

// Everything here is read and written under mu. Each function is stored next to its value, and the
// two are changed together, so a reader never pairs a new function with an old value.
// hasHostSource is separate from the table's pointers: a table that was installed with null
// members still replaces the process's source, and the callers then test the member they need.
struct Registrations {
  std::mutex mu;
  CmProxyListFunction list = nullptr;
  int listValue = 0;
  CmProxyScriptFunction script = nullptr;
  CmProxyNotificationFunction notification = nullptr;
  int notificationValue = 0;
  CmHttpHostProxySource hostSource;
  bool hasHostSource = false;
};

// Never destroyed: a host thread may call in while the process ends.
Registrations& Regs() {
  static parlune::NoDestructor<Registrations> regs;
  return *regs;
}

// Atomic because Manager() reads it without taking the registrations' mutex.
std::atomic<CCmHttpProxyManager*> g_testManager{nullptr};

// A query that waits for a source: the notification object that finishes it
// once the sources are done.
void WaitForList(CCmHttpProxyManager& aManager, const CCmString& aHost, uint16_t aPort) {
  // An allocation failure gives null and no observer is attached; the query itself has already
  // been answered as pending by then or will be, so nothing is thrown into the manager.
  if (auto* notification = new (std::nothrow) CHttpProxyGetterNotifaction(aHost, aPort)) {
    // A refused observer is known to nobody else, so it is deleted directly. Once AddObserver has
    // succeeded the pointer must not be used here any more, since the object's life is then
    // governed by its reference count.
    if (aManager.AddObserver(notification) != CM_OK) delete notification;
  }
}

void WaitForScript(CCmHttpProxyManager& aManager) {
  if (auto* notification = new (std::nothrow) CHttpProxyScriptGetterNotifaction()) {
    if (aManager.AddObserver(notification) != CM_OK) delete notification;
  }
}

// Installed when the library loads, before any query can wait.
const bool g_waitNoticesInstalled = [] {
  // Runs as a static initializer; the constant exists only to give the call a place to happen.
  CmSetHttpProxyWaitNotices(CmHttpProxyWaitNotices{&WaitForList, &WaitForScript});
  return true;
}();

// The test manager is loaded once into a local, so a concurrent change to null cannot slip in
// between the check and the return.
CCmHttpProxyManager* Manager() {
  if (CCmHttpProxyManager* manager = g_testManager.load()) return manager;
  return CCmHttpProxyManager::Instance();
}

// Without a table of the test's, the process's host-supplied source, made
// on first use.
void ProcessSetProxy(const CCmString& aHost, const CCmString& aList) {
  if (CCmHttpProxyInfoGetterByUpperLayer* source = CCmHttpProxyInfoGetterByUpperLayer::Instance()) {
    source->SetProxy(aHost, aList);
  }
}
void ProcessReset(const CCmString& aHost, unsigned short aPort) {
  if (CCmHttpProxyInfoGetterByUpperLayer* source = CCmHttpProxyInfoGetterByUpperLayer::Instance()) {
    source->Reset(aHost, aPort);
  }
}
void ProcessRegisterNotifaction(ICmObserver* aObserver) {
  if (CCmHttpProxyInfoGetterByUpperLayer* source = CCmHttpProxyInfoGetterByUpperLayer::Instance()) {
    source->RegisterNotifaction(aObserver);
  }
}

// Fills aOut with a copy of the installed table, or with the three wrappers above when none is
// installed. Working on a copy lets the caller use the pointers without the lock, even while
// another thread replaces the table. False means that there is neither a table nor a process
// source, and aOut is then left as it was.
bool HostSource(CmHttpHostProxySource& aOut) {
  {
    // The inner scope ends the lock before Instance() is called, so making the source never
    // happens under the registrations' mutex.
    std::lock_guard<std::mutex> lock(Regs().mu);
    if (Regs().hasHostSource) {
      aOut = Regs().hostSource;
      return true;
    }
  }
  // Asked only to learn whether the source can be had; the wrappers fetch it again themselves and
  // check it again.
  if (CCmHttpProxyInfoGetterByUpperLayer::Instance() == nullptr) return false;
  aOut.pfnSetProxy = &ProcessSetProxy;
  aOut.pfnReset = &ProcessReset;
  aOut.pfnRegisterNotifaction = &ProcessRegisterNotifaction;
  return true;
}

// Keeps null pointers out of the traces and out of the conversions to CCmString.
const char* Text(const char* aText) { return aText ? aText : ""; }

}  // namespace

// Flag and table change under one lock, so HostSource never sees the flag of one call with the
// table of another. Null also wipes the old pointers.
void CmSetHttpHostProxySource(const CmHttpHostProxySource* aSource) {
  std::lock_guard<std::mutex> lock(Regs().mu);
  Regs().hasHostSource = aSource != nullptr;
  Regs().hostSource = aSource ? *aSource : CmHttpHostProxySource();
}

void CmSetExportedProxyManagerForTesting(CCmHttpProxyManager* aManager) { g_testManager.store(aManager); }

// The list notification.

CHttpProxyGetterNotifaction::CHttpProxyGetterNotifaction(const CCmString& aHost, uint16_t aPort)
    : szHost(aHost), wPort(aPort) {}

// Repeats the query for the stored host and port and hands the outcome to the list function. The
// result code is only traced: the function is called with an empty list too, so the host has to
// check the size. The list is a local, and the pointer the host receives is valid only during the
// call.
void CHttpProxyGetterNotifaction::OnObserve(const char* aTopic, void* aData) {
  CM_INFO_TRACE_THIS("CHttpProxyGetterNotifaction::OnObserve, topic = " << Text(aTopic) << " aData = " << aData
                                                                         << " szHost = " << szHost
                                                                         << " wPort = " << wPort);
  // Holds the object through the calls below, which may cause its other references to be dropped
  // while szHost and wPort are still needed. The matching release has to stay the last statement,
  // because it may end the object's life.
  AddReference();
  // The data is the source's reason, never a list: the sources are done
  // either way, so the query completes now.
  if (aData) {
    CM_INFO_TRACE_THIS("CHttpProxyGetterNotifaction::OnObserve, reason = " << *static_cast<const long*>(aData));
  }
  std::vector<ProxyEntry> list;
  int browserType = 0;
  // No reload here: it would empty the caches before the question is asked again.
  const int rt = ::GetProxyInfo(szHost.c_str(), wPort, &browserType, &list, false);
  CM_INFO_TRACE_THIS("CHttpProxyGetterNotifaction::OnObserve, topic = "
                     << Text(aTopic) << " proxy list size = " << list.size() << " szHost = " << szHost
                     << " wPort = " << wPort << "rt = " << rt);
  CmProxyListFunction function = nullptr;
  int value = 0;
  {
    // Copied out and called after the lock is gone. The host's function may register another
    // function from inside the call, and that takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(Regs().mu);
    function = Regs().list;
    value = Regs().listValue;
  }
  if (function) function(szHost.c_str(), wPort, &list, value);
  ReleaseReference();
}

// The script notification.

void CHttpProxyScriptGetterNotifaction::OnObserve(const char* aTopic, void* aData) {
  CM_INFO_TRACE_THIS("CHttpProxyScriptGetterNotifaction::OnObserve, topic = " << Text(aTopic) << " aData = " << aData);
  AddReference();
  // As for the list: the data is a reason, and the script is asked for again.
  CCmString script;
  CmProxyScriptFunction function = nullptr;
  {
    std::lock_guard<std::mutex> lock(Regs().mu);
    function = Regs().script;
  }
  // The function is looked up before the query, so without one the script is not asked for at all.
  if (function) {
    int browserType = 0;
    // Any code but 0 counts as no script, a still pending 1 included. The host is called all the
    // same and gets an empty text, so it learns that the wait is over.
    if (::GetProxyScript(&browserType, script, false) != 0) {
      CM_ERROR_TRACE_THIS("CHttpProxyScriptGetterNotifaction::OnObserve cannot get it");
      script.clear();
    }
    function(&script);
  } else {
    CM_ERROR_TRACE_THIS("CHttpProxyScriptGetterNotifaction::OnObserve call back not be registed");
  }
  ReleaseReference();
}

// The credential-request notification.

CHttpProxyNotifaction* CHttpProxyNotifaction::Instance() {
  static parlune::NoDestructor<CHttpProxyNotifaction> instance;
  return instance.get();
}

// One lock covers both assignments, so OnObserve cannot take the new function with the previous
// value.
void CHttpProxyNotifaction::Set(CmProxyNotificationFunction aFunction, int aValue) {
  std::lock_guard<std::mutex> lock(Regs().mu);
  Regs().notification = aFunction;
  Regs().notificationValue = aValue;
}

// Picks the event by the exact topic text: the one ending in "_g" becomes event 2 and passes aData
// through, the one ending in "_i" becomes event 3 with null data. A null topic, an unknown one and
// a missing function all end in the error trace, where the printed topic and function pointer tell
// them apart.
void CHttpProxyNotifaction::OnObserve(const char* aTopic, void* aData) {
  CmProxyNotificationFunction function = nullptr;
  int value = 0;
  {
    std::lock_guard<std::mutex> lock(Regs().mu);
    function = Regs().notification;
    value = Regs().notificationValue;
  }
  if (function && aTopic && std::strcmp(aTopic, "HttpAuthInfoGetterByUpperLayer_g") == 0) {
    CM_INFO_TRACE_THIS("CHttpProxyNotifaction::OnObserve for proxy getting username and password ");
    function(2, aData, value);
  } else if (function && aTopic && std::strcmp(aTopic, "HttpAuthInfoGetterByUpperLayer_i") == 0) {
    CM_INFO_TRACE_THIS("CHttpProxyNotifaction::OnObserve for proxy cancel dialog ");
    function(3, nullptr, value);
  } else {
    CM_ERROR_TRACE_THIS("CHttpProxyNotifaction::OnObserve unknow topic = "
                        << Text(aTopic)
                        << " m_pfOnHttpProxyNotifaction = " << reinterpret_cast<const void*>(function));
  }
}

// The exported functions.

int GetProxyInfo(const char* szHost, unsigned short wPort, int* browserType, std::vector<ProxyEntry>* list,
                 bool reload) {
  // A null host is queried as an empty one. A missing manager or a null list gives 3 before
  // anything is reloaded, while browserType may be null if the caller does not want it.
  const char* host = Text(szHost);
  CM_INFO_TRACE("::GetProxyInfo szHost = " << host << " wPort = " << wPort << " Reload = " << reload);
  CCmHttpProxyManager* pProxyManager = Manager();
  CM_ASSERTE_RETURN(pProxyManager, 3);
  CM_ASSERTE_RETURN(list, 3);
  if (reload) pProxyManager->InitGetterArray(1);
  if (browserType) *browserType = static_cast<int>(CCmHttpProxyManager::GetBrowerType());
  std::vector<CCmComAutoPtr<CCmHttpProxyInfo>> candidates;
  int pending = 0;
  pProxyManager->GetProxyInfoList(host, wPort, candidates, pending);
  // The entries copy host, port and type out of each candidate, so the list stays valid after the
  // candidates' references are released at the end of the function.
  for (const auto& c : candidates) {
    if (!c.Get()) continue;
    ProxyEntry entry;
    entry.host = c->GetHostName();
    entry.port = c->GetPort();
    entry.type = static_cast<uint32_t>(c->GetProxyType());
    list->push_back(entry);
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    const ProxyEntry& e = (*list)[i];
    CM_INFO_TRACE("GetProxyInfo, item " << i << " : addr = " << e.host << " port = " << e.port << " type = " << e.type);
  }
  // Judged by the whole list, not by what this call added. A list that comes in with one entry and
  // gains none returns 0, or 2 while a source is pending; codes 1 and 3 can only be had with a
  // list that was empty on entry.
  if (!list->empty()) return pending ? 2 : 0;
  return pending ? 1 : 3;
}

int GetProxyScript(int* browserType, CCmString& script, bool reload) {
  CM_INFO_TRACE("::GetProxyScript  Reload = " << reload);
  CCmHttpProxyManager* pProxyManager = Manager();
  CM_ASSERTE_RETURN(pProxyManager, 3);
  if (reload) pProxyManager->InitGetterArray(0);
  if (browserType) *browserType = static_cast<int>(CCmHttpProxyManager::GetBrowerType());
  // The manager works on a copy, which is stored back only on NEXT_OK. Whatever it writes on the
  // way to a pending or failed answer therefore never reaches the caller.
  CCmString text = script;
  switch (pProxyManager->GetProxyScript(text)) {
    case ICmHttpProxyInfoGetter::NEXT_OK:
      script = text;
      return 0;
    case ICmHttpProxyInfoGetter::NEXT_PENDING:
      return 1;
    default:
      return 3;
  }
}

void SetProxyList(const char* szHost, const char* proxyList) {
  CM_INFO_TRACE("SetProxyList,szHost = " << Text(szHost) << ", proxy=" << Text(proxyList));
  CmHttpHostProxySource source;
  // A table without pfnSetProxy is treated like a missing source. The order matters: source is
  // filled by HostSource before its member is tested.
  const bool pInstance = HostSource(source) && source.pfnSetProxy;
  CM_ASSERTE_RETURN_VOID(pInstance);
  // The source keeps an empty host's list under "ANY".
  source.pfnSetProxy(Text(szHost), Text(proxyList));
}

void ClearProxyUpperlayerConfiguration(const char* szHost) {
  CM_INFO_TRACE("ClearProxyUpperlayerConfiguration szHost = " << Text(szHost));
  CmHttpHostProxySource source;
  const bool pInstance = HostSource(source) && source.pfnReset;
  CM_ASSERTE_RETURN_VOID(pInstance);
  // Only a null host selects the m_ProxyAny key; an empty string is passed on as it is.
  source.pfnReset(szHost ? CCmString(szHost) : CCmHttpProxyManager::m_ProxyAny, 0);
}

// The trace prints fixed asterisks, and the password goes only to the credential source. Keep it
// out of any trace added here.
void SetProxyUsernameAndPassword(const char* szHostPort, const char* username, const char* password) {
  (void)password;
  CM_INFO_TRACE("SetProxyUsernameAndPassword szHostPort = " << Text(szHostPort) << " username=" << Text(username)
                                                            << " password=***");
  if (CCmHttpAuthInfoGetterByUpperLayer* source = CCmHttpAuthInfoGetterByUpperLayer::Instance()) {
    source->SetUserNameAndPassword(Text(szHostPort), Text(username), Text(password), 0);
  }
}

// Connects the one observer to both host-fed sources, or disconnects it from both when
// pNotification is null.
void RegisterProxyNotifaction(CmProxyNotificationFunction pNotification, int value) {
  CM_INFO_TRACE("Global::RegisterProxyNotifaction pNotification=" << reinterpret_cast<const void*>(pNotification));
  CHttpProxyNotifaction* observer = CHttpProxyNotifaction::Instance();
  // Has to come before the registrations below: once a source knows the observer it may notify at
  // any moment, and OnObserve must then find the function in place.
  observer->Set(pNotification, value);
  ICmObserver* registered = pNotification ? observer : nullptr;
  CmHttpHostProxySource source;
  if (HostSource(source) && source.pfnRegisterNotifaction) source.pfnRegisterNotifaction(registered);
  if (CCmHttpAuthInfoGetterByUpperLayer* credentials = CCmHttpAuthInfoGetterByUpperLayer::Instance()) {
    credentials->RegisterNotifaction(registered);
  }
  if (CCmHttpProxyManager* manager = Manager()) manager->SetGetAuthFromUpper(1);
}

// Replaces the earlier function; null switches the calls off, since OnObserve tests for it.
// Observers already waiting use whatever is registered when their notice comes. The return value
// is simply the value passed in.
int RegisterProxyNotifactionCallback(CmProxyListFunction pNotification, int value) {
  CM_INFO_TRACE("Global::RegisterProxyNotifactionCallback pNotification="
                << reinterpret_cast<const void*>(pNotification));
  std::lock_guard<std::mutex> lock(Regs().mu);
  Regs().list = pNotification;
  Regs().listValue = value;
  return value;
}

// With null, a script notice that arrives later asks for nothing and leaves only an error trace.
void RegisterProxyScriptNotfication(CmProxyScriptFunction pScriptNotfication) {
  CM_INFO_TRACE("Global::RegisterProxyScriptNotfication  pScriptNotfication = "
                << reinterpret_cast<const void*>(pScriptNotfication));
  std::lock_guard<std::mutex> lock(Regs().mu);
  Regs().script = pScriptNotfication;
}

void SetProxyServerAddress(const char* szHost, const char* ip, unsigned short port, unsigned int type) {
  CM_INFO_TRACE("SetProxyServerAddress,szHost = " << Text(szHost) << ", IP=" << Text(ip) << ", Port=" << port
                                                  << ", Type=" << type);
}

void BookProxyUsernameAndPassword(const char* szProxy, unsigned short port, const char* username) {
  CM_INFO_TRACE("BookProxyUsernameAndPassword szProxy = " << Text(szProxy) << " wPort = " << port
                                                          << " username=" << Text(username) << " password=****");
}
