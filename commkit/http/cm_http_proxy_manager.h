// The proxy manager: through which proxy, if any, a connection to a host
// goes. It owns the sources built from the system settings (the detected
// script, the configured script, the manual list), keeps per destination
// host the candidates they filed with a cursor the connectors advance, and
// appends to a new host's list the candidates in use for hosts asked before.
// It also keeps the connections' progress through their proxies, passes the
// sources' completion notices on to the waiting observers, and asks the
// credential sources when a proxy challenges.
//
// One recursive lock guards the source states, the cache and the lists; it
// is never held while a source evaluates a script or looks a name up, nor
// while a credential source may wait. A second lock lets one walk through the
// sources run at a time (the manual source's Reset and GetNextProxyInfo
// belong together, and the sources are replaced between walks); it is taken
// before the first, never while the first is held. Neither is held while the
// script sources evaluate for a host (their evaluation, made before the walk
// and handed to it), so a query for a cached host, another uncached host,
// the progress records and the observers never wait for a script or its
// look-ups, and a walk never evaluates.
//
// A host whose candidates were filed from an incomplete script answer (a
// name the script needed was refused or late, or no engine was free in
// time) keeps them for the requests that got them, but the next query for
// the host evaluates again and files the new answer in their place.
#ifndef COMMKIT_HTTP_CM_HTTP_PROXY_MANAGER_H_
#define COMMKIT_HTTP_CM_HTTP_PROXY_MANAGER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_string.h"
#include "commkit/http/cm_http_proxy_getter.h"
#include "commkit/http/cm_http_proxy_info.h"
#include "commkit/http/cm_http_proxy_progress.h"
#include "commkit/http/cm_http_proxy_setting.h"

class ACmThread;
template <class T>
class CCmSingletonT;

// Makes the source of a script address (slot 0: detected, 1: configured);
// aIsIns: the address names an INS file. The source reports to aObserver
// (the manager) with a CCmHttpProxyGetterNotice and files its candidates
// with aManager. Null: no source for the address.
using CmHttpScriptSourceFactory = ICmHttpProxyInfoGetter* (*)(const CCmString& aAddress, int aIsIns,
                                                              ICmObserver* aObserver, ICmHttpProxySourceHost* aManager);
// The factory the script sources come from (the PAC and INS file sources
// until another is installed; null: none).
CM_EXPORT void CmSetHttpScriptSourceFactory(CmHttpScriptSourceFactory aFactory);

class CCmHttpProxyManager;

// What the manager does when a list or a script query must wait for a source
// still at work: the exported functions add their notification objects as
// its observers, which tell the host once the sources are done. The exported
// functions install these when the library loads (cm_http_proxy_exports.cpp);
// without them a waiting query only answers pending.
struct CmHttpProxyWaitNotices {
  void (*pfnListWait)(CCmHttpProxyManager& aManager, const CCmString& aHost, uint16_t aPort) = nullptr;
  void (*pfnScriptWait)(CCmHttpProxyManager& aManager) = nullptr;
};
CM_EXPORT void CmSetHttpProxyWaitNotices(const CmHttpProxyWaitNotices& aNotices);

class CM_EXPORT CCmHttpProxyManager : public ICmObserver, public ICmHttpProxyProgress, public ICmHttpProxySourceHost {
 public:
  enum { SOURCE_READY = 0, SOURCE_DONE = 1, SOURCE_RESTART = 2 };
  using NextReturn = ICmHttpProxyInfoGetter::NextReturn;

  // Where the credential requests go; each entry returns the source or null.
  struct CredentialSources {
    ICmHttpAuthInfoGetter* (*pfnRelay)() = nullptr;
    ICmHttpAuthInfoGetter* (*pfnSaved)() = nullptr;
    ICmHttpAuthInfoGetter* (*pfnUpperLayer)() = nullptr;
    ICmHttpAuthInfoGetter* (*pfnDialog)() = nullptr;
  };

  // The process's manager, made (and the settings read) on first use and
  // installed as the channels' progress sink. Null when it cannot be made.
  static CCmHttpProxyManager* Instance();

  struct Deleter {
    void operator()(CCmHttpProxyManager* aManager) const;
  };
  // A manager of its own for a test: the settings are not read until the
  // test calls InitGetterArray; aSources replaces the credential sources.
  static std::unique_ptr<CCmHttpProxyManager, Deleter> MakeForTesting(const CredentialSources& aSources);

