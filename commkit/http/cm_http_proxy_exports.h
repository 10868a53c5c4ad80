// The plain proxy functions the host application calls without the
// library's classes, and the three observers that carry the late answers
// back to it.
//
// GetProxyInfo and GetProxyScript answer at once; when a source is still at
// work the manager registers a one-shot CHttpProxyGetterNotifaction or
// CHttpProxyScriptGetterNotifaction, which on the manager's notice asks
// again and hands the finished list (or script) to the function the host
// registered. The notice's data is never read as a list or a script: the
// manager hands an observer on its own thread the address of the source's
// reason, so a notice with data asks again just as one without does.
//
// CHttpProxyNotifaction turns the host-fed credential source's requests
// into calls of the host's notification function: event 2 (data: the text
// naming the proxy that wants a user name and password, answered with
// SetProxyUsernameAndPassword under the same text), event 3 (the request
// was withdrawn; close the dialog).
//
// Threads: the list and script functions run on the thread that made the
// pending request; the notification function on the thread the credential
// source notifies from (the library's main thread). The registrations are
// kept under a lock and may be replaced from any thread.
#ifndef COMMKIT_HTTP_CM_HTTP_PROXY_EXPORTS_H_
#define COMMKIT_HTTP_CM_HTTP_PROXY_EXPORTS_H_

#include <cstdint>
#include <vector>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_string.h"
#include "commkit/core/cm_timer_wrapper.h"
#include "platform/no_destructor.h"

class CCmHttpProxyManager;

// One element of the proxy lists handed to the host application.
struct ProxyEntry {
  CCmString host;     // the candidate's host ("DIRECT" for a direct connection)
  uint16_t port = 0;
  uint32_t type = 0;  // CCmHttpProxyInfo::PROXY_TYPE
};

using CmProxyListFunction = void (*)(const char* aHost, unsigned short aPort, std::vector<ProxyEntry>* aList,
                                     int aValue);
using CmProxyScriptFunction = void (*)(CCmString* aScript);
using CmProxyNotificationFunction = void (*)(int aEvent, void* aData, int aValue);

// Waits for a pending list query of one host and port.
class CM_EXPORT CHttpProxyGetterNotifaction : public ICmObserver,
                                              public CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread> {
 public:
  CHttpProxyGetterNotifaction(const CCmString& aHost, uint16_t aPort);
  void OnObserve(const char* aTopic, void* aData) override;

  ~CHttpProxyGetterNotifaction() override = default;

  CCmString szHost;
  uint16_t wPort;
};

// Waits for a pending script query.
class CM_EXPORT CHttpProxyScriptGetterNotifaction : public ICmObserver,
                                                    public CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread> {
 public:
  CHttpProxyScriptGetterNotifaction() = default;
  ~CHttpProxyScriptGetterNotifaction() override = default;
  void OnObserve(const char* aTopic, void* aData) override;
};

// The one process-wide observer of the host-fed sources.
class CM_EXPORT CHttpProxyNotifaction : public ICmObserver {
 public:
  static CHttpProxyNotifaction* Instance();
  void OnObserve(const char* aTopic, void* aData) override;
  void Set(CmProxyNotificationFunction aFunction, int aValue);

 private:
  friend class parlune::NoDestructor<CHttpProxyNotifaction>;
  CHttpProxyNotifaction() = default;
};

// What the exported functions need of the host-supplied proxy source: by
// default the process's source (made on first use; when it cannot be made,
// SetProxyList and ClearProxyUpperlayerConfiguration trace "pInstance" and
// do nothing). Tests put a table of their own in its place.
struct CmHttpHostProxySource {
  void (*pfnSetProxy)(const CCmString& aHost, const CCmString& aList) = nullptr;
  void (*pfnReset)(const CCmString& aHost, unsigned short aPort) = nullptr;
  void (*pfnRegisterNotifaction)(ICmObserver* aObserver) = nullptr;
};
// The table is copied; null restores the process's source.
CM_EXPORT void CmSetHttpHostProxySource(const CmHttpHostProxySource* aSource);

// The manager the exported functions use instead of the process's (null:
// the process's again). The manager must outlive every call.
CM_EXPORT void CmSetExportedProxyManagerForTesting(CCmHttpProxyManager* aManager);

extern "C" {
// 0 list complete; 1 empty and pending; 2 partial and pending; 3 empty.
// Appends after what aList holds. With aReload the settings are read again
// and the caches emptied first.
CM_EXPORT int GetProxyInfo(const char* szHost, unsigned short wPort, int* browserType, std::vector<ProxyEntry>* list,
                           bool reload);
// 0 with the script; 1 pending (the script function gets it later); 3 none,
// aScript untouched. With aReload the settings are read again, the caches
// kept.
CM_EXPORT int GetProxyScript(int* browserType, CCmString& script, bool reload);
CM_EXPORT void SetProxyList(const char* szHost, const char* proxyList);
CM_EXPORT void ClearProxyUpperlayerConfiguration(const char* szHost);
CM_EXPORT void SetProxyUsernameAndPassword(const char* szHostPort, const char* username, const char* password);
CM_EXPORT void RegisterProxyNotifaction(CmProxyNotificationFunction pNotification, int value);
CM_EXPORT int RegisterProxyNotifactionCallback(CmProxyListFunction pNotification, int value);
CM_EXPORT void RegisterProxyScriptNotfication(CmProxyScriptFunction pScriptNotfication);
// Traced only.
CM_EXPORT void SetProxyServerAddress(const char* szHost, const char* ip, unsigned short port, unsigned int type);
CM_EXPORT void BookProxyUsernameAndPassword(const char* szProxy, unsigned short port, const char* username);
}

#endif  // COMMKIT_HTTP_CM_HTTP_PROXY_EXPORTS_H_
