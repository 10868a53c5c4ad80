// Sources of proxy credentials that ask somebody: the host application
// (CCmHttpAuthInfoGetterByUpperLayer, answered on the main thread) and the
// user (CCmHttpAuthInfoGetterWin32, through the prompter the host
// installs). Both keep what they were given per proxy ("host:port").
//
// Waits are bounded: a network thread that waits for the host stops all
// networking, so a host that does not answer in time ends the request as
// cancelled.
#ifndef COMMKIT_HTTP_CM_HTTP_AUTH_GETTER_H_
#define COMMKIT_HTTP_CM_HTTP_AUTH_GETTER_H_

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_event_thread.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_string.h"
#include "commkit/http/cm_http_proxy_progress.h"

class CM_EXPORT CCmHttpAuthInfoGetter : public ICmHttpAuthInfoGetter {
 public:
  // aType 0 with a line feed: the part before it is the firewall text, the
  // part after the realm; otherwise all is the firewall text. Both trimmed.
  static void SplitShow(const CCmString& aShow, int aType, CCmString& aFirewall, CCmString& aRealm);

  // The cached credentials of the request's proxy; false when there are none.
  bool GetAuthInfo(const CCmString& aShow, CCmString& aUserName, CCmString& aPassword);
  void ClearCurrentAuthInfo() override;
  // Keeps the credentials for the proxy (the current request's when
  // aHostPort is empty) and saves them (bSave 1) or removes the saved ones.
  virtual void SetUserNameAndPassword(const CCmString& aHostPort, const CCmString& aUserName,
                                      const CCmString& aPassword, int bSave);

 protected:
  CCmMutexThreadRecursive m_Mutex;
  std::vector<std::pair<CCmString, std::pair<CCmString, CCmString>>> m_Cache;
  CCmString m_strCurrent;
};

class CM_EXPORT CCmHttpAuthInfoGetterByUpperLayer : public CCmHttpAuthInfoGetter {
 public:
  CCmHttpAuthInfoGetterByUpperLayer() = default;
  ~CCmHttpAuthInfoGetterByUpperLayer() override = default;
  static CCmHttpAuthInfoGetterByUpperLayer* Instance();

  GETTER_RESULT GetAuthInfoBlocked(const CCmString& aShow, int aType, CCmString& aUserName, CCmString& aPassword,
                                   ICmObserver* aObserver) override;
  void InterruptGetAuthInfoBlocked(ICmObserver* aObserver, int bCancelDialog) override;
  int DialogPopup() override { return m_bNeedInterrupt.load(); }
  void SaveAuthInfo() override {}
  // The host's answer for aHostPort. An empty aHostPort stands for the host
  // being asked about, and only while exactly one host is: with none, or
  // with questions for several hosts open at once, such an answer is
  // refused (traced, nothing kept, nobody woken).
  void SetUserNameAndPassword(const CCmString& aHostPort, const CCmString& aUserName, const CCmString& aPassword,
                              int bSave) override;
  // The host's observer: "HttpAuthInfoGetterByUpperLayer_g" (credentials
  // wanted, data: the request text) and "..._i" (withdrawn). Null clears it.
  void RegisterNotifaction(ICmObserver* aObserver) { m_pObserver.store(aObserver); }

  // How long a thread other than the main thread waits for the host's
  // answer (milliseconds; default two minutes).
  static void SetAnswerWaitLimitMs(int64_t aMs);
  // Runs after a request was posted to the main thread and before its wait.
  static void SetAfterPostHookForTesting(void (*aHook)());

 private:
  // The held answer when it was given for aShow's host and port, else
  // empty texts.
  void TakeAnswer(const CCmString& aShow, CCmString& aUserName, CCmString& aPassword);

  CCmMutexThread m_AnswerMutex;
  CCmString m_strAnsUser;  // guarded by m_AnswerMutex
  CCmString m_strAnsPassword;
  // The proxy or server ("host:port") the held answer was given for: it
  // answers no request of another host.
  CCmString m_strAnsFor;
  // The firewall texts of the questions put to the host and not yet over,
  // one per asking call.
  std::vector<CCmString> m_Asking;  // guarded by m_AnswerMutex
  // Lists one question in m_Asking for its lifetime.
  class CAsking {
   public:
    CAsking(CCmHttpAuthInfoGetterByUpperLayer& aSource, const CCmString& aShow);
    ~CAsking();
    CAsking(const CAsking&) = delete;
    CAsking& operator=(const CAsking&) = delete;

