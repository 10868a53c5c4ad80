// What an HTTP client channel tells the proxy manager about the proxy it
// goes through, and what it asks of it for 401 and 407 challenges; what the
// proxy connector asks of it for a destination's candidates. Until the
// manager installs itself here the channels tell nobody of their progress;
// a challenge that needs credentials or a server record makes the
// process's manager (CCmHttpProxyManager::Instance), which installs itself.
#ifndef COMMKIT_HTTP_CM_HTTP_PROXY_PROGRESS_H_
#define COMMKIT_HTTP_CM_HTTP_PROXY_PROGRESS_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_string.h"
#include "commkit/http/cm_http_proxy_info.h"

// A source of proxy credentials (the host application, the prompter, the
// saved store, the host product's relay).
class CM_EXPORT ICmHttpAuthInfoGetter {
 public:
  enum GETTER_RESULT {
    GETTER_SUCCESS = 1,  // the credentials are in the record
    GETTER_CANCELLED = 2,
    GETTER_INTERRUPTED = 3,
    GETTER_FAILED = 4,
    GETTER_PENDING = 5,  // the answer comes later as an "AuthInfoGetter" notice
  };
  // aShow: "host:port\nrealm"; aType 0 Basic/Digest, 1 NTLM, -1 cache only
  // (100: the browser type, for the relay source).
  virtual GETTER_RESULT GetAuthInfoBlocked(const CCmString& /*aShow*/, int /*aType*/, CCmString& /*aUserName*/,
                                           CCmString& /*aPassword*/, ICmObserver* /*aObserver*/) {
    return GETTER_FAILED;
  }
  // The observer no longer waits for an answer; aNoChannelLeft: no channel
  // waits any more.
  virtual void InterruptGetAuthInfoBlocked(ICmObserver* aObserver, int aNoChannelLeft) = 0;
  // Whether a request of this source is outstanding.
  virtual int DialogPopup() { return 0; }
  // The credentials just accepted are kept for later.
  virtual void SaveAuthInfo() = 0;
  // The credentials of the current request are forgotten (they were refused).
  virtual void ClearCurrentAuthInfo() {}

  virtual ~ICmHttpAuthInfoGetter() = default;
};

// The data of an "AuthInfoGetter" notice: the source's late answer.
struct CCmHttpAuthInfoAnswer {
  int m_Result = ICmHttpAuthInfoGetter::GETTER_FAILED;
  CCmString m_strUserName;
  CCmString m_strPassword;
};

class CM_EXPORT ICmHttpProxyProgress {
 public:
  // Values of the proxy manager's progress states that channels report.
  enum PROCESS_STATUS {
    PROCESS_NONE = 0,
    PROCESS_CONNECTING = 1,
    PROCESS_CONNECTED = 2,
    PROCESS_AUTHENTICATING = 3,
    PROCESS_PASSED = 4,
  };

  // aHandle names the channel; called on the channel's thread.
  virtual void UpdateProxyProgress(const CCmString& aProxyHost, PROCESS_STATUS aStatus, void* aHandle) = 0;
  // The channel is going away.
  virtual void RemoveProxyAccess(void* aHandle) = 0;

  // A new counted credential record for a server, keyed by "host:port"; 0,
  // or a failure with no record.
  virtual CmResult CreateWwwAuthenticateInfo(const CCmString& /*aHostAndPort*/, CCmHttpProxyInfo*& aRecord) {
    aRecord = nullptr;
    return CM_ERROR_NOT_AVAILABLE;
  }
  // Asks for credentials for the challenge into the record (a
  // GETTER_RESULT); with aTryStored the stored proxy credentials are tried
  // first, for a proxy record that no proxy script named only (never for a
  // server's record).
  // GETTER_PENDING: aObserver gets the answer later on the channel's thread.
  virtual int GetAuthInfoFromDialog(const CCmString& /*aChallenge*/, CCmHttpProxyInfo* /*aRecord*/,
                                    ICmObserver* /*aObserver*/, int /*aTryStored*/) {
    return ICmHttpAuthInfoGetter::GETTER_FAILED;
  }
  // Whether a server (a 401) may be answered with the logged-on user's
  // credentials: 1 only for a host that the bypass (intranet) rules name.
  // Proxies (a 407) always may.
  virtual int MayUseLogonCredentials(const CCmString& /*aHost*/, uint16_t /*aPort*/) { return 0; }
  // The dialog whose answer arrived is gone.
  virtual void ClearAuthDialogFlag() {}
  // Null without a credential source.
  virtual ICmHttpAuthInfoGetter* GetHttpAuthInfoGetter() { return nullptr; }

  // What the proxy connector asks, per destination key (host name, else the
  // numeric text) and port. The candidate order and the cursor in it are the
  // manager's, shared by every connector of the destination.
  // GetProxyInfo: 0 and the current candidate (null or type 8: direct), 2
  // when detection is still running (observers added are told), other
  // values: no proxy applies.
  virtual int GetProxyInfo(const CCmString& /*aKey*/, uint16_t /*aPort*/, CCmComAutoPtr<CCmHttpProxyInfo>& aInfo) {
    aInfo = nullptr;
    return CM_ERROR_NOT_FOUND;
  }
  // Moves the cursor on and answers as GetProxyInfo.
  virtual int GetNextProxyInfo(const CCmString& /*aKey*/, uint16_t /*aPort*/,
                               CCmComAutoPtr<CCmHttpProxyInfo>& aInfo) {
    aInfo = nullptr;
    return CM_ERROR_NOT_FOUND;
  }
  // Moves the cursor past the current candidate: 10012 another follows,
  // 10011 the list is used up.
  virtual long ClearCacheProxy(const CCmString& /*aKey*/, unsigned short /*aPort*/) { return CM_ERROR_NOT_FOUND; }
  // Every destination's cursor back to its first candidate.
  virtual void Rewind() {}
  // One-shot: told (OnObserve, on the thread that added it) when detection ends.
  virtual long AddObserver(ICmObserver* /*aObserver*/) { return CM_ERROR_NOT_AVAILABLE; }
  virtual long RemoveObserver(ICmObserver* /*aObserver*/) { return CM_ERROR_NOT_FOUND; }
  // The progress recorded first for the proxy host (0 none, 1 to 4).
  virtual PROCESS_STATUS GetProxyProgress(const CCmString& /*aProxyHost*/, void* /*aHandle*/) { return PROCESS_NONE; }
  // A proxy-credential dialog is on screen.
  virtual int IsAuthDialogPopup() { return 0; }

 protected:
  virtual ~ICmHttpProxyProgress() = default;
};

// Null until the proxy manager installs itself (tests install a recorder).
// The object must outlive every channel that may call it.
CM_EXPORT void CmSetHttpProxyProgress(ICmHttpProxyProgress* aProgress);
CM_EXPORT ICmHttpProxyProgress* CmGetHttpProxyProgress();
// The one installed, else the process's manager, made on first use (it
// installs itself): what a channel asks when a challenge needs credentials or
// a server record. Null when the manager cannot be made.
CM_EXPORT ICmHttpProxyProgress* CmGetOrMakeHttpProxyProgress();

#endif  // COMMKIT_HTTP_CM_HTTP_PROXY_PROGRESS_H_
