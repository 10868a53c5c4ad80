/*
 * Answers requests for proxy credentials or a browser type by way of a library whose use is
 * confined to the main thread. GetAuthInfoBlocked is the way in: on the main thread it calls
 * GetOnMainThread directly, on another thread it posts an event and sleeps until the event has
 * stored an answer or the limit runs out. Caller and event share one CCarried, with its own mutex
 * and condition variable. Credentials read once are remembered under m_Mutex and answer later
 * credential requests, while the browser type is read anew each time.
 */
#include "commkit/http/cm_http_auth_tovrik.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "commkit/core/cm_cleanup.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/cm_util.h"
#include "commkit/core/kvotrace.h"
#include "hostlibs/credrelay/credrelay.h"
#include "platform/module.h"

namespace {

// Read once per carried request, so a change applies to later requests and not to a wait already
// running. A negative value means waiting without a limit.
std::atomic<int64_t> g_waitMs{30000};
std::mutex g_pathMutex;
CCmString g_relayPath;  // guarded by g_pathMutex

// A path that was set wins over the default. The string is returned by value, made under the lock,
// so a later change of g_relayPath cannot touch it. The folder and the file name are joined as
// they are, so the folder must already end in a separator.
CCmString RelayPath() {
  {
    std::lock_guard<std::mutex> lock(g_pathMutex);
    if (!g_relayPath.empty()) return g_relayPath;
  }
  const CCmString folder = GetModuelPath();
  return folder.empty() ? CCmString() : folder + "libcredrelay.so";
}

// Given to the provider's attach call and ignores what it is told. The instance lives on the stack
// of GetOnMainThread, so release has to run before that method returns.
class CNullSink : public TP_Provider_Sink {
 public:
  void OnEvent1() override {}
  void OnEvent2() override {}
  int OnEvent3() override { return 0; }
  int OnEvent4() override { return 0; }
  int OnEvent5() override { return 0; }
};

// One request carried to the main thread; the caller and the event share it
// so that a caller that stopped waiting leaves nothing dangling.
struct CCarried {
  CCmString show;
  int type = 0;
  std::mutex mu;
  std::condition_variable cv;
  // The condition the caller waits for. It is set under mu together with the result fields, so a
  // caller that sees it true also sees a complete answer.
  bool done = false;
  int result = ICmHttpAuthInfoGetter::GETTER_FAILED;
  CCmString user;
  CCmString password;
  int32_t browserType = 0;
  // Runs when the last of the two holders lets go, so the password is wiped here even if the
  // caller stopped waiting long before the event ran.
  ~CCarried() { OPENSSL_cleanse(password.data(), password.size()); }
};

class CInfoGetterFromTovrikEvent : public ICmEvent {
 public:
  CInfoGetterFromTovrikEvent(CHttpAuthInfoGetterFromTovrik_KS3_TP* aGetter, std::shared_ptr<CCarried> aCarried)
      : m_pGetter(aGetter), m_pCarried(std::move(aCarried)) {}
  CmResult OnEventFire() override {
    if (!m_pGetter) {
      CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: m_pGetter");
      return CM_ERROR_FAILURE;
    }
    CCarried& c = *m_pCarried;
    // The answer goes into locals first, so mu is not held during the slow library work. A waiting
    // caller needs mu to wake up, and holding it here would keep that caller past its limit.
    CCmString user;
    CCmString password;
    int32_t browserType = 0;
    const int result = m_pGetter->GetOnMainThread(c.show, c.type, user, password, c.type == 100 ? &browserType : nullptr);
    std::lock_guard<std::mutex> lock(c.mu);
    c.result = result;
    c.user = user;
    c.password = password;
    c.browserType = browserType;
    c.done = true;
    c.cv.notify_all();
    OPENSSL_cleanse(password.data(), password.size());
    return CM_OK;
  }

 private:
  // A plain pointer that keeps nothing alive: the getter must outlive each posted event.
  CHttpAuthInfoGetterFromTovrik_KS3_TP* m_pGetter;
  std::shared_ptr<CCarried> m_pCarried;
};

}  // namespace

void CHttpAuthInfoGetterFromTovrik_KS3_TP::SetMainThreadWaitLimitMs(int64_t aMs) { g_waitMs.store(aMs); }