  // 0; 10001 the settings were unreadable; 10006 no settings reader.
  long InitGetterArray(int bReload);
  NextReturn GetProxyInfo(const CCmString& aHost, unsigned short aPort, CCmHttpProxyInfo*& aPi);
  NextReturn GetNextProxyInfo(const CCmString& aHost, unsigned short aPort, CCmHttpProxyInfo*& aPi);
  // The same for the proxy connector, which holds its candidate counted.
  int GetProxyInfo(const CCmString& aHost, uint16_t aPort, CCmComAutoPtr<CCmHttpProxyInfo>& aInfo) override;
  int GetNextProxyInfo(const CCmString& aHost, uint16_t aPort, CCmComAutoPtr<CCmHttpProxyInfo>& aInfo) override;
  // 10012: a candidate remains at the new cursor; 10011: none remains.
  long ClearCacheProxy(const CCmString& aHost, unsigned short aPort) override;
  void Rewind() override;
  // 1 with aOut set (one reference for the caller), 0 nothing filed, 10007.
  // aByScript: a proxy script named the proxy (a new record is marked so; a
  // record that a setting named already stays unmarked).
  int CreateProxyInfo(const CCmString& szHost, const CCmString& proxy, CCmHttpProxyInfo::PROXY_TYPE type,
                      CCmHttpProxyInfo*& out, int aByScript = 0) override;
  // Every candidate the usable sources give for the host (slots 2, 1, 0),
  // appended to aList in the host's cache order. aPending 1 and
  // NEXT_PENDING when a source is still at work: a one-shot list
  // notification (the exported functions') then waits for the host and port.
  NextReturn GetProxyInfoList(const char* aHost, unsigned short aPort,
                              std::vector<CCmComAutoPtr<CCmHttpProxyInfo>>& aList, int& aPending);
  // The script of the first script slot that holds a source; NEXT_OK with
  // aScript unchanged when neither does. NEXT_PENDING registers a one-shot
  // script notification.
  NextReturn GetProxyScript(CCmString& aScript);
  int IsBrowerProxySet();
  static void SetBrowserType(ICmHttpProxySetting::BrowseType aType);
  static ICmHttpProxySetting::BrowseType GetBrowerType();

  // Progress of the connections through their proxies.
  void UpdateProxyProgress(const CCmString& aProxy, ICmHttpProxyProgress::PROCESS_STATUS aStatus,
                           void* aHandle) override;
  void UpdateProxyProgressStatus(const CCmString& aProxy, PROCESS_STATUS aStatus, void* aHandle);
  PROCESS_STATUS GetProxyProgress(const CCmString& aProxy, void* aHandle) override;
  void RemoveProxyAccess(void* aHandle) override;

  // One-shot observers of the sources' completion.
  long AddObserver(ICmObserver* aObserver) override;
  long RemoveObserver(ICmObserver* aObserver) override;
  long OnObserverEvent(ICmObserver* aObserver);
  // A source's completion notice (data: a CCmHttpProxyGetterNotice, or null).
  void OnObserve(const char* aTopic, void* aData) override;

  // Credentials.
  int GetAuthInfoFromDialog(const CCmString& aChallenge, CCmHttpProxyInfo* aPi, ICmObserver* aObserver,
                            int trySavedFirst) override;
  static CCmString GetSchemeFromChallenge(const CCmString& aChallenge);
  // 0 with the server's record in aOut (one reference), else 10001 and null.
  CmResult CreateWwwAuthenticateInfo(const CCmString& aHost, CCmHttpProxyInfo*& aOut) override;
  // 1 when the settings' bypass list names the host (an intranet host that
  // may receive the logged-on user's NTLM credentials).
  int MayUseLogonCredentials(const CCmString& aHost, uint16_t aPort) override;
  void ClearActiveAuthInfo();
  void ClearAuthDialogFlag() override;
  int IsAuthDialogPopup() override;
  void SetGetAuthFromUpper(int bAuth);
  ICmHttpAuthInfoGetter* GetHttpAuthInfoGetter() override;

  // Read-only views for tests and traces.
  int GetSourceState(int aSlot);
  ICmHttpProxyInfoGetter* GetSource(int aSlot);
  CCmString GetSourceAddress(int aSlot);
  // The host's candidates (host names) and cursor; false without an entry.
  bool GetCacheEntry(const CCmString& aHost, std::vector<CCmString>& aCandidates, uint32_t& aCursor);
  std::size_t GetCacheSize();

  CCmHttpProxyManager(const CCmHttpProxyManager&) = delete;
  CCmHttpProxyManager& operator=(const CCmHttpProxyManager&) = delete;

