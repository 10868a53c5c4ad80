// The host product's credential relay (libcredrelay.so, loaded by full path
// from this library's folder for each request it cannot answer from memory):
// proxy credentials and the user's browser type. The relay is used on the
// library's main thread only; other threads have their request carried there
// and wait for it, for a bounded time.
#ifndef COMMKIT_HTTP_CM_HTTP_AUTH_TOVRIK_H_
#define COMMKIT_HTTP_CM_HTTP_AUTH_TOVRIK_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_string.h"
#include "commkit/http/cm_http_proxy_progress.h"
#include "platform/clock.h"

template <class T>
class CCmSingletonT;

class CM_EXPORT CHttpAuthInfoGetterFromTovrik_KS3_TP : public ICmHttpAuthInfoGetter {
 public:
  static constexpr uint32_t kTextCapacity = 257;

  // aClock measures another thread's wait for the main thread; it must
  // outlive the source.
  explicit CHttpAuthInfoGetterFromTovrik_KS3_TP(const platform::Clock& aClock = platform::Clock::real())
      : m_pClock(&aClock) {}
  ~CHttpAuthInfoGetterFromTovrik_KS3_TP() override = default;
  static CHttpAuthInfoGetterFromTovrik_KS3_TP* Instance();

  // aType 100: the browser type into the 32-bit integer aObserver points to;
  // any other type: the proxy user name and password.
  GETTER_RESULT GetAuthInfoBlocked(const CCmString& aShow, int aType, CCmString& aUserName, CCmString& aPassword,
                                   ICmObserver* aObserver) override;
  void InterruptGetAuthInfoBlocked(ICmObserver*, int) override {}
  int DialogPopup() override { return m_bObtained.load(); }
  void SaveAuthInfo() override {}

  // The request as the main thread runs it (also for carried requests).
  GETTER_RESULT GetOnMainThread(const CCmString& aShow, int aType, CCmString& aUserName, CCmString& aPassword,
                                int32_t* aBrowserType);

  // How long another thread waits for the main thread (milliseconds on the
  // source's clock; default 30 s).
  static void SetMainThreadWaitLimitMs(int64_t aMs);
  // The relay's file (default: libcredrelay.so in this library's folder);
  // empty restores the default. Must be an absolute path.
  static void SetRelayPathForTesting(const CCmString& aPath);

 private:
  const platform::Clock* m_pClock;
  CCmMutexThread m_Mutex;
  CCmString m_strUserName;  // guarded by m_Mutex
  CCmString m_strPassword;
  std::atomic<int> m_bObtained{0};
};

// The relay source of the process, or null when it cannot be made.
CM_EXPORT ICmHttpAuthInfoGetter* CmGetTovrikAuthInfoGetter();

#endif  // COMMKIT_HTTP_CM_HTTP_AUTH_TOVRIK_H_