void CHttpAuthInfoGetterFromTovrik_KS3_TP::SetRelayPathForTesting(const CCmString& aPath) {
  std::lock_guard<std::mutex> lock(g_pathMutex);
  g_relayPath = aPath;
}

CHttpAuthInfoGetterFromTovrik_KS3_TP* CHttpAuthInfoGetterFromTovrik_KS3_TP::Instance() {
  return CCmSingletonT<CHttpAuthInfoGetterFromTovrik_KS3_TP>::Instance();
}

ICmHttpAuthInfoGetter* CmGetTovrikAuthInfoGetter() { return CHttpAuthInfoGetterFromTovrik_KS3_TP::Instance(); }

ICmHttpAuthInfoGetter::GETTER_RESULT CHttpAuthInfoGetterFromTovrik_KS3_TP::GetAuthInfoBlocked(const CCmString& aShow,
                                                                                              int aType,
                                                                                              CCmString& aUserName,
                                                                                              CCmString& aPassword,
                                                                                              ICmObserver* aObserver) {
  CM_INFO_TRACE("CHttpAuthInfoGetterFromTovrik_KS3_TP::GetAuthInfoBlocked, aShow=" << aShow << " aType=" << aType);
  CCmThreadManager* threads = CCmThreadManager::InstanceIfExists();
  if (!threads) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: pThreadManager");
    return GETTER_FAILED;
  }
  auto* browserType = reinterpret_cast<int32_t*>(aObserver);
  // The main thread must not take the posting path, because it would then sleep waiting for an
  // event that only it can run.
  if (CCmThreadManager::IsEqualCurrentThread(CCmThreadManager::TT_MAIN)) {
    return GetOnMainThread(aShow, aType, aUserName, aPassword, aType == 100 ? browserType : nullptr);
  }
  ICmEventQueue* queue = threads->GetThreadEventQueue(CCmThreadManager::TT_MAIN);
  if (!queue) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: pMainThread");
    return GETTER_FAILED;
  }
  // Checked before posting, because the event passes the address of its own local integer. The
  // null check in GetOnMainThread would therefore not notice that this caller has nowhere to put
  // the value.
  if (aType == 100 && !browserType) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: aObserver");
    return GETTER_FAILED;
  }
  auto carried = std::make_shared<CCarried>();
  carried->show = aShow;
  carried->type = aType;
  auto* event = new (std::nothrow) CInfoGetterFromTovrikEvent(this, carried);
  if (!event || queue->PostEvent(event) != CM_OK) {
    CM_ERROR_TRACE("CHttpAuthInfoGetterFromTovrik_KS3_TP::GetAuthInfoBlocked, request not posted to the main thread");
    return GETTER_FAILED;
  }
  const int64_t limit = g_waitMs.load();
  std::unique_lock<std::mutex> lock(carried->mu);
  // Testing done instead of relying on the notification covers an event that finished before the
  // wait began: the caller then goes on without sleeping.
  const auto ready = [&] { return carried->done; };
  if (limit < 0) {
    carried->cv.wait(lock, ready);
  } else if (!m_pClock->wait_for(lock, carried->cv, std::chrono::milliseconds(limit), ready)) {
    CM_WARNING_TRACE("CHttpAuthInfoGetterFromTovrik_KS3_TP::GetAuthInfoBlocked, main thread did not answer within "
                     << limit << " ms, aShow=" << aShow);
    // The event stays posted and may still run. It then writes only to the shared block and, on
    // success, to the remembered credentials, which can answer the next request at once.
    return GETTER_FAILED;
  }
  // The main thread's result, not a success whatever happened there.
  if (carried->result == GETTER_SUCCESS) {
    // Outputs are written only on success, so after a failure on this path the caller's strings
    // and integer keep their old values.
    if (aType == 100) {
      *browserType = carried->browserType;
    } else {
      aUserName = carried->user;
      aPassword = carried->password;
    }
  }
  return static_cast<GETTER_RESULT>(carried->result);
}