   private:
    CCmHttpAuthInfoGetterByUpperLayer& m_Source;
    CCmString m_strFirewall;
  };
  std::atomic<ICmObserver*> m_pObserver{nullptr};
  CCmEventThread m_AnswerEvent{0, 0};
  std::atomic<int> m_bNeedInterrupt{0};
};

// The prompter the host installs to ask the user: one modal prompt on the
// asking thread. The prompter may run the thread's event queue while the
// prompt is open (so another request may arrive meanwhile).
struct CCmProxyPrompt {
  enum { TEMPLATE_REALM = 26503, TEMPLATE_DOMAIN = 26504 };
  int m_nTemplate = TEMPLATE_REALM;
  CCmString m_strFirewall;  // control 26511
  CCmString m_strRealm;     // 26512 (realm template)
  CCmString m_strDomain;    // 26513 (domain template)
  CCmString m_strUserName;  // 26514
  CCmString m_strPassword;  // 26515
  int m_bSave = 0;          // 26516
};
class CM_EXPORT ICmProxyPrompter {
 public:
  enum { PROMPT_OK = 1, PROMPT_CANCEL = 2, PROMPT_INTERRUPTED = 3 };
  // Shows the prompt filled from aPrompt; on OK aPrompt holds what the user
  // typed. PROMPT_CANCEL also for a closed prompt.
  virtual int Run(CCmProxyPrompt& aPrompt) = 0;
  // Ends the prompt that is open, Run answering aResult.
  virtual void End(int aResult) = 0;

 protected:
  virtual ~ICmProxyPrompter() = default;
};
// Null: no prompt can be shown. The prompter must outlive its use.
CM_EXPORT void CmSetHttpProxyPrompter(ICmProxyPrompter* aPrompter);

class CM_EXPORT CProxyDialogProperty {
 public:
  virtual ~CProxyDialogProperty() = default;
};

class CM_EXPORT CCmHttpAuthInfoGetterWin32 : public CCmHttpAuthInfoGetter, public CProxyDialogProperty {
 public:
  CCmHttpAuthInfoGetterWin32() = default;
  ~CCmHttpAuthInfoGetterWin32() override = default;
  static CCmHttpAuthInfoGetterWin32* Instance();

  GETTER_RESULT GetAuthInfoBlocked(const CCmString& aShow, int aType, CCmString& aUserName, CCmString& aPassword,
                                   ICmObserver* aObserver) override;
  void InterruptGetAuthInfoBlocked(ICmObserver* aObserver, int bCancelDialog) override;
  int DialogPopup() override { return m_bShowing.load(); }
  void SaveAuthInfo() override;

  // Delivers a queued answer to its observer (on the observer's thread).
  CmResult DeliverResponse(ICmObserver* aObserver, int aResult);

 private:
  GETTER_RESULT DoGetAuthInfo_i(const CCmString& aShow, int aType);

  CCmString m_strUserName;
  CCmString m_strPassword;
  CCmString m_strFirewall;
  CCmString m_strRealm;
  int m_nTemplate = CCmProxyPrompt::TEMPLATE_REALM;
  std::atomic<int> m_bShowing{0};
  int m_bSave = 0;
  int m_nLastResponse = 0;  // 0 none yet, 1 OK, 2 Cancel
  int m_nLastType = -1;
  // A caller that asked while the prompt was open, with the host and port
  // it asked for: the answer typed for another host never reaches it.
  struct CWaiting {
    ICmObserver* m_pObserver;
    ICmEventQueue* m_pQueue;
    CCmString m_strFirewall;
  };
  std::vector<CWaiting> m_Waiting;  // guarded by m_Mutex
};

ICmHttpAuthInfoGetter* CmGetUpperLayerAuthInfoGetter();
ICmHttpAuthInfoGetter* CmGetDialogAuthInfoGetter();

#endif  // COMMKIT_HTTP_CM_HTTP_AUTH_GETTER_H_