 private:
  friend class CCmSingletonT<CCmHttpProxyManager>;
  friend struct Deleter;
  // The script sources' answers (slots 0 and 1) a walk files.
  using ScriptAnswers = std::array<std::shared_ptr<const CmHttpScriptAnswer>, 2>;
  struct HostEntry {
    CCmString m_strHost;
    uint32_t m_nCursor = 0;
    std::vector<CCmHttpProxyInfo*> m_Candidates;
    // Filed from answers of which one was incomplete (m_Partial): not final.
    bool m_bPartial = false;
    ScriptAnswers m_Partial;
  };
  struct ObserverRecord {
    ICmObserver* m_pObserver;
    ACmThread* m_pThread;
    uint32_t m_nThreadId;
  };
  struct ProgressRecord {
    void* m_pHandle;
    CCmString m_strProxy;
    PROCESS_STATUS m_Status;
  };
  class CObserverEvent;

  CCmHttpProxyManager();
  explicit CCmHttpProxyManager(const CredentialSources& aSources);
  ~CCmHttpProxyManager() override;

  std::vector<HostEntry>::iterator GetProxyInfoIterator(const CCmString& aHost);
  // The host's current candidate when the host has a final cache entry, or
  // one filed from aFiledFrom (true, with aAnswer set); false otherwise.
  bool GetCachedProxyInfo_l(const CCmString& aHost, CCmHttpProxyInfo*& aPi, NextReturn& aAnswer,
                            const ScriptAnswers* aFiledFrom = nullptr);
  // Before a walk files aAnswers for the host: an entry filed from other
  // answers that were incomplete is emptied. After it: the entry is final
  // when every answer was complete.
  void BeginFiling_l(const CCmString& aHost, const ScriptAnswers& aAnswers);
  void EndFiling_l(const CCmString& aHost, const ScriptAnswers& aAnswers);
  void ClearProxyInfoCaches();
  static bool IsInsAddress(const CCmString& aAddress);
  // Has the script sources a walk asks for the host evaluate (others are
  // reset) holding neither lock, their answers in aAnswers, then takes aWalk
  // (constructed on m_WalkMutex); again while the sources a walk asks changed
  // meanwhile. False, with aWalk let go, when aDone_l (asked under both
  // locks, with the answers) holds: there is nothing to walk for.
  bool PrepareWalk(const CCmString& aHost, unsigned short aPort, bool aAlsoRestarting,
                   CCmMutexGuardT<CCmMutexThreadRecursive>& aWalk, ScriptAnswers& aAnswers,
                   const std::function<bool(const ScriptAnswers&)>& aDone_l);
  // The script sources (slots 0 and 1) a walk asks now: those in
  // SOURCE_READY, and with aAlsoRestarting those in SOURCE_RESTART.
  void ScriptSources_l(bool aAlsoRestarting, CCmComAutoPtr<ICmHttpProxyInfoGetter> (&aSources)[2]);
  // No source a walk asks now differs from those in aPrepared.
  bool SameScriptSources_l(bool aAlsoRestarting, const CCmComAutoPtr<ICmHttpProxyInfoGetter> (&aPrepared)[2]);

  CCmString m_strAddress[3];
  CCmString m_strByPass;
  CCmComAutoPtr<ICmHttpProxyInfoGetter> m_pGetters[3];
  int m_nState[3] = {SOURCE_DONE, SOURCE_DONE, SOURCE_DONE};
  CCmMutexThreadRecursive m_WalkMutex;  // taken before m_Mutex, never while it is held
  CCmMutexThreadRecursive m_Mutex;
  std::vector<HostEntry> m_Cache;
  std::vector<CCmHttpProxyInfo*> m_WwwAuthInfos;
  std::unique_ptr<CCmHttpProxySettingWin32> m_pSetting;
  std::vector<ObserverRecord> m_Observers;
  std::atomic<ICmHttpAuthInfoGetter*> m_pHttpAuthInfoGetter{nullptr};
  std::atomic<int> m_bGetAuthFromUpper{1};
  int m_bDialogPopup = 0;
  std::vector<ProgressRecord> m_Progress;
  CredentialSources m_Sources;

  static std::atomic<ICmHttpProxySetting::BrowseType> m_BrowserType;

 public:
  // The host key of lists that apply to every host.
  static const CCmString m_ProxyAny;
};

#endif  // COMMKIT_HTTP_CM_HTTP_PROXY_MANAGER_H_