ICmHttpAuthInfoGetter::GETTER_RESULT CHttpAuthInfoGetterFromTovrik_KS3_TP::GetOnMainThread(const CCmString& /*aShow*/,
                                                                                           int aType,
                                                                                           CCmString& aUserName,
                                                                                           CCmString& aPassword,
                                                                                           int32_t* aBrowserType) {
  // A non-empty user name is the mark that credentials are remembered; this works because the code
  // below refuses a name of length 0. The guard ends with this block, so m_Mutex is not held while
  // the library is opened and called.
  if (aType != 100) {
    CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
    if (!m_strUserName.empty()) {
      aUserName = m_strUserName;
      aPassword = m_strPassword;
      m_bObtained = 1;
      return GETTER_SUCCESS;
    }
  }
  const CCmString path = RelayPath();
  std::string error;
  // An empty path gives a null library without trying to open anything. The provider and its
  // functions are used through this library, so lib has to live until release has been called.
  std::unique_ptr<platform::module::Library> lib =
      path.empty() ? nullptr : platform::module::Library::open(std::string(path), &error);
  if (!lib) {
    CM_WARNING_TRACE("CHttpAuthInfoGetterFromTovrik_KS3_TP::GetAuthInfoBlocked, LoadLibrary() failed! err="
                     << (path.empty() ? CCmString("no library folder") : CCmString(error)));
    return GETTER_FAILED;
  }
  auto create = reinterpret_cast<TpCreateProviderFn>(lib->symbol("tp_create_provider"));
  TP_Provider* provider = nullptr;
  if (create) create(&provider);
  if (!create || !provider || !provider->table) {
    CM_WARNING_TRACE("CHttpAuthInfoGetterFromTovrik_KS3_TP::GetAuthInfoBlocked, Load function failed! err="
                     << (create ? "no provider" : "no tp_create_provider"));
    return GETTER_FAILED;
  }
  const TP_ProviderTable& ops = *provider->table;
  CNullSink sink;
  if (ops.attach) ops.attach(provider, &sink, 0, 0);
  // Each way out after the attach step goes through this call. A new early return below must do
  // the same.
  const auto release = [&] {
    if (ops.release) ops.release(provider, 0);
  };
  if (!ops.read) {
    release();
    return GETTER_FAILED;
  }
  if (aType == 100) {
    if (!aBrowserType) {
      CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: aObserver");
      release();
      return GETTER_FAILED;
    }
    int32_t code = 0;
    uint32_t size = sizeof(code);
    const int rv = ops.read(provider, 131, &code, &size);
    if (rv != 0) {
      CM_WARNING_TRACE("CHttpAuthInfoGetterFromTovrik_KS3_TP::GetAuthInfoBlocked, get browser type failed! ret1 ="
                       << rv);
      release();
      return GETTER_FAILED;
    }
    *aBrowserType = code;
    release();
    return GETTER_SUCCESS;
  }
  // One byte longer than the capacity passed to read, so the terminator always fits: a text of the
  // full 257 characters fills indexes 0 to 256 and the terminator goes to index 257.
  char user[kTextCapacity + 1] = {};
  char password[kTextCapacity + 1] = {};
  uint32_t userLength = kTextCapacity;
  uint32_t passwordLength = kTextCapacity;
  const int ret1 = ops.read(provider, 203, user, &userLength);
  // The password is read only after the name was read. If the name fails, ret2 stays 0 and the
  // trace shows ret1 as the cause.
  const int ret2 = ret1 == 0 ? ops.read(provider, 204, password, &passwordLength) : 0;
  // The lengths are checked before they serve as indexes below. An empty password is accepted, an
  // empty user name is not.
  if (ret1 != 0 || ret2 != 0 || userLength == 0 || userLength > kTextCapacity || passwordLength > kTextCapacity) {
    CM_WARNING_TRACE("CHttpAuthInfoGetterFromTovrik_KS3_TP::GetAuthInfoBlocked, get proxy user name or password "
                     "failed! ret1 ="
                     << ret1 << " ret2 = " << ret2 << " username len = " << userLength);
    OPENSSL_cleanse(password, sizeof(password));
    release();
    return GETTER_FAILED;
  }
  user[userLength] = '\0';
  password[passwordLength] = '\0';
  {
    // Both members are replaced under one guard, so a reader that takes m_Mutex cannot pair a new
    // name with an old password.
    CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
    m_strUserName.assign(user, userLength);
    m_strPassword.assign(password, passwordLength);
    aUserName = m_strUserName;
    aPassword = m_strPassword;
  }
  OPENSSL_cleanse(password, sizeof(password));
  release();
  // Set for credentials only, from memory or from the library; a browser type leaves it alone.
  // DialogPopup reports this value.
  m_bObtained = 1;
  return GETTER_SUCCESS;
}
